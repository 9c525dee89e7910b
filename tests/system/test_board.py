"""The simulated board: its control socket and the voice DSP as the device layer reaches it."""
import array
import math
import socket
import struct
import subprocess
import time

import pytest

FRAME = 128
HELLO_MAGIC = 0x51564456
ROLE_DATA, ROLE_REQUESTS = 1, 2
NULL_ARGUMENT = 1


def ioc_write(number, size=4):
    return 1 << 30 | size << 16 | ord("V") << 8 | number


TONE, RING, KEY, CODEC, GAIN = (ioc_write(n) for n in (0x01, 0x02, 0x03, 0x09, 0x0A))
IDENTIFY = 2 << 30 | 4 << 16 | ord("V") << 8 | 0x08
ALAW = 0x10050
ULAW = 0x50
MUTED = 0x1A1
EVENT_KEY_PLAYED, EVENT_HOOK = 230, 239


def wait_until(check, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("condition never met")


class device:
    """One open of a board device, speaking the hosted wire form of platform/device.h."""

    token = 1000

    def __init__(self, path):
        device.token += 1
        self.data = self._connect(path, ROLE_DATA)
        self.requests = self._connect(path, ROLE_REQUESTS)
        self.data.settimeout(5)
        self.requests.settimeout(5)

    def _connect(self, path, role):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.connect(str(path))
        s.send(struct.pack("=IIQ", HELLO_MAGIC, role, device.token))
        return s

    def ioctl(self, code, value=None, out_size=0):
        if value is None and out_size == 0:
            self.requests.send(struct.pack("=III", code, 0, NULL_ARGUMENT))
        elif value is None:
            self.requests.send(struct.pack("=III", code, 0, 0))
        else:
            self.requests.send(struct.pack("=IIII", code, 4, 0, value & 0xFFFFFFFF))
        reply = self.requests.recv(256)
        result, size = struct.unpack("=iI", reply[:8])
        return result, reply[8:8 + size]

    def write_frame(self, type_, seq, half_ts, stream):
        body = bytearray(FRAME)
        body[0], body[2], body[3] = type_, (len(stream) + 1) // 2, seq
        body[4:6] = struct.pack("<H", half_ts)
        for i, b in enumerate(stream):
            body[6 + (i + 1 if i % 2 == 0 else i - 1)] = b
        self.data.send(bytes(body))

    def read(self):
        return self.data.recv(FRAME)

    def close(self):
        self.data.close()
        self.requests.close()


def unswap(frame):
    words = frame[2]
    out = bytearray()
    for i in range(0, words * 2, 2):
        out += bytes([frame[6 + i + 1], frame[6 + i]])
    return bytes(out)


def decode(raw, encoding):
    """Decodes G.711 bytes to samples with sox, as an ear outside the board would."""
    result = subprocess.run(["sox", "-t", "raw", "-r", "8000", "-c", "1", "-e", encoding, "-b", "8",
                             "-", "-t", "raw", "-e", "signed", "-b", "16", "-"],
                            input=raw, capture_output=True, check=True)
    return array.array("h", result.stdout)


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / max(1, len(samples)))


def sine(freq, amplitude, count, start=0):
    return [int(amplitude * math.sin(2 * math.pi * freq * (start + i) / 8000)) for i in range(count)]


def alaw(samples):
    raw = array.array("h", samples).tobytes()
    return subprocess.run(["sox", "-t", "raw", "-r", "8000", "-c", "1", "-e", "signed", "-b", "16",
                           "-", "-t", "raw", "-e", "a-law", "-b", "8", "-"],
                          input=raw, capture_output=True, check=True).stdout


class control:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(str(path))
        self.sock.settimeout(5)
        self.file = self.sock.makefile("r")

    def line(self):
        return self.file.readline().rstrip("\n")

    def command(self, text):
        self.sock.sendall((text + "\n").encode())
        return wait_until(lambda: self._answer())

    def _answer(self):
        line = self.line()
        return line if line == "ok" or line.startswith("error") else None

    def wait_event(self, text):
        return wait_until(lambda: self.line() == text)


@pytest.fixture
def board(build, root, start):
    program = start([build / "bin" / "board", "--lines", "2"])
    wait_until(lambda: (root / "board.sock").exists())
    yield root
    program.proc.terminate()
    program.finish(0)


def test_control_socket_answers_and_prepares_root(board):
    for made in ("dev/qvdsp0", "dev/qvdspctl1", "dev/gpio", "etc/ipin", "etc/hosts",
                 "usr/au/enter.au", "usr/au/digit/dot.au"):
        assert (board / made).exists(), made
    c = control(board / "board.sock")
    c.sock.sendall(b"help\n")
    assert wait_until(lambda: c.line() == "ok")
    assert c.command("phone dance") == "error unknown command"
    assert c.command("phone keys 12x").startswith("error")
    other = control(board / "board.sock")
    assert c.command("system settime 1700000000") == "ok"
    other.wait_event("system settime 1700000000")


def test_hook_and_identity_on_control_device(board):
    ctl = device(board / "dev/qvdspctl0")
    result, ident = ctl.ioctl(IDENTIFY, out_size=16)
    assert result == 0 and ident.rstrip(b"\0") == b"140"
    assert ctl.ioctl(0x1234)[0] < 0  # not a request of this driver
    c = control(board / "board.sock")
    for command, level in (("phone lift", 0), ("phone hangup", 1)):
        assert c.command(command) == "ok"
        event = ctl.read()
        assert struct.unpack_from("<H", event, 0)[0] == EVENT_HOOK
        assert struct.unpack_from("<H", event, 8)[0] == level
    assert c.command("phone flash") == "ok"  # already on hook: only the return off hook shows
    event = ctl.read()
    assert struct.unpack_from("<HHHHH", event, 0)[::4] == (EVENT_HOOK, 0)


def test_frames_every_period_once_coding_is_set(board):
    voice = device(board / "dev/qvdsp0")
    voice.data.settimeout(0.3)
    with pytest.raises(socket.timeout):
        voice.read()  # no coding, no frames
    voice.data.settimeout(5)
    assert voice.ioctl(CODEC, ALAW | 0x80000000)[0] == 0
    first = time.monotonic()
    frames = [voice.read() for _ in range(30)]
    elapsed = time.monotonic() - first
    assert 0.2 < elapsed < 0.6
    stamps = [struct.unpack_from("<H", f, 4)[0] for f in frames]
    assert all((b - a) % 65536 == 40 for a, b in zip(stamps, stamps[1:]))
    assert all(f[0] == 1 and f[2] == 40 for f in frames)
    assert set(unswap(frames[-1])) == {0xD5}  # A-law silence
    # The same coding again keeps the clock and the sequence running.
    assert voice.ioctl(CODEC, ALAW)[0] == 0
    later = voice.read()
    assert later[3] == (frames[-1][3] + 1) % 256


def test_writers_are_summed_and_recorded(board, tmp_path):
    c = control(board / "board.sock")
    heard = tmp_path / "heard.raw"
    assert c.command(f"phone record {heard}") == "ok"
    a, b = device(board / "dev/qvdsp0"), device(board / "dev/qvdsp0")
    a.ioctl(CODEC, ALAW)
    b.ioctl(CODEC, ULAW)
    tone_a, tone_b = sine(500, 6000, 8000), sine(1500, 6000, 8000)
    bytes_a = alaw(tone_a)
    bytes_b = subprocess.run(["sox", "-t", "raw", "-r", "8000", "-c", "1", "-e", "signed", "-b", "16",
                              "-", "-t", "raw", "-e", "mu-law", "-b", "8", "-"],
                             input=array.array("h", tone_b).tobytes(), capture_output=True,
                             check=True).stdout
    # Each writer sends its second second out of order within bursts of four frames.
    for burst in range(0, 100, 4):
        order = [burst + 1, burst, burst + 3, burst + 2]
        for n in order:
            a.write_frame(1, n % 256, (n * 40) % 65536, bytes_a[n * 80:(n + 1) * 80])
            b.write_frame(0, n % 256, (n * 40 + 7) % 65536, bytes_b[n * 80:(n + 1) * 80])
        time.sleep(0.04)
    time.sleep(0.2)
    assert c.command("phone record") == "ok"
    samples = array.array("h", heard.read_bytes())
    # Judge by the two tones' energy in the middle of the recording.
    middle = samples[len(samples) // 2 - 2000:len(samples) // 2 + 2000]

    def energy(freq):
        re = sum(s * math.cos(2 * math.pi * freq * i / 8000) for i, s in enumerate(middle))
        im = sum(s * math.sin(2 * math.pi * freq * i / 8000) for i, s in enumerate(middle))
        return math.hypot(re, im) / len(middle)

    assert energy(500) > 1500 and energy(1500) > 1500
    assert energy(1000) < 200


def test_played_key_is_acknowledged_once(board):
    ctl = device(board / "dev/qvdspctl0")
    c = control(board / "board.sock")
    assert ctl.ioctl(KEY)[0] == 0  # a null key request ends a key and is not acknowledged
    assert ctl.ioctl(KEY, 0x8100 | 11)[0] == 0
    c.wait_event("phone key 0")
    event = ctl.read()
    assert struct.unpack_from("<H", event, 0)[0] == EVENT_KEY_PLAYED
    ctl.data.settimeout(0.5)
    with pytest.raises(socket.timeout):
        ctl.read()


def test_mute_gain_silences_the_telephone(board, tmp_path):
    speech = tmp_path / "speech.raw"
    speech.write_bytes(array.array("h", sine(800, 8000, 16000)).tobytes())
    ctl = device(board / "dev/qvdspctl0")
    voice = device(board / "dev/qvdsp0")
    voice.ioctl(CODEC, ALAW)
    c = control(board / "board.sock")
    assert c.command(f"phone say {speech}") == "ok"

    def level(count=20):
        return rms(decode(b"".join(unswap(voice.read()) for _ in range(count))[-800:], "a-law"))

    assert level() > 3000
    assert ctl.ioctl(GAIN, MUTED)[0] == 0
    voice.read()
    assert level() < 50
    assert ctl.ioctl(GAIN, 0x1B0)[0] == 0  # the default gain, -80, is not decibels
    voice.read()
    assert level() > 3000
