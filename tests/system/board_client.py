"""A test's own hands on the simulated board: starting it, and one open of one of its devices in
the hosted wire form that the programs' device layer speaks (a data socket for the DSP's 128-byte
frames, whose payload travels in swapped byte pairs, and a socket for requests)."""
import socket
import struct
import time

from sipua_fixtures import wait_until

FRAME = 128
HEADER = 6  # type, 0, words, sequence, half timestamp
HELLO_MAGIC = 0x51564456
ROLE_DATA, ROLE_REQUESTS = 1, 2
NULL_ARGUMENT = 1
START_BIT = 0x80000000  # in a coding request: frames begin to flow


def ioc_write(number, size=4):
    return 1 << 30 | size << 16 | ord("V") << 8 | number


CODEC = ioc_write(0x09)


def start_board(build, root, start, *args):
    """The board, once its control socket is there."""
    board = start([build / "bin" / "board", *args])
    wait_until(lambda: (root / "board.sock").exists() or board.proc.poll() is not None,
               what="board.sock")
    assert board.proc.poll() is None, "board ended"
    return board


def unswap(record):
    """A frame's payload in stream order, by its word count but never past the record."""
    return bytes(record[HEADER + (i ^ 1)] for i in range(min(2 * record[2], FRAME - HEADER)))


class device:
    """One open of a board device, beside the programs' own."""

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
        """The driver's result and the argument it gave back."""
        if value is None and out_size == 0:
            self.requests.send(struct.pack("=III", code, 0, NULL_ARGUMENT))
        elif value is None:
            self.requests.send(struct.pack("=III", code, 0, 0))
        else:
            self.requests.send(struct.pack("=IIII", code, 4, 0, value & 0xFFFFFFFF))
        reply = self.requests.recv(256)
        result, size = struct.unpack("=iI", reply[:8])
        return result, reply[8:8 + size]

    def set_coding(self, code):
        assert self.ioctl(CODEC, code | START_BIT)[0] == 0

    def write_frame(self, type_, seq, half_ts, stream, words=None, raw=None):
        """A frame of stream bytes; `words` and `raw` (a payload as it is) let a test lie."""
        body = bytearray(FRAME)
        body[0], body[3] = type_, seq
        body[2] = (len(stream) + 1) // 2 if words is None else words
        body[4:6] = struct.pack("<H", half_ts)
        if raw is not None:
            body[HEADER:HEADER + len(raw)] = raw
        else:
            for i, b in enumerate(stream):
                body[HEADER + (i ^ 1)] = b
        self.data.send(bytes(body))

    def read(self):
        return self.data.recv(FRAME)

    def frames(self, seconds):
        """Every frame read for that long: (type, stream bytes, the record)."""
        out, deadline = [], time.monotonic() + seconds
        self.data.settimeout(0.05)
        while time.monotonic() < deadline:
            try:
                record = self.data.recv(FRAME)
            except socket.timeout:
                continue
            out.append((record[0], unswap(record), record))
        return out

    def close(self):
        self.data.close()
        self.requests.close()
