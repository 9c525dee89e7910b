"""scripts/run as a person uses it: the terminal reaches the board, a program that ends is
started again, the end of input or a closed output leaves no process behind, the echo takes a
hold, and a softphone set up once for the script's SIP server keeps working with it; and
scripts/test's options."""
import os
import pathlib
import queue
import re
import signal
import subprocess
import threading
import time

import pytest

from baresip_peer import ALICE_HZ, BARESIP, write_sine
from call_helpers import hears_the_echo
from conftest import SANITIZER_MARKS
from sipua_fixtures import free_udp_port, stop_process, wait_until

RUN = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "run"
TEST = RUN.with_name("test")
# The script writes the time in front of every line that a program prints.
STAMPED = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (.*)")


class script:
    """scripts/run on pipes; its output lines are read as they come."""

    def __init__(self, build, root, *args, prefix=()):
        """`args` follow the script's own options; `prefix` runs it inside another command, such
        as a network namespace."""
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")
        self.proc = subprocess.Popen([*prefix, str(RUN), "--root", str(root), "--build",
                                      str(build), *args],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def type(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def expect(self, pattern, seconds=20.0):
        deadline = time.monotonic() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"no {pattern!r}; output:\n" + "\n".join(self.seen))
            assert line is not None, f"ended before {pattern!r}:\n" + "\n".join(self.seen)
            self.seen.append(line)
            found = re.fullmatch(pattern, line)
            if found:
                return found

    def end(self):
        """Whatever a failed test left: the script and each program it started, by its id."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in self.pids():
            try:
                os.killpg(pid, signal.SIGKILL)  # each program leads a session of its own
            except ProcessLookupError:
                pass

    def pids(self):
        return {int(m.group(1)) for line in self.seen
                if (m := re.fullmatch(r"run: started \S+ \(pid (\d+)\)", line))}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_the_terminal_drives_the_board_and_init_keeps_the_programs_up(build, tmp_path):
    root = tmp_path / "gw"
    run = script(build, root)
    try:
        voxd = int(run.expect(r"run: started voxd \(pid (\d+)\)").group(1))
        run.expect(r"run: the gateway runs in .*")
        run.type("help")
        run.expect(r"events: .*")
        run.expect("ok")
        run.type("phone lift")
        run.expect("phone tone dial")  # portd saw the handset and sipua asked for the tone
        run.type("phone keys 600#")  # the README's first call: the echo answers
        run.expect("phone polarity reversed")
        run.type("phone hangup")
        run.expect("phone polarity normal")

        portd = next(int(m.group(1)) for line in run.seen
                     if (m := re.fullmatch(r"run: started portd \(pid (\d+)\)", line)))
        os.kill(portd, signal.SIGKILL)  # sipua starts again with it, to tell it the registration
        run.expect("run: restarting portd, sipua")
        run.expect(r"run: started sipua \(pid \d+\)")

        os.kill(voxd, signal.SIGKILL)
        run.expect(r"run: voxd ended .*")
        again = int(run.expect(r"run: started voxd \(pid (\d+)\)").group(1))
        assert again != voxd
        assert alive(again)
        run.type("help")  # the terminal still reaches the board
        run.expect(r"events: .*")

        run.type("system reboot")  # as if the device rebooted: all three start again
        run.expect("run: restarting voxd, portd, sipua")
        for name in ("voxd", "portd", "sipua"):
            run.expect(rf"run: started {name} \(pid \d+\)")

        started = run.pids()
        run.proc.stdin.close()  # the end of input stops everything
        assert run.proc.wait(timeout=60) == 0, "\n".join(run.seen)
        left = [pid for pid in started if alive(pid)]
        assert not left, f"still running: {left}"
    finally:
        run.end()
    logs = list((root / "log").glob("*.log"))
    assert {"board.log", "voxd.log", "portd.log", "sipua.log"} <= {log.name for log in logs}
    for log in logs:
        text = log.read_text(errors="replace")
        for mark in SANITIZER_MARKS:
            assert mark not in text, f"{log.name}:\n{text}"
        unstamped = [line for line in text.splitlines() if not STAMPED.fullmatch(line)]
        assert not unstamped, f"{log.name}: {unstamped[:3]}"


class typed_gateway:
    """The gateway as the call helpers drive it, through the script's terminal: each command is
    typed and its answer awaited."""

    def __init__(self, run):
        self.run = run
        self.board = self

    def command(self, text):
        self.run.type(text)
        self.run.expect("ok")


def test_a_flash_holds_the_echo_and_another_flash_takes_it_back(build, tmp_path):
    run = script(build, tmp_path / "gw")
    try:
        run.expect(r"run: the gateway runs in .*")
        run.type("phone lift")
        run.expect("phone tone dial")
        run.type("phone keys 600#")
        run.expect("phone polarity reversed")
        run.type("phone flash")  # the echo answers the hold, and dial tone is offered
        run.expect("phone polarity normal")
        run.expect("phone tone dial")
        run.type("phone flash")
        run.expect("phone polarity reversed")
        hears_the_echo(typed_gateway(run), tmp_path, seconds=1.5)
        run.type("phone hangup")
        run.expect("phone polarity normal")
        run.proc.stdin.close()
        assert run.proc.wait(timeout=60) == 0, "\n".join(run.seen)
    finally:
        run.end()


def running_under(root):
    """The processes whose gateway root is `root`: all that a run on it started, and theirs."""
    mark = f"GATEWAY_ROOT={root}".encode()
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and mark in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except OSError:
            pass  # ended meanwhile, or not ours
    return found


@pytest.mark.parametrize("closed", ["at start-up", "while serving", "with Ctrl-C",
                                    "with the terminal"])
def test_a_closed_output_stops_everything_that_the_run_started(build, tmp_path, closed):
    """`scripts/run | head -3`, and Ctrl-C under `scripts/run | tee`, which ends the reader too:
    the run's next line meets a closed pipe; and the terminal it ran in closed."""
    root, errors = tmp_path / "gw", tmp_path / "stderr"
    with open(errors, "wb") as stderr:
        proc = subprocess.Popen([str(RUN), "--root", str(root), "--build", str(build)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr,
                                text=True)
    try:
        wanted = "run: started sipp" if closed == "at start-up" else "run: the gateway runs in"
        while not (line := proc.stdout.readline()).startswith(wanted):
            assert line, f"the run ended early: {errors.read_text()}"
        wait_until(lambda: running_under(root), what="a program that the run started")
        proc.stdout.close()
        if closed == "while serving":
            proc.stdin.write("help\n")  # the board's answer has nowhere to go
            proc.stdin.flush()
        elif closed == "with Ctrl-C":
            proc.send_signal(signal.SIGINT)
        elif closed == "with the terminal":
            proc.send_signal(signal.SIGHUP)  # the window that ran it was closed
        status = proc.wait(timeout=60)
        deadline = time.monotonic() + 5
        while (left := running_under(root)) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not left, f"still running after the run ended: {left}"
        assert status == 0, errors.read_text()  # stopped as on SIGTERM, without a complaint
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pid in running_under(root):
            os.kill(pid, signal.SIGKILL)


def test_a_program_that_fails_at_start_up_is_shown_with_its_log(build, tmp_path):
    fake = tmp_path / "build"
    (fake / "bin").mkdir(parents=True)
    for name in ("board", "portd", "sipua", "syscfg"):
        (fake / "bin" / name).symlink_to(build / "bin" / name)
    voxd = fake / "bin" / "voxd"
    # A line may come in pieces, and the last may lack its end: each is one line of the log.
    voxd.write_text("#!/bin/sh\necho cannot open the DSP\n"
                    "printf 'half a '; sleep 0.2; echo line\nprintf 'no end'\nexit 3\n")
    voxd.chmod(0o755)
    run = script(fake, tmp_path / "gw")
    try:
        run.expect(r"run: voxd ended at start-up \(status 3\); the last lines of .*voxd.log:")
        shown = [STAMPED.fullmatch(run.expect(r"  (.*)").group(1)) for _ in range(3)]
        assert [m and m.group(1) for m in shown] == ["cannot open the DSP", "half a line",
                                                   "no end"], run.seen
        assert run.proc.wait(timeout=60) == 1
    finally:
        run.end()
    log = (tmp_path / "gw" / "log" / "voxd.log").read_text()
    assert [STAMPED.fullmatch(line).group(1) for line in log.splitlines()] == [
        "cannot open the DSP", "half a line", "no end"], log
    board = [int(m.group(1)) for line in run.seen
             if (m := re.fullmatch(r"run: started board \(pid (\d+)\)", line))]
    assert board and not alive(board[0]), "the board was left running"


class softphone:
    """baresip as a person sets it up once from DIR/sip/accounts: account 101 of the script's
    server, answering at once. It registers with a GRUU, as many softphones do, so that its
    contact in a call is one that only the server can resolve. Its SIP trace is its log."""

    def __init__(self, directory, server, password):
        self.directory = directory
        directory.mkdir(parents=True)
        (directory / "config").write_text(
            f"sip_listen 127.0.0.1:{free_udp_port()}\n"
            f"audio_source aufile,{write_sine(directory / 'sine.wav', ALICE_HZ)}\n"
            "audio_player aufile,/dev/null\naudio_alert aufile,/dev/null\n"
            "module_path /usr/lib/baresip/modules\n"
            "module uuid.so\nmodule g711.so\nmodule aufile.so\nmodule account.so\n"
            "module menu.so\n")
        # GRUUs come with the outbound extension, which needs an instance id (the uuid module).
        (directory / "accounts").write_text(
            f"<sip:101@{server}>;auth_pass={password};answermode=auto;regint=600;"
            f'sipnat=outbound;outbound="sip:{server}"\n')
        self.proc = None

    def start(self):
        self.log = self.directory / f"baresip-{time.monotonic_ns()}.log"
        with open(self.log, "wb") as out:
            self.proc = subprocess.Popen([BARESIP, "-s", "-f", str(self.directory)],
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)

    def wait(self, text, seconds=10.0):
        deadline = time.monotonic() + seconds
        while text not in (said := self.log.read_text(errors="replace")):
            assert self.proc.poll() is None and time.monotonic() < deadline, \
                f"baresip never said {text!r}:\n{said}"
            time.sleep(0.05)

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)


def local_server(run):
    """The address that the script gave its SIP server, and the password of account 101."""
    server = run.expect(r"run: SIP server on (127\.0\.0\.1:\d+): .*its password is in ([^,)]+).*")
    accounts = pathlib.Path(server.group(2))
    assert accounts.stat().st_mode & 0o077 == 0, "others may read the passwords"
    password = next(line.split()[1] for line in accounts.read_text().splitlines()
                    if line.startswith("101 "))
    return server.group(1), password


def test_a_softphone_set_up_once_registers_on_every_run_and_the_telephone_hangs_up_on_it(
        build, tmp_path):
    root = tmp_path / "gw"
    run = script(build, root)
    phone = None
    try:
        server, password = local_server(run)
        phone = softphone(tmp_path / "softphone", server, password)
        phone.start()
        phone.wait("101@127.0.0.1: {1/UDP/v4} 200 OK")
        run.expect(r"run: the gateway runs in .*")
        run.type("phone lift")
        run.expect("phone tone dial")
        run.type("phone keys 101#")
        phone.wait("Call established")
        run.expect("phone polarity reversed")
        # The softphone's contact is its GRUU, a name of the server's without its port: the
        # BYE finds the softphone only along the route that the server recorded.
        run.type("phone hangup")
        phone.wait("\nBYE sip:")
        phone.wait("terminated")
        phone.stop()
        run.proc.stdin.close()
        assert run.proc.wait(timeout=60) == 0, "\n".join(run.seen)
        first = run.seen

        run = script(build, root)  # the same softphone, set up as it was, on the next run
        assert local_server(run) == (server, password)
        phone.start()
        phone.wait("101@127.0.0.1: {1/UDP/v4} 200 OK")
        run.proc.stdin.close()
        assert run.proc.wait(timeout=60) == 0, "\n".join(run.seen)
    finally:
        if phone is not None:
            phone.stop()
        run.end()
    secrets = [line.split()[1] for line in (root / "sip" / "accounts").read_text().splitlines()
               if re.match(r"10[01] ", line)]
    assert password in secrets and len(secrets) == 2
    shown = [*first, *run.seen, *(log.read_text(errors="replace")
                                  for log in (root / "log").glob("*.log"))]
    assert not [text for text in shown for secret in secrets if secret in text], \
        "a password was shown or logged"


def test_the_terminal_leaves_the_module_polls_and_repeated_silence_to_verbose(build, tmp_path):
    polls = {"gsm at AT+CSQ", "gsm at AT+CREG?"}
    for verbose in (False, True):
        root = tmp_path / f"verbose-{verbose}"
        run = script(build, root, *(["--verbose"] if verbose else []))
        try:
            run.expect(r"run: the gateway runs in .*")
            run.type("phone lift")
            run.expect("phone tone dial")
            run.type("phone keys 600#")  # each key stops a tone that has already stopped
            run.expect("phone polarity reversed")
            events = root / "log" / "events.log"

            def logged():
                lines = [STAMPED.fullmatch(line).group(1)
                         for line in events.read_text().splitlines()]
                return lines if polls <= set(lines) else None

            said = wait_until(logged, seconds=60, what="the module's polls in events.log")
            run.type("help")  # the terminal has shown all that came before its answer
            run.expect(r"events: .*")
        finally:
            run.end()
        tones = [line for line in run.seen if line.startswith("phone tone ")]
        repeated = any(a == b == "phone tone off" for a, b in zip(tones, tones[1:]))
        assert (polls <= set(run.seen), repeated) == (verbose, verbose), "\n".join(run.seen)
        kept = [line for line in said if line.startswith("phone tone ")]
        assert any(a == b == "phone tone off" for a, b in zip(kept, kept[1:])), said


def stand_in_cmake(tmp_path, ends):
    """An environment whose cmake notes how it was called, then runs the shell line `ends`;
    returns it with the file of the notes."""
    tools, called = tmp_path / "tools", tmp_path / "called"
    tools.mkdir()
    (tools / "cmake").write_text(f'#!/bin/sh\necho "$CMAKE_BUILD_PARALLEL_LEVEL $*" >>{called}\n'
                                 f"{ends}\n")
    (tools / "cmake").chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k != "GATEWAY_BUILD"}
    env.update(PATH=f"{tools}:{env['PATH']}")
    return env, called


def test_the_build_makes_only_what_the_script_starts_with_the_jobs_asked_for(tmp_path):
    # The build fails, so that nothing is started.
    env, called = stand_in_cmake(tmp_path, '[ "$1" != --build ]')
    env.update(CMAKE_BUILD_PARALLEL_LEVEL="3")
    done = subprocess.run([str(RUN), "--root", str(tmp_path / "gw")], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "failed" in done.stdout, done.stdout + done.stderr
    configure, build = called.read_text().splitlines()
    assert configure == "3 --preset release"
    jobs, *arguments = build.split()
    assert jobs == "3" and not {"-j", "--parallel"} & set(arguments), build
    assert arguments[:4] == ["--build", "--preset", "release", "--target"], build
    assert set(arguments[4:]) == {"board", "voxd", "portd", "sipua", "syscfg", "prompts"}, build


@pytest.mark.parametrize("option", ["--help", "-h", "--frobnicate"])
def test_scripts_test_tells_its_usage_and_refuses_what_it_does_not_know_without_building(
        tmp_path, option):
    env, called = stand_in_cmake(tmp_path, "exit 1")  # a build would stop at once
    done = subprocess.run([str(TEST), option], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=120)
    assert not called.exists(), f"a build was started: {called.read_text()}"
    if option == "--frobnicate":
        assert done.returncode != 0 and not done.stdout, done
        assert "'--frobnicate'" in done.stderr and "scripts/test --help" in done.stderr, done
    else:
        assert done.returncode == 0 and not done.stderr, done
        assert done.stdout.startswith("usage: scripts/test") and "--help" in done.stdout, done
