"""Group call forwarding between two gateways, each in a network namespace of its own joined by
a virtual cable: the member finds the server by broadcast, the server forwards its line to the
free member, and a busy member forwards its own line to the server's number and takes that back
when it is free again."""
import os
import queue
import subprocess
import threading

import pytest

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


def test_a_busy_member_forwards_its_line_to_the_server_found_by_broadcast(build, two_gateways):
    (server_ns, member_ns), (server_root, member_root) = two_gateways
    store(build, server_root, L1_GROUP_MODE="SVR", L1_GSM_NUMBER=SERVER_NUMBER)
    store(build, member_root, L1_GROUP_MODE="CLI", L1_GSM_NUMBER=MEMBER_NUMBER)
    server = role(build, server_root, server_ns, "server")
    server.expect("ready")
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
