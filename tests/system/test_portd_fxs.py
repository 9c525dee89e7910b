"""portd's telephone port on the simulated board, judged by what sipua's end of the link gets and
what the telephone hears: lifting, dial tone, digits, hang-up, ringing and the caller's identity
as a receiver that we did not write decodes it from the recorded line."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import SANITIZER_MARKS


def wait_until(check, seconds=10.0, what="condition"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"{what} never met")


class board_control:
    """The board's text socket: commands answered ok, and the events that come between."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(str(path))
        self.buffer = b""
        self.events = []

    def _line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            assert chunk, "board closed its socket"
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        return text.decode()

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while True:
            text = self._line()
            if text == "ok":
                return
            assert not text.startswith("error"), f"{line}: {text}"
            self.events.append(text)

    def wait_event(self, wanted, seconds=5.0):
        deadline = time.monotonic() + seconds
        while True:
            if wanted in self.events:
                self.events.remove(wanted)
                return
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                self.events.append(self._line())
            except socket.timeout:
                raise AssertionError(f"no '{wanted}'; events: {self.events}")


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
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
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


@pytest.fixture
def gateway(build, root):
    env = dict(os.environ, GATEWAY_ROOT=str(root), HOME=str(root / "home"),
               ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")
    board = running([str(build / "bin" / "board")], env)
    wait_until(lambda: (root / "board.sock").exists(), what="board.sock")
    peer = sipua_end(root)
    portd = running([str(build / "bin" / "portd")], env)
    wait_until(lambda: (root / "tmp" / ".zelui0").exists(), what="portd's link")
    control = board_control(root / "board.sock")
    peer.send("SVRD")
    yield control, peer
    portd.stop()
    board.stop()


def test_a_call_from_lift_to_hang_up(gateway):
    control, peer = gateway
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    peer.send("dl")
    control.wait_event("phone tone dial")
    control.command("phone keys 123#")  # the pound key ends the number
    assert peer.receive() == "123\n"
    control.wait_event("phone tone off")
    peer.send("wt")
    control.wait_event("phone tone ringback")
    control.command("phone hangup")
    assert peer.receive() == "hu\n"


def test_texts_that_mean_nothing_change_nothing(gateway):
    control, peer = gateway
    for junk in ("x" * 300, "", "XYZZY", "DTMF", "DTMF A", "rg" + "\n" * 3 + "y" * 400):
        peer.send(junk)
    control.wait_event("phone ring on")  # only the "rg" line among them rings
    peer.send("idle")
    control.wait_event("phone ring off")
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    peer.nothing_for(0.5)


def test_ringing_and_the_callers_identity(gateway, root):
    control, peer = gateway
    recording = root / "line.raw"
    control.command(f"phone record {recording}")
    peer.send("ci(5551234,ALICE)")
    control.wait_event("phone ring on")
    control.wait_event("phone ring off")
    control.wait_event("phone ring on", seconds=6)  # rings again after the data
    control.command("phone record")
    # multimon-ng reads raw audio at 22050 Hz.
    resampled = root / "line.22k"
    subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1",
                    str(recording), "-t", "raw", "-r", "22050", str(resampled)], check=True)
    decoded = subprocess.run(
        ["multimon-ng", "-q", "-a", "CLIPFSK", "-t", "raw", str(resampled)],
        capture_output=True, text=True, timeout=30).stdout
    assert "5551234" in decoded and "ALICE" in decoded, decoded
    control.command("phone lift")
    control.wait_event("phone ring off")
    assert peer.receive() == "hd\n"
