"""baresip as a far party for the call tests: on loopback with a config directory of its own, it
answers at once, speaks a sine of its own pitch and takes menu commands on its UDP console."""
import array
import math
import socket
import subprocess
import time
import wave

from call_helpers import RATE
from sipua_fixtures import free_udp_port, stop_process

BARESIP = "/usr/bin/baresip"
ALICE_HZ = 700  # the pitch baresip speaks unless told another


def write_sine(path, hz, seconds=60, amplitude=8000):
    """What baresip says: a sine at 8 kHz, long enough for any test."""
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(array.array("h", (int(amplitude * math.sin(2 * math.pi * hz * n / RATE))
                                          for n in range(seconds * RATE))).tobytes())
    return path


class baresip:
    """baresip on loopback with a config directory of its own: it answers at once, speaks a
    sine and takes menu commands on its UDP console."""

    def __init__(self, directory, user, hz=ALICE_HZ):
        directory.mkdir(parents=True, exist_ok=True)
        self.port, self.console = free_udp_port(), free_udp_port()
        self.address = f"127.0.0.1:{self.port}"
        (directory / "config").write_text(
            f"sip_listen 127.0.0.1:{self.port}\n"
            f"audio_source aufile,{write_sine(directory / 'sine.wav', hz)}\n"
            "audio_player aufile,/dev/null\naudio_alert aufile,/dev/null\n"
            "module_path /usr/lib/baresip/modules\n"
            "module g711.so\nmodule ausine.so\nmodule aufile.so\nmodule cons.so\n"
            "module account.so\nmodule menu.so\n"
            f"cons_listen 127.0.0.1:{self.console}\n")
        (directory / "accounts").write_text(
            f"<sip:{user}@127.0.0.1>;regint=0;answermode=auto\n")
        self.log = directory / "baresip.log"
        with open(self.log, "wb") as out:
            # -s: its SIP trace in the log, which the tests read.
            self.proc = subprocess.Popen([BARESIP, "-s", "-f", str(directory)],
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while "baresip is ready" not in self.output():
            assert self.proc.poll() is None and time.monotonic() < deadline, self.output()
            time.sleep(0.05)

    def output(self):
        return self.log.read_text(errors="replace")

    def command(self, text):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.sendto(f"{text}\n".encode(), ("127.0.0.1", self.console))

    def wait(self, text, seconds=10.0):
        deadline = time.monotonic() + seconds
        while text not in self.output():
            assert time.monotonic() < deadline, f"baresip never said {text!r}:\n{self.output()}"
            time.sleep(0.05)

    def stop(self):
        stop_process(self.proc)
