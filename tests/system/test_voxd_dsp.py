"""voxd on the simulated DSP, judged by what the telephone hears and what an RTP peer gets: the
control requests on every gateway, sound in each codec both ways, G.723.1 frames and T.38
datagrams carried as they are, the chip that makes whole RTP packets, foreign captures, a
conference of two sessions, and malformed input that leaves the call running."""
import array
import ctypes
import math
import os
import pathlib
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from board_client import device, start_board
from sipua_fixtures import board_link, wait_until
from voxd_client import VoxdClient, VoxdError, rtp_header, rtp_packet
from voxd_helpers import udp_pair

RATE = 8000
G7231_CODE, T38_CODE = 0x140016, 0x950000
G7231_TYPE, T38_TYPE = 20, 149
GATEWAYS = 4  # the board's default lines
CAPTURES = pathlib.Path("/usr/share/sip-tester")

CODECS = {  # name: payload type, frames per packet of a 20 ms packet
    "alaw": (8, 20), "ulaw": (0, 20), "gsm": (3, 1), "g729": (18, 2)}
PHONE_TONE = 600  # what the telephone says
PEER_TONE = 1000  # what the RTP peer says
OTHER_TONE = 1400  # a second RTP peer


# ---------------------------------------------------------------------------------------------
# Audio: tones, G.711 in Python, GSM through sox, G.729 through libbcg729.

def tone(freq, seconds, amplitude=8000):
    n = int(RATE * seconds)
    return array.array("h", (int(amplitude * math.sin(2 * math.pi * freq * i / RATE))
                             for i in range(n)))


def power_at(samples, freq):
    """Goertzel: the share of the signal's energy at freq (1.0 for a pure tone)."""
    if len(samples) == 0:
        return 0.0
    k = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + k * s1 - s2, s1
    at = s1 * s1 + s2 * s2 - k * s1 * s2
    total = sum(x * x for x in samples) * len(samples) / 2
    return at / total if total else 0.0


def loudest(samples, seconds=0.4):
    """The window of the given length with the most energy."""
    n = int(RATE * seconds)
    if len(samples) <= n:
        return samples
    best, best_at, window = -1, 0, sum(x * x for x in samples[:n])
    for i in range(0, len(samples) - n, 80):
        if window > best:
            best, best_at = window, i
        window += sum(x * x for x in samples[i + n:i + n + 80]) - sum(
            x * x for x in samples[i:i + 80])
    return samples[best_at:best_at + n]


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples)) if len(samples) else 0.0


def assert_hears(samples, freq, others=()):
    """The loudest part is a clear tone of freq; the other frequencies are heard as well."""
    part = loudest(samples)
    assert rms(part) > 500, f"silence (rms {rms(part):.0f})"
    if not others:
        assert power_at(part, freq) > 0.6, f"{freq} Hz share {power_at(part, freq):.2f}"
        return
    for f in (freq, *others):
        assert power_at(part, f) > 0.1, f"{f} Hz share {power_at(part, f):.2f}"


def alaw_encode(x):
    sign = 0x80 if x >= 0 else 0
    x = min(abs(x) if x >= 0 else -x - 1, 32767) >> 3
    if x < 32:
        code = x >> 1
    else:
        seg = x.bit_length() - 5
        code = seg << 4 | (x >> seg) & 15
    return (sign | code) ^ 0x55


def alaw_decode(a):
    a ^= 0x55
    seg, value = (a >> 4) & 7, ((a & 15) << 4) + 8
    if seg:
        value = (value + 256) << (seg - 1)
    return value if a & 0x80 else -value


def ulaw_encode(x):
    sign = 0x80 if x < 0 else 0
    x = min(abs(x), 32635) + 132
    seg = x.bit_length() - 8
    return ~(sign | seg << 4 | (x >> (seg + 3)) & 15) & 0xFF


def ulaw_decode(u):
    u = ~u & 0xFF
    value = ((((u & 15) << 3) + 132) << ((u >> 4) & 7)) - 132
    return -value if u & 0x80 else value


def sox(data, source, target):
    kinds = {"gsm": ["-t", "gsm"], "sw": ["-t", "raw", "-e", "signed", "-b", "16", "-L"]}
    result = subprocess.run(["sox", *kinds[source], "-r", "8000", "-c", "1", "-",
                             *kinds[target], "-"], input=data, capture_output=True, check=True)
    return result.stdout


class g729:
    lib = None

    def __init__(self):
        if g729.lib is None:
            g729.lib = ctypes.CDLL("libbcg729.so.0")
            g729.lib.initBcg729EncoderChannel.restype = ctypes.c_void_p
            g729.lib.initBcg729DecoderChannel.restype = ctypes.c_void_p
            g729.lib.bcg729Encoder.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                                               ctypes.c_void_p]
            g729.lib.bcg729Decoder.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint8,
                                               ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint8,
                                               ctypes.c_void_p]
        self.encoder = g729.lib.initBcg729EncoderChannel(0)
        self.decoder = g729.lib.initBcg729DecoderChannel()

    def encode(self, samples):
        out = b""
        for at in range(0, len(samples) - 79, 80):
            frame = (ctypes.c_int16 * 80)(*samples[at:at + 80])
            bits, length = (ctypes.c_uint8 * 10)(), ctypes.c_uint8(0)
            g729.lib.bcg729Encoder(self.encoder, frame, bits, ctypes.byref(length))
            out += bytes(bits)[:length.value]
        return out

    def decode(self, payload):
        samples = array.array("h")
        at = 0
        while at + 2 <= len(payload):
            size = 10 if at + 10 <= len(payload) else 2
            pcm = (ctypes.c_int16 * 80)()
            bits = (ctypes.c_uint8 * 10)(*payload[at:at + size])
            g729.lib.bcg729Decoder(self.decoder, bits, size, 0, int(size == 2), 0, pcm)
            samples.extend(pcm)
            at += size
        return samples


def encoder_for(name):
    if name == "alaw":
        return lambda pcm: bytes(alaw_encode(x) for x in pcm)
    if name == "ulaw":
        return lambda pcm: bytes(ulaw_encode(x) for x in pcm)
    if name == "gsm":
        return lambda pcm: sox(pcm.tobytes(), "sw", "gsm")
    return g729().encode


def decode(name, payloads):
    """Decodes a list of payloads in order into one run of samples."""
    if name == "alaw":
        return array.array("h", (alaw_decode(b) for p in payloads for b in p))
    if name == "ulaw":
        return array.array("h", (ulaw_decode(b) for p in payloads for b in p))
    if name == "gsm":
        return array.array("h", sox(b"".join(payloads), "gsm", "sw"))
    codec = g729()
    out = array.array("h")
    for p in payloads:
        out.extend(codec.decode(p))
    return out


def pcm_file(path, samples):
    path.write_bytes(samples.tobytes())
    return path


def recorded(path):
    samples = array.array("h")
    data = path.read_bytes()
    samples.frombytes(data[:len(data) // 2 * 2])
    return samples


# ---------------------------------------------------------------------------------------------
# The programs and their peers.

class gateway_under_test:
    def __init__(self, root, voxd, board):
        self.root, self.voxd, self.board = root, voxd, board
        self.control = board_link(root / "board.sock")

    def address(self, index=0):
        return self.root / "tmp" / f"voxd{index}"

    def client(self, index=0):
        return VoxdClient(self.address(index))


def start_gateway(build, root, start, board_args=()):
    board = start_board(build, root, start, *board_args)
    voxd = start([build / "bin" / "voxd", "--enable-fax"])
    voxd.wait_for(lambda line: line.startswith("using audio device:"))
    # The detection falls back to the file device without a word: the line must say qvdsp.
    assert voxd.lines[-1] == "using audio device: qvdsp", voxd.lines
    for i in range(GATEWAYS):
        wait_until(lambda i=i: (root / "tmp" / f"voxd{i}").exists(), what=f"voxd{i}")
    return gateway_under_test(root, voxd, board)


def stop_gateway(gw):
    gw.voxd.proc.send_signal(signal.SIGQUIT)
    gw.voxd.finish(0)
    gw.board.proc.send_signal(signal.SIGTERM)
    gw.board.finish(0)


@pytest.fixture
def gateway(build, root, start):
    gw = start_gateway(build, root, start)
    yield gw
    stop_gateway(gw)


@pytest.fixture
def rtp_chip_gateway(build, root, start):
    gw = start_gateway(build, root, start, ["--rtp-chip"])
    yield gw
    stop_gateway(gw)


class rtp_peer:
    """A far end on loopback: an RTP and an RTCP socket."""

    def __init__(self):
        self.rtp, self.rtcp = udp_pair()
        self.rtcp.settimeout(5)
        self.seq, self.timestamp, self.ssrc = 100, 1000, 0x5EED0000 + os.getpid() % 1000
        self.local = None

    def channel(self, client, channel_id, name, mode=3, key=None, fpp=None):
        pt, default_fpp = CODECS.get(name, (0, 1))
        fmt = {"name": name, "payload_type": pt,
               "frames_per_packet": default_fpp if fpp is None else fpp}
        channel = client.open_channel(id=channel_id, key=channel_id if key is None else key,
                                      mode=mode, remote_rtp=self.rtp.getsockname(),
                                      remote_rtcp=self.rtcp.getsockname(), format=fmt)
        self.local = tuple(channel["local_rtp"])
        self.local_rtcp = tuple(channel["local_rtcp"])
        return channel

    def send(self, payload_type, payload, step, marker=0):
        self.rtp.sendto(rtp_packet(payload_type, self.seq & 0xFFFF, self.timestamp & 0xFFFFFFFF,
                                   self.ssrc, payload, marker), self.local)
        self.seq += 1
        self.timestamp += step

    def say(self, name, samples, packet_ms=20):
        """Speaks the samples as RTP at the pace of real time."""
        pt = CODECS[name][0]
        n = RATE * packet_ms // 1000
        coded = encoder_for(name)(samples)
        per_packet = len(coded) * n // len(samples)
        began = time.monotonic()
        for k in range(len(samples) // n):
            self.send(pt, coded[k * per_packet:(k + 1) * per_packet], n)
            delay = began + (k + 1) * packet_ms / 1000 - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def drain(self):
        self.rtp.settimeout(0)
        try:
            while True:
                self.rtp.recv(4096)
        except BlockingIOError:
            pass
        self.rtp.settimeout(5)

    def hear(self, payload_type, seconds, count=None):
        """The packets of that type received for that long, or until count of them came:
        (header, payload, packet)."""
        got, deadline = [], time.monotonic() + seconds
        while time.monotonic() < deadline and (count is None or len(got) < count):
            self.rtp.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                data = self.rtp.recv(4096)
            except socket.timeout:
                break
            header, payload = rtp_header(data)
            if header["payload_type"] == payload_type:
                got.append((header, payload, data))
        self.rtp.settimeout(5)
        return got


def phone_hears(gw, name, say):
    """What the telephone hears while say() runs."""
    path = gw.root / f"heard-{name}.pcm"
    gw.control.command(f"phone record {path}")
    say()
    time.sleep(0.2)
    gw.control.command("phone record")
    return recorded(path)


def phone_says(gw, samples, name="said.pcm"):
    gw.control.command(f"phone say {pcm_file(gw.root / name, samples)}")


# ---------------------------------------------------------------------------------------------
# 1. Detection and every control request on every gateway.

def test_every_request_is_served_on_each_gateway(gateway):
    for index in range(GATEWAYS):
        client = gateway.client(index)
        info = client.get_info()
        audio = info["devices"][0]
        assert audio["kind"] == "audio" and audio["name"] == "qvdsp"
        names = [f["name"] for f in audio["formats"]]
        assert names == ["ulaw", "alaw", "g729a", "g729ab", "g729", "gsm", "g7231"]
        assert any(d["kind"] == "data" and d["formats"][0]["name"] == "t38fax"
                   for d in info["devices"])

        peer = rtp_peer()
        channel = peer.channel(client, 1, "alaw", fpp=0)
        # The device writes back what it chose.
        assert channel["format"]["frames_per_packet"] == 20
        assert channel["format"]["frame_bytes"] == 8
        reply_id, changed = client.set_channel_info(1, id=1, key=1, mode=3,
                                                    format={"name": "ulaw", "payload_type": 0,
                                                            "frames_per_packet": 40})
        assert reply_id == 1 and changed["format"]["name"] == "ulaw"
        assert changed["format"]["frames_per_packet"] == 40
        client.set_channel_info(1, id=1, key=1, mode=3,
                                format={"name": "rfc2833", "payload_type": 101})
        client.enable(1, 1)
        header, payload, _ = peer.hear(0, 2, count=1)[0]
        assert len(payload) == 320  # 40 ms of mu-law
        client.set_attr("dtmfstart", "0")
        client.send_dtmf(1, 101, "7")
        assert peer.hear(101, 1, count=1), "no telephone event"
        with pytest.raises(VoxdError, match="request event not support"):
            client.select_event()  # no input device is chosen
        client.enable(1, 0)
        peer.drain()
        assert peer.hear(0, 0.3) == []
        # Mode 2 mixes the channel on a conference line, and it carries sound there too.
        client.enable(1, 2)
        assert peer.hear(0, 2, count=1)
        client.enable(1, 0)
        client.close_channel(1)
        with pytest.raises(VoxdError, match="invalid channel id"):
            client.close_channel(1)
        client.close()


# ---------------------------------------------------------------------------------------------
# 2. Sound both ways in every codec; G.723.1 and T.38 carried as they are; the whole-RTP chip.

def assert_call_carries_sound(gw, client, name, channel_id=1, packet_ms=20):
    """A call in that codec: the peer's tone reaches the telephone, the telephone's tone comes
    back in packets of packet_ms."""
    peer = rtp_peer()
    frame_ms = 1 if name in ("alaw", "ulaw") else 20 if name == "gsm" else 10
    channel = peer.channel(client, channel_id, name, fpp=packet_ms // frame_ms)
    client.enable(channel_id, 1)
    heard = phone_hears(gw, name, lambda: peer.say(name, tone(PEER_TONE, 1.0), packet_ms))
    assert_hears(heard, PEER_TONE)

    peer.drain()
    phone_says(gw, tone(PHONE_TONE, 1.0))
    packets = peer.hear(CODECS[name][0], 1.3)
    assert len(packets) > 600 // packet_ms, len(packets)
    frame_bytes = channel["format"]["frame_bytes"]
    sizes = {len(payload) for _, payload, _ in packets}
    assert sizes == {packet_ms // frame_ms * frame_bytes}, sizes
    assert_hears(decode(name, [payload for _, payload, _ in packets]), PHONE_TONE)
    return peer


@pytest.mark.parametrize("name", list(CODECS))
def test_sound_crosses_both_ways(gateway, name):
    client = gateway.client()
    assert_call_carries_sound(gateway, client, name)
    client.close_channel(1)
    client.close()


def g7231_frames(count):
    """Distinct 5.3 kbit/s frames (low bits of the first byte 01), as the DSP makes them."""
    return [bytes([(k << 2 | 1) & 0xFF]) + bytes((k * 7 + i) & 0xFF for i in range(19))
            for k in range(count)]


def test_g7231_frames_cross_intact_one_for_one(gateway):
    client = gateway.client()
    peer = rtp_peer()
    peer.channel(client, 1, "g7231", fpp=1)
    client.enable(1, 1)
    beside = device(gateway.root / "dev" / "qvdsp0")
    beside.set_coding(G7231_CODE)

    # Network to line: each packet's frame reaches the line whole, in order.
    sent = g7231_frames(20)
    began = time.monotonic()
    for k, payload in enumerate(sent):
        peer.send(4, payload, 240)
        time.sleep(max(began + (k + 1) * 0.03 - time.monotonic(), 0))
    got = [stream for type_, stream, _ in beside.frames(0.3 + 0.03 * len(sent))
           if type_ == G7231_TYPE and len(stream) == 20]
    assert len(got) >= len(sent) - 1  # a new source's first packet is not played
    assert got == sent[len(sent) - len(got):]

    # Line to network: one RTP packet per frame, its payload the frame's bytes.
    peer.drain()
    said = g7231_frames(20)[::-1]
    for k, payload in enumerate(said):
        beside.write_frame(G7231_TYPE, k, 0, payload)
        time.sleep(0.03)
    packets = [payload for _, payload, _ in peer.hear(4, 0.5) if len(payload) != 4]
    assert packets == said
    beside.close()
    client.close_channel(1)


def t38_datagrams():
    sizes = (300, 1, 118, 119, 236, 60)
    return [bytes((n + i) & 0xFF for i in range(n)) for n in sizes]


def test_t38_datagrams_cross_intact_one_for_one(gateway):
    client = gateway.client()
    peer = rtp_peer()
    channel = peer.channel(client, 1, "t38fax", fpp=0)
    assert channel["format"]["name"] == "t38fax"
    client.enable(1, 1)
    beside = device(gateway.root / "dev" / "qvdsp0")
    beside.set_coding(T38_CODE)

    sent = t38_datagrams()
    for datagram in sent:
        peer.rtp.sendto(datagram, peer.local)
        time.sleep(0.02)
    fragments = [record for type_, _, record in beside.frames(0.5) if type_ == T38_TYPE]
    got, current = [], b""
    for record in fragments:
        (header,) = struct.unpack_from("<H", record, 6)
        assert header & 0xFF <= 118
        current += record[8:8 + (header & 0xFF)]
        if header & 0x100:
            got.append(current)
            current = b""
    assert got == sent  # a fax datagram has no source to learn: even the first one goes

    said = t38_datagrams()[::-1]
    for datagram in said:
        for at in range(0, max(len(datagram), 1), 118):
            part = datagram[at:at + 118]
            last = at + 118 >= len(datagram)
            raw = struct.pack("<H", len(part) | (0x100 if last else 0)) + part
            beside.write_frame(T38_TYPE, 0, 0, b"", words=(len(part) + 1) // 2 + 1, raw=raw)
        time.sleep(0.02)
    received = []
    peer.rtp.settimeout(1)
    try:
        while len(received) < len(said):
            received.append(peer.rtp.recv(2048))
    except socket.timeout:
        pass
    assert received == said
    beside.close()
    client.close_channel(1)


@pytest.mark.parametrize("name, packet_ms", [("alaw", 30), ("ulaw", 20), ("g729", 40)])
def test_the_whole_rtp_chip_carries_sound_both_ways(rtp_chip_gateway, name, packet_ms):
    client = rtp_chip_gateway.client()
    assert_call_carries_sound(rtp_chip_gateway, client, name, packet_ms=packet_ms)
    client.close_channel(1)
    client.close()


# ---------------------------------------------------------------------------------------------
# 3. Foreign captures as input; tshark as the judge of what voxd sends.

def capture_rtp(path):
    """The UDP payloads of a pcap of Ethernet frames, with their times."""
    data = path.read_bytes()
    magic = struct.unpack_from("<I", data)[0]
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack_from(order + "I", data, 20)[0]
    assert link == 1, f"{path}: link type {link}"
    out, at = [], 24
    while at + 16 <= len(data):
        seconds, fraction, length, _ = struct.unpack_from(order + "IIII", data, at)
        frame = data[at + 16:at + 16 + length]
        at += 16 + length
        if struct.unpack_from("!H", frame, 12)[0] != 0x0800 or frame[23] != 17:
            continue
        ip = 14 + (frame[14] & 15) * 4
        udp_length = struct.unpack_from("!H", frame, ip + 4)[0]
        out.append((seconds + fraction / 1e6, frame[ip + 8:ip + udp_length]))
    return out


def write_pcap(path, packets):
    """Writes (source port, destination port, UDP payload) on 127.0.0.1 as a pcap."""
    out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    for k, (sport, dport, payload) in enumerate(packets):
        udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
        ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), k, 0, 64, 17, 0,
                                   socket.inet_aton("127.0.0.1"), socket.inet_aton("127.0.0.1")))
        checksum = sum(struct.unpack("!10H", ip))
        checksum = (checksum & 0xFFFF) + (checksum >> 16)
        ip[10:12] = struct.pack("!H", ~checksum & 0xFFFF)
        frame = b"\0" * 12 + b"\x08\x00" + bytes(ip) + udp
        out += struct.pack("<IIII", k // 50, k % 50 * 20000, len(frame), len(frame)) + frame
    path.write_bytes(out)


def replay(peer, packets, pace=0.02):
    began = time.monotonic()
    for k, (_, packet) in enumerate(packets):
        peer.rtp.sendto(packet, peer.local)
        time.sleep(max(began + (k + 1) * pace - time.monotonic(), 0))


def test_a_foreign_alaw_capture_is_heard_sample_for_sample(gateway):
    packets = capture_rtp(CAPTURES / "g711a.pcap")[:100]
    client = gateway.client()
    peer = rtp_peer()
    peer.channel(client, 1, "alaw", fpp=30)
    client.enable(1, 1)
    heard = phone_hears(gateway, "capture", lambda: replay(peer, packets, 0.03))
    said = b"".join(rtp_header(p)[1] for _, p in packets[1:])  # a new source's first is dropped
    line = bytes(alaw_encode(x) for x in heard)
    # Align on the first packet of speech: the capture begins in silence.
    first = next(k for k in range(0, len(said), 240) if len(set(said[k:k + 240])) > 8)
    start = line.find(said[first:first + 240]) - first
    assert start >= 0, "the capture's speech never reached the line"
    assert line[start:start + len(said)] == said
    client.close_channel(1)


def test_each_dtmf_capture_reports_exactly_one_digit(gateway):
    port = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    port.bind(str(gateway.root / "tmp" / ".zelui0"))
    port.settimeout(0.5)
    client = gateway.client()
    peer = rtp_peer()
    peer.channel(client, 1, "alaw")
    client.enable(1, 1)
    names = {"pound": "#", "star": "*", **{str(d): str(d) for d in range(10)}}
    found = {path.stem.rsplit("_", 1)[1]: path for path in CAPTURES.glob("dtmf_2833_*.pcap")}
    captures = {names[stem]: path for stem, path in found.items() if stem in names}
    assert sorted(captures) == sorted(names.values()), f"a key's capture is missing: {captures}"
    for key, capture in sorted(captures.items()):
        replay(peer, capture_rtp(capture))
        reports = []
        try:
            while True:
                reports.append(port.recv(64))
        except socket.timeout:
            pass
        assert reports == [b"DTMF " + key.encode()], (capture.name, reports)
    client.close_channel(1)
    port.close()


def tshark_complaints(path, rtp_port, rtcp_port):
    result = subprocess.run(
        ["tshark", "-r", str(path), "-o", "rtp.heuristic_rtp:TRUE", "-d",
         f"udp.port=={rtp_port},rtp", "-d", f"udp.port=={rtcp_port},rtcp", "-V"],
        capture_output=True, text=True, check=True)
    text = result.stdout
    complaints = [line for line in text.splitlines()
                  if "Malformed" in line or "Expert Info (Warning" in line
                  or "Expert Info (Error" in line]
    protocols = subprocess.run(
        ["tshark", "-r", str(path), "-o", "rtp.heuristic_rtp:TRUE", "-d",
         f"udp.port=={rtp_port},rtp", "-d", f"udp.port=={rtcp_port},rtcp", "-T", "fields",
         "-e", "frame.protocols"], capture_output=True, text=True, check=True).stdout
    return complaints, set(protocols.split())


def test_tshark_reads_our_rtp_rtcp_and_telephone_events(gateway):
    client = gateway.client()
    peer = rtp_peer()
    peer.channel(client, 1, "alaw")
    client.set_channel_info(1, id=1, key=1, mode=3,
                            format={"name": "rfc2833", "payload_type": 101})
    client.enable(1, 1)
    phone_says(gateway, tone(PHONE_TONE, 3.0))
    received = []
    for _, _, packet in peer.hear(8, 0.5):
        received.append((peer.local[1], peer.rtp.getsockname()[1], packet))
    client.send_dtmf(1, 101, "4")
    for _, _, packet in peer.hear(101, 2, count=8):
        received.append((peer.local[1], peer.rtp.getsockname()[1], packet))
    # The first report comes within three seconds of the start.
    reports = []
    peer.rtcp.settimeout(4)
    while len(reports) < 1:
        reports.append(peer.rtcp.recv(2048))
    for report in reports:
        received.append((peer.local_rtcp[1], peer.rtcp.getsockname()[1], report))
    path = gateway.root / "ours.pcap"
    write_pcap(path, received)
    complaints, protocols = tshark_complaints(path, peer.rtp.getsockname()[1],
                                              peer.rtcp.getsockname()[1])
    assert complaints == []
    assert {"rtp", "rtpevent", "rtcp"} <= {p for s in protocols for p in s.split(":")}, protocols
    client.close_channel(1)


# ---------------------------------------------------------------------------------------------
# 4. A conference of two sessions on one line.

def speak_together(gw, peers_and_tones, seconds=1.5):
    """Everyone speaks at once: the telephone its tone, each peer its own. Returns what the
    telephone heard and what each peer received."""
    for peer, _ in peers_and_tones:
        peer.drain()
    phone_says(gw, tone(PHONE_TONE, seconds + 0.5))
    received = {}

    def listen(peer):
        received[peer] = peer.hear(8, seconds)

    threads = [threading.Thread(target=peer.say, args=("alaw", tone(freq, seconds)))
               for peer, freq in peers_and_tones]
    threads += [threading.Thread(target=listen, args=(peer,)) for peer, _ in peers_and_tones]
    heard = phone_hears(gw, "conference", lambda: ([t.start() for t in threads],
                                                   [t.join() for t in threads]))
    return heard, {peer: decode("alaw", [p for _, p, _ in got]) for peer, got in received.items()}


@pytest.mark.parametrize("closing", [0, 1])
def test_a_conference_of_two_sessions_mixes_every_party(gateway, closing):
    legs = []
    for k, freq in enumerate((PEER_TONE, OTHER_TONE)):
        client = gateway.client()
        peer = rtp_peer()
        peer.ssrc += k
        peer.channel(client, 1, "alaw", key=1)
        client.enable(1, 2)
        legs.append((client, peer, freq))

    heard, got = speak_together(gateway, [(peer, freq) for _, peer, freq in legs])
    assert_hears(heard, PEER_TONE, [OTHER_TONE])
    (_, first, _), (_, second, _) = legs
    assert_hears(got[first], PHONE_TONE, [OTHER_TONE])
    assert_hears(got[second], PHONE_TONE, [PEER_TONE])

    client, _, _ = legs[closing]
    client.close_channel(1)
    client.close()
    _, peer, freq = legs[1 - closing]
    heard, got = speak_together(gateway, [(peer, freq)])
    assert_hears(heard, freq)
    assert_hears(got[peer], PHONE_TONE)
    left = legs[closing][2]
    assert power_at(loudest(heard), left) < 0.05  # the closed leg is gone from the mix
    legs[1 - closing][0].close_channel(1)


# ---------------------------------------------------------------------------------------------
# 5. Malformed input is dropped and the call goes on.

def malformed_rtp(ssrc):
    def header(first=0x80, pt=8, seq=7):
        return struct.pack("!BBHII", first, pt, seq, 1234, ssrc)
    noise = bytes(range(0x20, 0xC0))
    return [
        header()[:5],                                         # shorter than a header
        header(first=0x40) + noise,                           # version 1
        header(first=0x8F) + noise[:20],                      # CSRC list past the end
        header(first=0x90) + b"\xbe\xde\xff\xff" + noise[:40],  # extension past the end
        header(first=0xA0) + noise[:19] + b"\xff",            # padding past the payload
        header(first=0xA0) + noise[:19] + b"\x00",            # padding of nothing
        header(pt=34) + noise,                                # a payload type of no one
    ]


def malformed_rtcp(ssrc):
    return [
        b"\x80",                                                      # one byte
        struct.pack("!BBHI", 0x00, 200, 6, ssrc) + bytes(24),         # version 0
        struct.pack("!BBHI", 0x80, 200, 100, ssrc) + bytes(20),       # length past the end
        struct.pack("!BBHI", 0x9F, 201, 1, ssrc),                     # 31 blocks in none
        struct.pack("!BBHI", 0x81, 202, 2, ssrc) + b"\x01\xff\x41\x00",  # SDES item too long
        struct.pack("!BBHI", 0x80, 201, 1, ssrc) + struct.pack("!BBHI", 0x80, 200, 0, 0),
    ]


def test_malformed_packets_and_requests_leave_the_call_running(gateway):
    client = gateway.client()
    peer = rtp_peer()
    peer.channel(client, 1, "alaw")
    client.enable(1, 1)

    def garbage():
        for _ in range(5):
            for packet in malformed_rtp(peer.ssrc):
                peer.rtp.sendto(packet, peer.local)
            for packet in malformed_rtcp(peer.ssrc):
                peer.rtcp.sendto(packet, peer.local_rtcp)
            time.sleep(0.2)

    spoiler = threading.Thread(target=garbage)
    heard = phone_hears(gateway, "garbage", lambda: (spoiler.start(),
                                                     peer.say("alaw", tone(PEER_TONE, 1.5)),
                                                     spoiler.join()))
    assert_hears(heard, PEER_TONE)

    for body, text in ((bytes([2]), "unknown request"),
                       (bytes([3, 1, 0]), "invalid request"),
                       (bytes([7, 1, 0]), "invalid request"),
                       (bytes([13, 6]) + struct.pack("<IH", 1, 40) + b"\x65" b"5", "invalid request"),
                       (bytes([15, 40, ord("c")]), "invalid request"),
                       (bytes([15, 1, ord("c"), 9, ord("x")]), "invalid request"),
                       (bytes([11, 0, 9, 0]), "invalid request"),
                       (bytes([9, 9, 0, 0, 0]), "invalid channel id")):
        with pytest.raises(VoxdError, match=text):
            client.call(body)

    # A second session cannot take the running line: the enable must say so.
    other = gateway.client()
    other_peer = rtp_peer()
    other_peer.channel(other, 2, "alaw")
    with pytest.raises(VoxdError, match="operation failed"):
        other.enable(2, 1)
    other.close_channel(2)
    other.close()

    # Still a call, both ways.
    heard = phone_hears(gateway, "after", lambda: peer.say("alaw", tone(PEER_TONE, 1.0)))
    assert_hears(heard, PEER_TONE)
    peer.drain()
    phone_says(gateway, tone(PHONE_TONE, 1.0))
    assert_hears(decode("alaw", [p for _, p, _ in peer.hear(8, 1.3)]), PHONE_TONE)
    client.close_channel(1)


def test_a_channel_that_only_plays_is_heard(gateway):
    client = gateway.client()
    peer = rtp_peer()
    peer.channel(client, 1, "alaw", mode=2)
    client.enable(1, 1)
    heard = phone_hears(gateway, "play-only", lambda: peer.say("alaw", tone(PEER_TONE, 1.0)))
    assert_hears(heard, PEER_TONE)
    client.close_channel(1)
