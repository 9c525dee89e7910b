"""The simulated board: its control socket and the voice DSP as the device layer reaches it."""
import array
import math
import socket
import struct
import subprocess
import time

import pytest

from board_client import CODEC, START_BIT, device, ioc_write, start_board, unswap
from sipua_fixtures import board_link

TONE, RING, KEY, GAIN = (ioc_write(n) for n in (0x01, 0x02, 0x03, 0x0A))
IDENTIFY = 2 << 30 | 4 << 16 | ord("V") << 8 | 0x08
ALAW = 0x10050
ULAW = 0x50
MUTED = 0x1A1
EVENT_KEY_PLAYED, EVENT_HOOK = 230, 239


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


@pytest.fixture
def board(build, root, start):
    program = start_board(build, root, start, "--lines", "2")
    yield root
    program.proc.terminate()
    program.finish(0)


def test_control_socket_answers_and_prepares_root(board):
    for made in ("dev/qvdsp0", "dev/qvdspctl1", "dev/gpio", "etc/ipin", "etc/hosts",
                 "usr/au/enter.au", "usr/au/digit/dot.au"):
        assert (board / made).exists(), made
    c = board_link(board / "board.sock")
    c.command("help")
    with pytest.raises(AssertionError, match="error unknown command"):
        c.command("phone dance")
    with pytest.raises(AssertionError, match="phone keys 12x: error"):
        c.command("phone keys 12x")
    other = board_link(board / "board.sock")
    c.command("system settime 1700000000")
    other.wait_event("system settime 1700000000")


def test_hook_and_identity_on_control_device(board):
    ctl = device(board / "dev/qvdspctl0")
    result, ident = ctl.ioctl(IDENTIFY, out_size=16)
    assert result == 0 and ident.rstrip(b"\0") == b"140"
    assert ctl.ioctl(0x1234)[0] < 0  # not a request of this driver
    c = board_link(board / "board.sock")
    for command, level in (("phone lift", 0), ("phone hangup", 1)):
        c.command(command)
        event = ctl.read()
        assert struct.unpack_from("<H", event, 0)[0] == EVENT_HOOK
        assert struct.unpack_from("<H", event, 8)[0] == level
    c.command("phone flash")  # already on hook: only the return off hook shows
    event = ctl.read()
    assert struct.unpack_from("<HHHHH", event, 0)[::4] == (EVENT_HOOK, 0)


def test_frames_every_period_once_coding_is_set(board):
    voice = device(board / "dev/qvdsp0")
    voice.data.settimeout(0.3)
    with pytest.raises(socket.timeout):
        voice.read()  # no coding, no frames
    voice.data.settimeout(5)
    assert voice.ioctl(CODEC, ALAW | START_BIT)[0] == 0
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
    c = board_link(board / "board.sock")
    heard = tmp_path / "heard.raw"
    c.command(f"phone record {heard}")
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
    c.command("phone record")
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
    c = board_link(board / "board.sock")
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
    c = board_link(board / "board.sock")
    c.command(f"phone say {speech}")

    def level(count=20):
        return rms(decode(b"".join(unswap(voice.read()) for _ in range(count))[-800:], "a-law"))

    assert level() > 3000
    assert ctl.ioctl(GAIN, MUTED)[0] == 0
    voice.read()
    assert level() < 50
    assert ctl.ioctl(GAIN, 0x1B0)[0] == 0  # the default gain, -80, is not decibels
    voice.read()
    assert level() > 3000
