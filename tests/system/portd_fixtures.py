"""portd on the simulated board with the test as sipua's end of the telephone's port link:
board and portd started as the device starts them, with settings stored first."""
import os
import signal
import socket
import subprocess
import threading

import pytest

from conftest import SANITIZER_MARKS
from launcher import command
from sipua_fixtures import board_link, store, wait_until


class sipua_end:
    """The agent's socket of line 0, as sipua binds it."""

    def __init__(self, root):
        self.root = root
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(root / "tmp" / ".zelui_cli0"))
        self.sock.settimeout(5)

    def send(self, text):
        # sipua sends each text with its NUL and no newline.
        self.sock.sendto(text.encode() + b"\0", str(self.root / "tmp" / ".zelui0"))

    def receive(self):
        return self.sock.recv(1024).decode()

    def nothing_for(self, seconds):
        self.sock.settimeout(seconds)
        try:
            got = self.sock.recv(1024)
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(5)
        raise AssertionError(f"unexpected {got!r}")


class running:
    """A program whose output is drained as it runs, so that its log never blocks it."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(command(argv), env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def stop(self):
        assert self.proc.poll() is None, "ended early:\n" + "\n".join(self.lines[-30:])
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)
        self.reader.join(timeout=10)
        text = "\n".join(self.lines)
        for mark in SANITIZER_MARKS:
            assert mark not in text, text


def setting(build, root, key):
    result = subprocess.run(command([build / "bin" / "syscfg", "get", key]), capture_output=True,
                            text=True, env=dict(os.environ, GATEWAY_ROOT=str(root)))
    return result.stdout.strip()


@pytest.fixture
def gateways(build, root):
    """gateways(**settings) -> (board control, sipua's end): board and portd started with those
    settings stored; both must end cleanly."""
    started = []

    def run(**settings):
        env = dict(os.environ, GATEWAY_ROOT=str(root), HOME=str(root / "home"),
                   ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")
        board = running([str(build / "bin" / "board")], env)
        started.append(board)
        wait_until(lambda: (root / "board.sock").exists(), what="board.sock")
        if settings:
            store(build, root, **settings)
        peer = sipua_end(root)
        portd = running([str(build / "bin" / "portd")], env)
        started.insert(0, portd)
        wait_until(lambda: (root / "tmp" / ".zelui0").exists(), what="portd's link")
        control = board_link(root / "board.sock")
        peer.send("SVRD")
        return control, peer

    run.started = started  # portd first: a test may read its log
    yield run
    for program in started:
        program.stop()
