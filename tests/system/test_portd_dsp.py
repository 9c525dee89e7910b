"""portd's DSP audio channel on the simulated board, driven by a probe linked to portd's library:
tones, ringing, polarity, played keys and GPIO as the board reports them, prompts and a spoken
address as the telephone hears them, and caller ID decoded by a receiver we did not write."""
import array
import socket
import subprocess
import threading

import pytest

from board_client import start_board
from sipua_fixtures import wait_until

SILENT = 300  # a block of samples quieter than this carries no speech


class control:
    """The board's control socket: commands answered in turn, and every event gathered as it
    comes, also while the probe alone drives the board."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(str(path))
        self.events = []
        self.answers = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.sock.makefile("r"):
            line = line.rstrip("\n")
            (self.answers if line == "ok" or line.startswith("error") else self.events).append(line)

    def command(self, text):
        count = len(self.answers)
        self.sock.sendall((text + "\n").encode())
        return wait_until(lambda: self.answers[count] if len(self.answers) > count else None)


@pytest.fixture
def board(build, root, start):
    program = start_board(build, root, start, "--lines", "2")
    yield control(root / "board.sock")
    program.proc.terminate()
    program.finish(0)


@pytest.fixture
def probe(build, start):
    def run(*steps):
        p = start([build / "bin" / "portd_dsp_probe", *steps])
        lines = p.finish(0)
        return [line for line in lines if line.startswith(("done ", "failed "))]
    return run


def alaw_file(path):
    raw = subprocess.run(["sox", "-t", "raw", "-r", "8000", "-c", "1", "-e", "a-law", "-b", "8",
                          str(path), "-t", "raw", "-e", "signed", "-b", "16", "-"],
                         capture_output=True, check=True).stdout
    return array.array("h", raw)


def test_tones_ring_polarity_keys_and_pins_reach_the_line(board, probe):
    steps = ["tone:1", "ring:1", "ring:1", "ring:0", "line:1", "line:0", "key:A", "key:5",
             "gpio:12:0", "tone:0x80000003", "tone:0x80000005", "tone:0"]
    assert probe(*steps) == [f"{'failed' if s == 'key:A' else 'done'} {s}" for s in steps]
    expected = ["phone tone dial", "phone ring on", "phone ring off", "phone polarity reversed",
                "phone polarity normal", "phone key 5", "gpio 12 0", "phone tone busy",
                "phone tone beep", "phone tone off"]
    wait_until(lambda: len(board.events) >= len(expected))
    assert board.events == expected


def test_a_prompt_and_a_spoken_address_are_heard_whole(board, probe, root, tmp_path):
    heard = tmp_path / "heard.raw"
    assert board.command(f"phone record {heard}") == "ok"
    address = "10.0.0.1"
    assert probe("prompt:/usr/au/enter", f"readout:{address}") == [
        "done prompt:/usr/au/enter", f"done readout:{address}"]
    assert board.command("phone record") == "ok"
    recording = open(heard, "rb").read()
    at = 0
    files = ["digit/dot" if c == "." else f"digit/{c}" for c in address]
    for name in ["enter", *files]:
        samples = alaw_file(root / "usr" / "au" / f"{name}.au")
        blocks = [samples[i:i + 80] for i in range(0, len(samples) - 80, 80)]
        spoken = [b for b in blocks if max(abs(x) for x in b) >= SILENT]
        assert spoken, name
        for block in spoken:
            found = recording.find(block.tobytes(), at)
            assert found >= 0, f"{name}: a stretch of speech is missing"
            at = found  # in order, each file after the one before


@pytest.mark.parametrize("number,name", [("5551234", "ALICE"), ("0123456789", ""),
                                         ("", "Bob Smith")])
def test_caller_id_is_decoded_by_an_outside_receiver(board, probe, tmp_path, number, name):
    heard = tmp_path / "heard.raw"
    assert board.command(f"phone record {heard}") == "ok"
    assert probe(f"cid:01020304,{number},{name}") == [f"done cid:01020304,{number},{name}"]

    def decoded():
        resampled = tmp_path / "heard22.raw"
        subprocess.run(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1",
                        str(heard), "-t", "raw", "-r", "22050", str(resampled)], check=True)
        out = subprocess.run(["multimon-ng", "-q", "-t", "raw", "-a", "CLIPFSK", str(resampled)],
                             capture_output=True, text=True).stdout
        # The recording grows while it is read: only a whole call-setup message counts.
        return next((line for line in out.splitlines() if line.startswith("CLIPFSK: CS ")), None)

    line = wait_until(decoded)
    assert board.command("phone record") == "ok"
    assert "DATE=01020304" in line
    assert (f"CID={number}" in line) == bool(number), line
    assert (f"CNT={name}" in line) == bool(name), line
