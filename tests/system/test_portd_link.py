"""portd's text link to sipua and its FIFOs: a peer bound where sipua listens gets the port's
texts, and the texts it sends drive the telephone on the board. Texts that are too long, empty or
unknown change nothing."""
import os
import signal
import socket
import subprocess

import pytest

from sipua_fixtures import board_link, wait_until


def tones(control, until):
    """The tone events, from the board's link, up to and including `until`."""
    seen = [e[len("phone tone "):] for e in control.events if e.startswith("phone tone ")]
    control.events.clear()
    control.sock.settimeout(10)
    while until not in seen:
        line = control._line()
        if line.startswith("phone tone "):
            seen.append(line[len("phone tone "):])
    return seen[:seen.index(until) + 1]


class sipua_side:
    """What sipua's end of line 0 sees: a datagram socket at its path."""

    def __init__(self, root):
        self.port = str(root / "tmp" / ".zelui0")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(root / "tmp" / ".zelui_cli0"))
        self.sock.settimeout(10)

    def send(self, data):
        self.sock.sendto(data, self.port)

    def text(self, data):
        """Sends a port text the way sipua does: its bytes and the NUL that ends it."""
        self.send(data.encode() + b"\0")

    def receive(self):
        return self.sock.recv(2048)


@pytest.fixture
def gateway(build, root, start):
    board = start([build / "bin" / "board", "--lines", "2"])
    wait_until(lambda: (root / "board.sock").exists() or board.proc.poll() is not None,
               what="board.sock")
    assert board.proc.poll() is None, "board ended"
    control = board_link(root / "board.sock")
    peer = sipua_side(root)
    portd = start([build / "bin" / "portd"])
    wait_until(lambda: (root / "tmp" / ".zelui0").exists() or portd.proc.poll() is not None,
               what="portd's link")
    assert portd.proc.poll() is None, "portd ended"
    yield control, peer
    # The loop's quit: its handlers run and the process ends as from app_run.
    portd.proc.send_signal(signal.SIGQUIT)
    portd.finish(0)
    board.proc.send_signal(signal.SIGTERM)
    board.finish(0)


def lift_logged_in(control, peer):
    peer.text("SVRD")
    control.command("phone lift")
    assert peer.receive() == b"hd\n"


def test_lifting_the_handset_sends_hd_and_texts_play_tones(gateway):
    control, peer = gateway
    lift_logged_in(control, peer)
    peer.text("dl")
    assert tones(control, until="dial")[-1] == "dial"
    peer.text("wt")
    assert tones(control, until="ringback")[-1] == "ringback"


def test_long_empty_and_unknown_texts_change_nothing(gateway):
    control, peer = gateway
    lift_logged_in(control, peer)
    # Each would ask for ringback if a part of it were taken as a text.
    peer.send(b"x" * 255 + b"wt\0")
    peer.send(b"x" * 300 + b"\nwt" + b"y" * 260 + b"\0")
    peer.send(b"\0")
    peer.send(b"")
    peer.text("zz wt")
    peer.send(b"dl\n" + b"z" * 2000 + b"\nwt")  # the end beyond the buffer is lost
    heard = tones(control, until="dial")
    assert "ringback" not in heard, heard
    # The port still listens, and still holds its handset up.
    peer.text("wt")
    assert tones(control, until="ringback")[-1] == "ringback"


def test_channel_fifo_acts_like_the_link(gateway, root):
    control, peer = gateway
    lift_logged_in(control, peer)
    fd = os.open(root / "tmp" / "ipin0", os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, b"y" * 400 + b"wt\n")
        os.write(fd, b"dl\n")
    finally:
        os.close(fd)
    heard = tones(control, until="dial")
    assert "ringback" not in heard, heard


def setting(build, root, key):
    result = subprocess.run([str(build / "bin" / "syscfg"), "get", key], capture_output=True,
                            text=True, env=dict(os.environ, GATEWAY_ROOT=str(root)))
    return result.stdout.strip()


def test_unplugging_the_network_logs_the_port_out(gateway, build, root):
    control, peer = gateway
    peer.text("SVRD")
    wait_until(lambda: setting(build, root, "STATUS_FXS0") == "LOGIN", what="logged in")
    fd = os.open(root / "etc" / "ipin", os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, b"UNPLUG\n")
    finally:
        os.close(fd)
    wait_until(lambda: setting(build, root, "STATUS_FXS0") == "DOWN", what="logged out")
    assert setting(build, root, "WD_TIMER") == "100"
    # Logged out, the handset gets the no-service tone and sipua hears nothing.
    control.command("phone lift")
    assert tones(control, until="no-service")[-1] == "no-service"
    peer.sock.settimeout(0.5)
    with pytest.raises(socket.timeout):
        peer.receive()
