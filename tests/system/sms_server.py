"""A small SMS server for the tests: it speaks the device's text datagrams over UDP (no
outside program does), takes registrations and reports, acknowledges them when told to, and
sends commands, remembering every datagram the device sent."""
import queue
import socket
import threading
import time

DEVICE_PORT = 9991


class sms_server:
    def __init__(self, address="127.0.0.1", device=("127.0.0.1", DEVICE_PORT)):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 0))
        self.port = self.sock.getsockname()[1]
        self.device = device
        self.received = queue.Queue()
        self.seen = []  # every datagram, in order
        self.auto_ack = False
        self._running = True
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        self.sock.settimeout(0.2)
        while self._running:
            try:
                data, source = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.decode("utf-8", "replace")
            self.seen.append(text)
            if self.auto_ack:
                self.ack_report(text)
            self.received.put(text)

    @staticmethod
    def report_kind(text):
        """("RECEIVE", id) for a report the server acknowledges, else None."""
        head = text.split(";", 1)[0]
        kind, _, number = head.partition(":")
        if kind in ("RECEIVE", "STATE", "RECORD", "REMAIN") and number.lstrip("-").isdigit():
            return kind, int(number)
        return None

    def ack_report(self, text, status="OK"):
        report = self.report_kind(text)
        if report:
            self.send(f"{report[0]} {report[1]} {status}")

    def send(self, text, to=None):
        self.sock.sendto(text.encode(), to or self.device)

    def expect(self, predicate, timeout=10.0):
        """The first datagram that satisfies predicate; the others are kept in `seen`."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("never received; saw:\n" + "\n".join(self.seen[-30:]))
            try:
                text = self.received.get(timeout=left)
            except queue.Empty:
                continue
            if predicate(text):
                return text

    def ask(self, command, reply_start, timeout=10.0):
        """Sends a command and returns the reply that begins as given."""
        self.send(command)
        return self.expect(lambda t: t.startswith(reply_start), timeout)

    def drain(self):
        while not self.received.empty():
            self.received.get_nowait()

    def close(self):
        self._running = False
        self.sock.close()
        self._thread.join(timeout=2)
