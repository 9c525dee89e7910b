"""A small client of voxd's control protocol for the system tests: the framing, every request,
and the records in their wire form (integers little-endian, addresses and ports in network
order, names in zero-filled 32-byte fields)."""
import socket
import struct

GET_INFO, OPEN_CHANNEL, SET_CHANNEL_INFO, ENABLE_CHANNEL = 1, 3, 5, 7
CLOSE_CHANNEL, SELECT_EVENT, EVENT, SET_ATTR = 9, 11, 13, 15
ERROR = 0
DTMF_REQUEST = 6
DEVICE_KINDS = {1: "audio", 2: "video", 3: "input", 4: "data"}

NAME_SIZE = 32
FORMAT_SIZE = 51
CHANNEL_SIZE = 33


class VoxdError(Exception):
    """An error reply: its text."""


def _name(text):
    return text.encode()[:NAME_SIZE].ljust(NAME_SIZE, b"\0")


def _text(field):
    return field.split(b"\0", 1)[0].decode()


def encode_format(fmt):
    return (_name(fmt["name"]) + struct.pack("<BI", fmt.get("payload_type", 255), fmt.get("rate", 0))
            + b"\0" + struct.pack("<IHHHH", fmt.get("clock", 8000), fmt.get("frame_bytes", 0),
                                  fmt.get("frame_samples", 0), fmt.get("frames_per_packet", 0),
                                  fmt.get("frame_ms", 0)) + b"\0")


def decode_format(data):
    assert len(data) >= FORMAT_SIZE, data
    payload_type, rate = struct.unpack_from("<BI", data, 32)
    clock, frame_bytes, frame_samples, fpp, frame_ms = struct.unpack_from("<IHHHH", data, 38)
    return {"name": _text(data[:NAME_SIZE]), "payload_type": payload_type, "rate": rate,
            "clock": clock, "frame_bytes": frame_bytes, "frame_samples": frame_samples,
            "frames_per_packet": fpp, "frame_ms": frame_ms}


def encode_endpoint(endpoint):
    if endpoint is None:
        return b"\0" * 6
    host, port = endpoint
    return socket.inet_aton(host) + struct.pack("!H", port)


def decode_endpoint(data):
    if data == b"\0" * 6:
        return None
    return socket.inet_ntoa(data[:4]), struct.unpack("!H", data[4:6])[0]


def encode_channel(channel):
    """channel: id, key, mode, local_rtp, local_rtcp, remote_rtp, remote_rtcp, format."""
    out = struct.pack("<IIB", channel.get("id", 0), channel.get("key", 0), channel.get("mode", 0))
    for end in ("local_rtp", "local_rtcp", "remote_rtp", "remote_rtcp"):
        out += encode_endpoint(channel.get(end))
    if channel.get("format") is not None:
        out += encode_format(channel["format"])
    return out


def decode_channel(data):
    assert len(data) >= CHANNEL_SIZE, data
    channel_id, key, mode = struct.unpack_from("<IIB", data)
    channel = {"id": channel_id, "key": key, "mode": mode}
    for k, end in enumerate(("local_rtp", "local_rtcp", "remote_rtp", "remote_rtcp")):
        channel[end] = decode_endpoint(data[9 + 6 * k:15 + 6 * k])
    channel["format"] = decode_format(data[CHANNEL_SIZE:]) if len(data) > CHANNEL_SIZE else None
    return channel


def decode_device(data):
    kind = DEVICE_KINDS[data[0]]
    name = _text(data[1:33])
    count = data[33]
    formats = [decode_format(data[34 + FORMAT_SIZE * k:]) for k in range(count)]
    return {"kind": kind, "name": name, "formats": formats}, 34 + FORMAT_SIZE * count


def decode_gateway(data):
    name = _text(data[:NAME_SIZE])
    count = data[34]
    devices, at = [], 35
    for _ in range(count):
        device, length = decode_device(data[at:])
        devices.append(device)
        at += length
    return {"name": name, "devices": devices}


class VoxdClient:
    """One control connection, that is one media session."""

    def __init__(self, address, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(str(address))

    def close(self):
        self.sock.close()

    def send_frame(self, body):
        self.sock.sendall(struct.pack("<H", len(body)) + body)

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("voxd closed the connection")
            data += chunk
        return data

    def recv_frame(self):
        (length,) = struct.unpack("<H", self._exactly(2))
        return self._exactly(length)

    def call(self, body):
        """Sends a request; the reply body, or VoxdError with the error text."""
        self.send_frame(body)
        reply = self.recv_frame()
        if reply[0] == ERROR:
            raise VoxdError(reply[2:].decode())
        assert reply[0] == body[0] + 1, (body, reply)
        return reply

    def get_info(self):
        return decode_gateway(self.call(bytes([GET_INFO]))[1:])

    def open_channel(self, **channel):
        return decode_channel(self.call(bytes([OPEN_CHANNEL]) + encode_channel(channel))[1:])

    def set_channel_info(self, channel_id, **channel):
        reply = self.call(bytes([SET_CHANNEL_INFO]) + struct.pack("<I", channel_id)
                          + encode_channel(channel))
        return struct.unpack_from("<I", reply, 1)[0], decode_channel(reply[5:])

    def enable(self, channel_id, mode):
        self.call(bytes([ENABLE_CHANNEL]) + struct.pack("<IB", channel_id, mode))

    def close_channel(self, channel_id):
        self.call(bytes([CLOSE_CHANNEL]) + struct.pack("<I", channel_id))

    def select_event(self, event_type=0, data=b""):
        self.call(bytes([SELECT_EVENT, event_type]) + struct.pack("<H", len(data)) + data)

    def event(self, event_type, channel_id, data):
        self.call(bytes([EVENT, event_type]) + struct.pack("<IH", channel_id, len(data)) + data)

    def send_dtmf(self, channel_id, payload_type, keys):
        self.event(DTMF_REQUEST, channel_id, bytes([payload_type]) + keys.encode())

    def set_attr(self, name, value):
        name, value = name.encode(), value.encode()
        self.call(bytes([SET_ATTR, len(name)]) + name + bytes([len(value)]) + value)


def rtp_header(data):
    """The fields of an RTP packet's fixed header, and its payload."""
    first, second, seq, timestamp, ssrc = struct.unpack_from("!BBHII", data)
    return {"version": first >> 6, "marker": second >> 7, "payload_type": second & 0x7f,
            "seq": seq, "timestamp": timestamp, "ssrc": ssrc}, data[12 + 4 * (first & 15):]


def rtp_packet(payload_type, seq, timestamp, ssrc, payload, marker=0):
    return struct.pack("!BBHII", 0x80, (marker << 7) | payload_type, seq, timestamp, ssrc) + payload
