"""Group call forwarding between two gateways, each in a network namespace of its own joined by
a virtual cable: the member finds the server by broadcast, the server forwards its line to the
free member, and a busy member forwards its own line to the server's number and takes that back
when it is free again; last, the member is the real portd, whose GSM line a call makes busy."""
import os
import queue
import socket
import subprocess
import threading
import time

import pytest

from gsm_fixtures import GSM, sipua_side
from sipua_fixtures import board_link, daemon, wait_until

SERVER_NUMBER = "5550100"
MEMBER_NUMBER = "5550200"


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def store(build, root, **settings):
    env = dict(os.environ, GATEWAY_ROOT=str(root))
    for key, value in settings.items():
        subprocess.run([str(build / "bin" / "syscfg"), "set", key, value], env=env, check=True,
                       capture_output=True)


class role:
    """A group probe in a namespace, whose output lines the test waits for."""

    def __init__(self, build, root, namespace, name):
        env = dict(os.environ, GATEWAY_ROOT=str(root), UBSAN_OPTIONS="halt_on_error=1")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", namespace, str(build / "bin" / "portd_group_probe"), name],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def expect(self, wanted, seconds=8):
        while True:
            try:
                line = self.lines.get(timeout=seconds)
            except queue.Empty:
                raise AssertionError(f"never saw {wanted!r}; output:\n" + "\n".join(self.seen))
            self.seen.append(line)
            if line == wanted:
                return

    def say(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        self.proc.stdin.close()
        code = self.proc.wait(timeout=10)
        rest = "\n".join(self.seen + list(self.lines.queue))
        assert "runtime error:" not in rest and "AddressSanitizer" not in rest, rest
        assert code == 0, rest


@pytest.fixture
def two_gateways(build, tmp_path):
    """Two namespaces on one cable, 10.77.0.1 and 10.77.0.2, removed afterwards."""
    tag = str(os.getpid())
    names = [f"gwsvr{tag}", f"gwcli{tag}"]
    ends = [f"vs{tag}", f"vc{tag}"]
    made = []
    try:
        for name in names:
            ip("netns", "add", name)
            made.append(name)
            ip("-n", name, "link", "set", "lo", "up")
        ip("link", "add", ends[0], "netns", names[0], "type", "veth", "peer", "name", ends[1],
           "netns", names[1])
        for number, (name, end) in enumerate(zip(names, ends), start=1):
            ip("-n", name, "addr", "add", f"10.77.0.{number}/24", "brd", "+", "dev", end)
            ip("-n", name, "link", "set", end, "up")
        roots = []
        for name in ("server", "member"):
            root = tmp_path / name
            for sub in ("etc", "tmp"):
                (root / sub).mkdir(parents=True)
            roots.append(root)
        yield names, roots
    finally:
        for name in made:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


def group_server(build, two_gateways):
    """Both gateways' group settings stored and the server's probe running: (server, the
    member's namespace, the member's root)."""
    (server_ns, member_ns), (server_root, member_root) = two_gateways
    store(build, server_root, L1_GROUP_MODE="SVR", L1_GSM_NUMBER=SERVER_NUMBER)
    store(build, member_root, L1_GROUP_MODE="CLI", L1_GSM_NUMBER=MEMBER_NUMBER)
    server = role(build, server_root, server_ns, "server")
    server.expect("ready")
    return server, member_ns, member_root


def test_a_busy_member_forwards_its_line_to_the_server_found_by_broadcast(build, two_gateways):
    server, member_ns, member_root = group_server(build, two_gateways)
    member = role(build, member_root, member_ns, "member")
    member.expect("ready")
    try:
        # The member's broadcast reaches the server, which forwards its line to the free member.
        server.expect(f"forward REG {MEMBER_NUMBER}")
        # Busy: the member forwards to the server's number, learnt from the server's answers,
        # and the server takes its forwarding back from the member.
        for _ in range(5):
            member.say("busy")
            try:
                member.expect(f"forward REG {SERVER_NUMBER}", seconds=1)
                break
            except AssertionError:
                continue  # the answer that names the server's number was still on its way
        else:
            raise AssertionError("the member never forwarded its line")
        server.expect(f"forward UNREG {MEMBER_NUMBER}")
        member.say("free")
        member.expect(f"forward UNREG {SERVER_NUMBER}")
        server.expect(f"forward REG {MEMBER_NUMBER}")
    finally:
        member.stop()
        server.stop()


def board_events_until(board, wanted, seconds):
    """Waits until every wanted event has come, in any order, and forgets the events before."""
    seen, board.events = board.events, []
    deadline = time.monotonic() + seconds
    while not wanted <= set(seen):
        left = deadline - time.monotonic()
        assert left > 0, f"never saw {wanted - set(seen)}; events: {seen[-30:]}"
        board.sock.settimeout(left)
        try:
            seen.append(board._line())
        except socket.timeout:
            pass


def test_the_gsm_port_of_a_real_member_forwards_while_busy(build, two_gateways):
    server, member_ns, member_root = group_server(build, two_gateways)
    env = dict(os.environ, GATEWAY_ROOT=str(member_root), HOME=str(member_root),
               ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")
    logs = member_root / "log"
    logs.mkdir()
    board_program = daemon("board", [build / "bin" / "board"], env, logs)
    portd = None
    try:
        wait_until(lambda: (member_root / "board.sock").exists(), what="board")
        board = board_link(member_root / "board.sock")
        telephone_link = sipua_side(member_root, 0)  # noqa: F841  (portd writes to it too)
        line = sipua_side(member_root, GSM)
        # The member's portd sees the cable; the board is reached by its socket alone.
        portd = daemon("portd", ["ip", "netns", "exec", member_ns, build / "bin" / "portd"],
                       env, logs)
        line.expect("HWS", seconds=60)
        # The module's one-time settings erase forwarding too; they end before the call.
        board_events_until(board, {"gsm at AT+CCFC=3,4"}, seconds=60)
        line.send("SVRD")
        server.expect(f"forward REG {MEMBER_NUMBER}", seconds=30)
        # A call out through the GSM line makes it busy: the member has the network forward
        # its line to the server's number, and the server takes its own forwarding back.
        line.send("fw5550123")
        board_events_until(board, {"gsm dialled 5550123",
                                   f'gsm at AT+CCFC=0,3,"{SERVER_NUMBER}"'}, seconds=15)
        server.expect(f"forward UNREG {MEMBER_NUMBER}")
        # The call ends: the member erases its forwarding, and the server forwards to it again.
        line.send("idle")
        board_events_until(board, {"gsm at AT+CCFC=0,4"}, seconds=15)
        server.expect(f"forward REG {MEMBER_NUMBER}")
    finally:
        if portd:
            portd.stop(15, None)
        board_program.stop()
        server.stop()
