import re
import signal
import socket
import subprocess


def probe(build):
    return build / "bin" / "framework_probe"


def test_options_from_command_line_files_and_store(build, root, start):
    subprocess.run([build / "bin" / "syscfg", "set", "PROBE_ITEMS", "s1,s2"],
                   env={"GATEWAY_ROOT": str(root)}, check=True)
    subprocess.run([build / "bin" / "syscfg", "set", "PROBE_COUNT", "9"],
                   env={"GATEWAY_ROOT": str(root)}, check=True)
    (root / "etc" / "framework_probe.conf").write_text("count = 5\nname=from-file\nbogus\n")
    p = start([probe(build), "--name", "cli", "--secret", "hunter2", "-f"])
    p.wait_for(lambda l: l == "ready")
    assert "option name=cli" in p.lines
    assert "option count=5" in p.lines  # the file before the store
    assert "option items=s1" in p.lines  # only the store has it
    assert "option flag=" in p.lines
    assert "option secret=hunter2" in p.lines
    assert "argv --name cli --secret xxxxxxx -f" in p.lines  # blanked for the process list
    assert "invalid line 3" in p.lines
    p.proc.send_signal(signal.SIGQUIT)
    p.finish(0)


def test_echo_timer_task_and_clean_quit(build, root, start):
    path = root / "tmp" / "probe.sock"
    p = start([probe(build), "--socket", path])
    p.wait_for(lambda l: l == "ready")
    p.wait_for(lambda l: l == "task ran")
    p.wait_for(lambda l: l == "tick 3")
    client = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    client.bind(str(root / "tmp" / "client.sock"))
    client.settimeout(10)
    client.sendto(b"hello", str(path))
    assert client.recv(64) == b"hello"
    echoed = p.wait_for(lambda l: "echoed 5 bytes" in l)
    # The source is named as the project names it, whichever folder it was built in.
    assert re.fullmatch(r"  on_datagram\(\): tests/system/probes/framework_probe\.cpp: \d+: "
                        r"echoed 5 bytes", echoed), echoed
    p.proc.send_signal(signal.SIGQUIT)
    lines = p.finish(0)
    # The quit handlers run in app_run and again in the exit handler.
    assert lines[-3:] == ["quit handler", "exit 0", "quit handler"]


def test_bad_option_ends_with_its_message(build, start):
    p = start([probe(build), "--count"])
    lines = p.finish(255)
    assert 'option "--count" require an argument' in lines


def test_crash_prints_the_true_call_stack(build, root, start):
    path = root / "tmp" / "probe.sock"
    p = start([probe(build), "--socket", path])
    base = int(p.wait_for(lambda l: l.startswith("base ")).split()[1], 16)
    p.wait_for(lambda l: l == "ready")
    client = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    client.sendto(b"crash", str(path))
    lines = p.finish(-signal.SIGSEGV)
    assert "sighandler: Sigment fault" in lines
    addresses = [int(l.split(": 0x")[1], 16) for l in lines if l.startswith("#")]
    # Libraries may lie below the program (they do under an emulator): only its own addresses.
    names = subprocess.run(
        ["addr2line", "-f", "-C", "-e", probe(build)] + [hex(a - base) for a in addresses
                                                          if a >= base],
        capture_output=True, text=True, check=True).stdout.splitlines()[::2]
    wanted = ["crash_inner", "crash_middle", "crash_outer", "on_datagram"]
    found = [w for w in wanted if any(w in n for n in names)]
    assert found == wanted, names
    order = [next(i for i, n in enumerate(names) if w in n) for w in wanted]
    assert order == sorted(order), names
