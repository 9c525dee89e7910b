"""The GSM port's gateway without the agent: board with its simulated GSM module and portd, as
the device starts them; the test plays sipua's side of each port link."""
import os
import socket
import subprocess
import time

from launcher import command
from sipua_fixtures import board_link, daemon, wait_until


GSM = 1  # the GSM port's hardware index: its link is /tmp/.zelui1


class sipua_side:
    """sipua's socket of a port link: takes the port's texts, sends it sipua's."""

    def __init__(self, root, index):
        self.path = root / "tmp" / f".zelui_cli{index}"
        self.port = root / "tmp" / f".zelui{index}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(self.path))
        self.heard = []

    def texts(self):
        """Every text that arrived by now."""
        self.sock.settimeout(0)
        try:
            while True:
                self.heard.append(self.sock.recv(4096).decode().rstrip("\n"))
        except BlockingIOError:
            pass
        return self.heard

    def expect(self, wanted, seconds=10.0):
        """Waits for the text and forgets everything up to it."""
        deadline = time.monotonic() + seconds
        while wanted not in self.heard:
            left = deadline - time.monotonic()
            assert left > 0, f"no {wanted!r}; heard {self.heard}"
            self.sock.settimeout(left)
            try:
                self.heard.append(self.sock.recv(4096).decode().rstrip("\n"))
            except socket.timeout:
                pass
        del self.heard[:self.heard.index(wanted) + 1]

    def send(self, text):
        self.sock.sendto(text.encode() + b"\0", str(self.port))

    def forget(self):
        self.texts()
        self.heard.clear()


class gsm_gateway:
    def __init__(self, build, root):
        self.root = root
        self.logs = root / "log"
        self.logs.mkdir(exist_ok=True)
        self.env = dict(os.environ, GATEWAY_ROOT=str(root), HOME=str(root / "home"),
                        ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")
        self.syscfg = build / "bin" / "syscfg"
        self.board_program = daemon("board", [build / "bin" / "board"], self.env, self.logs)
        wait_until(lambda: (root / "board.sock").exists(), what="board")
        self.board = board_link(root / "board.sock")
        self.sipua = [sipua_side(root, 0), sipua_side(root, GSM)]
        self.set(GSM_CW_ENABLE="1", GSM_CF_BUSY_ENABLE="1", GSM_CF_BUSY_NUM="5550100",
                 L1_V_DIGIT_MAP="6xx")
        self.portd = daemon("portd", [build / "bin" / "portd"], self.env, self.logs)

    def set(self, **settings):
        for key, value in settings.items():
            subprocess.run(command([self.syscfg, "set", key, value]), env=self.env, check=True,
                           capture_output=True)

    def get(self, key):
        done = subprocess.run(command([self.syscfg, "get", key]), env=self.env,
                              capture_output=True, text=True)
        return done.stdout.rstrip("\n") if done.returncode == 0 else None

    def at(self, line, seconds=10.0):
        self.board.wait_event(f"gsm at {line}", seconds)

    def stop(self):
        failures = []
        for program in (self.portd, self.board_program):
            try:
                program.stop(15, None if program is self.portd else 0)
            except AssertionError as error:
                failures.append(str(error))
            finally:
                program.kill()
        assert not failures, "\n".join(failures)
