"""portd's telephone port on the simulated board, judged by what sipua's end of the link gets and
what the telephone hears: lifting, dial tone, digits, hang-up, ringing, the caller's identity as a
receiver that we did not write decodes it from the recorded line under each signalling type, and
the LED and status keys that follow registration and the hook."""
import array
import math
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import SANITIZER_MARKS
from sipua_fixtures import board_link


def wait_until(check, seconds=10.0, what="condition"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"{what} never met")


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


def store(build, root, **settings):
    """Sets and saves settings, as the web pages would; portd reads most of them live."""
    env = dict(os.environ, GATEWAY_ROOT=str(root))
    for key, value in settings.items():
        subprocess.run([str(build / "bin" / "syscfg"), "set", key, value], env=env, check=True,
                       capture_output=True)
    subprocess.run([str(build / "bin" / "syscfg"), "save"], env=env, check=True,
                   capture_output=True)


def setting(build, root, key):
    result = subprocess.run([str(build / "bin" / "syscfg"), "get", key], capture_output=True,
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

    yield run
    for program in started:
        program.stop()


@pytest.fixture
def gateway(gateways):
    return gateways()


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


LED_PIN = 12


def next_events(control, prefixes, seconds, count=None):
    """The board's next events that begin with one of `prefixes`, with the time each arrived,
    over `seconds` or up to the `count`th."""
    got = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0 and len(got) != count:
        control.sock.settimeout(left)
        try:
            line = control._line()
        except socket.timeout:
            break
        if line.startswith(prefixes):
            got.append((time.monotonic(), line))
    return got


def pin_changes(control, seconds):
    """The LED pin's levels written over the next `seconds`, with the time of each."""
    return [(at, int(line.split()[2]))
            for at, line in next_events(control, f"gpio {LED_PIN} ", seconds)]


def blink_period(changes):
    """The time between the last two changes: after a "SYNC" the first gap is two periods."""
    assert len(changes) >= 2 and all(a[1] != b[1] for a, b in zip(changes, changes[1:])), changes
    return changes[-1][0] - changes[-2][0]


def test_the_led_and_the_status_key_follow_registration_and_the_hook(gateways, build, root):
    control, peer = gateways(S_L1_LED=str(LED_PIN), LED_BLINKING="1")
    # Registered: a slow blink, and the store shows the line logged in.
    wait_until(lambda: setting(build, root, "STATUS_FXS0") == "LOGIN", what="LOGIN")
    assert setting(build, root, "WD_TIMER") == "1000"
    blinking = pin_changes(control, 3.5)
    assert 0.8 < blink_period(blinking) < 1.2
    # Off hook the LED is lit and stays lit; on hook it goes dark and blinks again.
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    before = [int(e.split()[2]) for e in control.events if e.startswith(f"gpio {LED_PIN} ")]
    levels = [level for _, level in pin_changes(control, 1.5)]
    # A blink step may still land as the hook changes; after the lift, only lit.
    assert all(level == 0 for level in levels[1:]), levels
    assert (levels or before or [blinking[-1][1]])[-1] == 0, levels
    control.command("phone hangup")
    assert peer.receive() == "hu\n"
    after = pin_changes(control, 3.5)
    # Every LED starts again in step: dark for two periods, then one period lit, one dark.
    assert after[0][1] == 1 and 1.8 < after[1][0] - after[0][0] < 2.2, after
    assert 0.8 < blink_period(after) < 1.2, after
    # Logged out: the store says so and the LED blinks fast.
    peer.send("RSIP")
    wait_until(lambda: setting(build, root, "STATUS_FXS0") == "LOGOUT", what="LOGOUT")
    assert setting(build, root, "WD_TIMER") == "100"
    assert blink_period(pin_changes(control, 1.0)) < 0.2


# Each signalling type's events on the line around the data, in order.
CID_SEQUENCES = {
    "DT_AS_NORING": ["phone tone alert", "phone tone off"],
    "DT_AS_RING": ["phone tone alert", "phone tone off", "phone ring on"],
    "LR_DT_AS_NORING": ["phone polarity reversed", "phone tone alert", "phone tone off"],
    "LR_DT_AS_RING": ["phone polarity reversed", "phone tone alert", "phone tone off",
                      "phone ring on"],
    "RP_AS_NORING": ["phone ring on", "phone ring off", "phone tone off"],
    "RP_AS_RING": ["phone ring on", "phone ring off", "phone tone off", "phone ring on"],
    "SEND_AF_1ST_RING": ["phone ring on", "phone ring off", "phone tone off", "phone ring on"],
}
LINE_EVENTS = ("phone ring ", "phone tone ", "phone polarity ")


def decoded_cid(recording):
    resampled = recording.with_suffix(".22k")
    subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1",
                    str(recording), "-t", "raw", "-r", "22050", str(resampled)], check=True)
    out = subprocess.run(["multimon-ng", "-q", "-a", "CLIPFSK", "-t", "raw", str(resampled)],
                         capture_output=True, text=True, timeout=30).stdout
    return next((line for line in out.splitlines() if line.startswith("CLIPFSK: CS ")), "")


def goertzel(block, hz, rate=8000):
    coefficient = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for x in block:
        s1, s2 = x + coefficient * s1 - s2, s1
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) * 2 / len(block)


def alert_heard(recording, low=2130, high=2750, block=160):
    """Whether some 20 ms of the recording is mostly the two tones of the alert together."""
    samples = array.array("h", recording.read_bytes())
    for start in range(0, len(samples) - block + 1, block):
        part = samples[start:start + block]
        energy = sum(x * x for x in part)
        if energy < block * 300 ** 2:
            continue
        a, b = goertzel(part, low), goertzel(part, high)
        if a > 0.3 * energy and b > 0.3 * energy:
            return True
    return False


def line_events(control, seconds, count=None):
    """The ring, tone and polarity events of the next `seconds`, or up to the `count`th; those
    that came while a command waited for its answer count first."""
    got = [e for e in control.events if e.startswith(LINE_EVENTS)]
    control.events.clear()
    left = None if count is None else count - len(got)
    return got + [line for _, line in next_events(control, LINE_EVENTS, seconds, left)]


def test_each_caller_id_signalling_type_frames_the_data_as_it_should(gateways, build, root):
    # Settings are read at the start of every sequence; short pauses keep the test quick.
    control, peer = gateways(DELAY_AF_CID="0", DELAY_BF_CAS="100", CID_FIRST_RING_DURATION="300")
    for kind, expected in CID_SEQUENCES.items():
        store(build, root, CID_SIGNALING_TYPE=kind)
        recording = root / f"cid-{kind}.raw"
        control.command(f"phone record {recording}")
        control.events.clear()
        peer.send("ci(5551234,ALICE)")
        got = line_events(control, 4.0, count=len(expected))
        rings_after = expected[-1] == "phone ring on"
        if rings_after:
            control.command("phone record")  # the data must be whole before that ring
        # Nothing more follows: no ring where the type has none after the data.
        extra = line_events(control, 1.0 if rings_after else 2.5)
        control.command("phone record")
        assert got == expected and not extra, f"{kind}: {got} then {extra}"
        line = decoded_cid(recording)
        assert "CID=5551234" in line and "CNT=ALICE" in line, f"{kind}: {line!r}"
        assert alert_heard(recording) == ("phone tone alert" in expected), kind
        # The line returns to rest before the next call.
        peer.send("idle")
        line_events(control, 0.3)
