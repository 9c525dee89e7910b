"""voxd on its file device, judged as a peer and an ear would: what the far end's RTP becomes in
the output file, what the reports say of it, what broken input does to a running call, and how
often the program wakes."""
import math
import os
import signal
import struct
import subprocess
import time

import pytest

from voxd_client import VoxdClient, VoxdError, rtp_packet
from voxd_helpers import next_rtp, samples, udp_pair, wait_for_path

ULAW, GSM, ALAW = 0, 3, 8
SSRC = 0x5eed0001
PACKET_SAMPLES = 160  # 20 ms
PACKET_TIME = PACKET_SAMPLES / 8000
OUTPUT = "out0.pcm"


def sox(data, source, target):
    """Converts raw 8 kHz mono audio: 'al' A-law, 'ul' mu-law, 'gsm', 'sw' signed 16-bit LE."""
    kinds = {"al": ["-t", "al"], "ul": ["-t", "ul"], "gsm": ["-t", "gsm"],
             "sw": ["-t", "raw", "-e", "signed", "-b", "16", "-L"]}
    result = subprocess.run(["sox", *kinds[source], "-r", "8000", "-c", "1", "-",
                             *kinds[target], "-"], input=data, capture_output=True, check=True)
    return result.stdout


def runs(values):
    """The output as [value, length] runs of equal samples."""
    out = []
    for v in values:
        if out and out[-1][0] == v:
            out[-1][1] += 1
        else:
            out.append([v, 1])
    return out


def tone(freq, count, level=8000):
    return struct.pack(f"<{count}h", *(int(level * math.sin(2 * math.pi * freq * n / 8000))
                                       for n in range(count)))


def power_at(values, freq):
    """Goertzel: the signal's power at one frequency."""
    coeff = 2 * math.cos(2 * math.pi * freq / 8000)
    s1 = s2 = 0.0
    for v in values:
        s1, s2 = v + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def proc_figures(pid):
    """Voluntary context switches (sleeps) over every thread, and CPU ticks used."""
    switches = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as status:
            for line in status:
                if line.startswith("voluntary_ctxt_switches:"):
                    switches += int(line.split()[1])
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return switches, int(fields[11]) + int(fields[12])


class far_end:
    """The far party of one channel: its RTP and RTCP sockets on loopback."""

    def __init__(self):
        self.rtp, self.rtcp = udp_pair()
        self.rtcp.settimeout(5)
        self.local = None

    def endpoints(self):
        return {"remote_rtp": self.rtp.getsockname(), "remote_rtcp": self.rtcp.getsockname()}

    def send(self, data):
        self.rtp.sendto(data, self.local)

    def send_rtcp(self, data):
        self.rtcp.sendto(data, (self.local[0], self.local[1] + 1))

    def paced(self, schedule):
        """Sends each slot's packets at 20 ms intervals from now, on absolute deadlines."""
        begin = time.monotonic()
        for slot, packets in enumerate(schedule):
            delay = begin + slot * PACKET_TIME - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            for packet in packets:
                self.send(packet)

    def next_rtp(self, payload_type):
        return next_rtp(self.rtp, payload_type)

    def close(self):
        self.rtp.close()
        self.rtcp.close()


class gateway:
    def __init__(self, proc, address, root):
        self.proc, self.address, self.root = proc, address, root
        self.client = VoxdClient(address)
        self.formats = {f["name"]: f for f in self.client.get_info()["devices"][0]["formats"]}

    def open(self, peer, name, channel_id=1, mode=3):
        channel = self.client.open_channel(id=channel_id, key=channel_id, mode=mode,
                                           format=self.formats[name], **peer.endpoints())
        peer.local = tuple(channel["local_rtp"])
        self.client.enable(channel_id, mode)
        return channel

    def output(self):
        path = self.root / OUTPUT
        return path.read_bytes() if path.exists() else b""

    def wait_output(self, predicate, limit=10.0):
        deadline = time.monotonic() + limit
        while True:
            data = self.output()
            if predicate(data) or time.monotonic() > deadline:
                return data
            time.sleep(0.05)

    def alive(self):
        assert self.proc.proc.poll() is None, "\n".join(self.proc.lines)


@pytest.fixture
def voxd(build, root, start):
    (root / "in.pcm").write_bytes(tone(1000, 8000))
    args = [build / "bin" / "voxd", "--audio", "file", "-l", root / "tmp" / "vx%d",
            "--rtp-report-interval", "1"]
    p = start(args, AUFILE=str(root / "in.pcm"), AUFILEPAT0=str(root / "out%d.pcm"))
    address = root / "tmp" / "vx0"
    wait_for_path(address, p.proc)
    g = gateway(p, address, root)
    yield g
    g.client.close()
    p.proc.send_signal(signal.SIGQUIT)
    p.finish(0)


def numbered_codes(count):
    """A-law codes whose decoded values differ and are far from silence, with those values:
    a packet filled with code k is heard as a run of one known value."""
    codes = bytes(range(256))
    decoded = samples(sox(codes, "al", "sw"))
    chosen = sorted({v: c for c, v in zip(codes, decoded) if abs(v) >= 100}.items())
    picked = chosen[:count]
    assert len(picked) == count
    return [c for _, c in picked], [v for v, _ in picked]


def heard_tokens(values, known):
    """The output between its first and last voice as a list of packet numbers and 'gap's (one
    per 20 ms of silence); anything else fails."""
    tokens = []
    trimmed = runs(values)
    while trimmed and trimmed[0][0] == 0:
        trimmed.pop(0)
    while trimmed and trimmed[-1][0] == 0:
        trimmed.pop()
    for value, length in trimmed:
        if value == 0:
            assert length % PACKET_SAMPLES == 0, ("silence of", length)
            tokens += ["gap"] * (length // PACKET_SAMPLES)
        else:
            assert value in known, ("unknown sample", value)
            assert length == PACKET_SAMPLES, ("packet", known[value], "heard for", length)
            tokens.append(known[value])
    return tokens


def test_reordered_lost_and_late_packets_play_in_order_without_a_stall(voxd):
    count = 110
    codes, values = numbered_codes(count)
    known = {v: k for k, v in enumerate(values)}
    packet = [rtp_packet(ALAW, 1000 + k, 50000 + k * PACKET_SAMPLES, SSRC,
                         bytes([codes[k]]) * PACKET_SAMPLES) for k in range(count)]
    lost = {25, 60, 61}
    late = {80: 96, 95: 109}  # sent 16 and 14 packets (over 280 ms) after their time
    schedule = [[] for _ in range(count)]
    for k in range(count):
        if k not in lost and k not in late:
            schedule[k].append(packet[k])
    for k, slot in late.items():
        schedule[slot].append(packet[k])
    # Reordered within the buffer's reach: 11 before 10, and 42 before 40 and 41.
    schedule[10], schedule[11] = [packet[11]], [packet[10]]
    schedule[40], schedule[41], schedule[42] = [packet[42]], [packet[40]], [packet[41]]

    peer = far_end()
    voxd.open(peer, "alaw")
    start_size = len(voxd.output())
    started = time.monotonic()
    peer.paced(schedule)
    # Playout goes on at the audio rate while the stream plays and after it ends.
    time.sleep(0.5)
    grown = len(voxd.output()) - start_size
    elapsed = time.monotonic() - started
    assert abs(grown - elapsed * 16000) < 0.1 * elapsed * 16000, (grown, elapsed)

    heard = heard_tokens(samples(voxd.output()), known)
    # The first packet of a new source is never played; the rest in order, with a packet's
    # time of comfort noise for each one lost or too late.
    expected = ["gap" if k in lost or k in late else k for k in range(1, count)]
    assert heard == expected
    voxd.alive()
    peer.close()


@pytest.mark.parametrize("name", ["alaw", "ulaw", "gsm"])
def test_each_codec_is_heard_in_the_output(voxd, name):
    said = tone(440, 8000 * 2)
    if name == "gsm":
        coded = sox(said, "sw", "gsm")
        frame, payload_type, per_packet = 33, GSM, PACKET_SAMPLES
    else:
        coded = sox(said, "sw", "al" if name == "alaw" else "ul")
        frame, payload_type, per_packet = PACKET_SAMPLES, ALAW if name == "alaw" else ULAW, 160
    packets = [rtp_packet(payload_type, k, k * per_packet, SSRC, coded[k * frame:(k + 1) * frame])
               for k in range(len(coded) // frame)]
    peer = far_end()
    voxd.open(peer, name)
    peer.paced([[p] for p in packets])
    played = samples(voxd.wait_output(lambda d: len(d) > 2 * 8000 * 2))
    first = next(i for i, v in enumerate(played) if v != 0)
    last = max(i for i, v in enumerate(played) if v != 0)
    voice = played[first:last + 1]
    assert len(voice) > 12000, len(voice)
    if name == "gsm":
        # A lossy codec: judged by its tone, not by its samples.
        assert power_at(voice, 440) > 100 * power_at(voice, 1000)
    else:
        # G.711 is exact: what is heard is what sox decodes of the payload, in order.
        decoded = samples(sox(coded, "al" if name == "alaw" else "ul", "sw"))
        assert voice.tobytes() in decoded.tobytes()
    # And the device's recording goes out, decodable, in the same format.
    header, payload = peer.next_rtp(payload_type)
    assert header["version"] == 2 and header["ssrc"] != SSRC
    back = samples(sox(payload, "gsm" if name == "gsm" else ("al" if name == "alaw" else "ul"),
                       "sw"))
    assert max(abs(v) for v in back) > 1000
    peer.close()


def parse_rtcp(data):
    """The packets of an RTCP compound: (type, ssrc, body after the SSRC)."""
    out, at = [], 0
    while at + 8 <= len(data):
        first, kind, words = struct.unpack_from("!BBH", data, at)
        assert first >> 6 == 2
        length = (words + 1) * 4
        assert at + length <= len(data)
        (ssrc,) = struct.unpack_from("!I", data, at + 4)
        out.append((kind, first & 31, ssrc, data[at + 8:at + length]))
        at += length
    assert at == len(data)
    return out


def report_blocks(peer, last_seq):
    """voxd's sender reports with a block about the far end, up to one that has heard last_seq
    and the one after it."""
    found = []
    while len(found) < 2 or found[-2]["highest"] != last_seq:
        for kind, count, ssrc, body in parse_rtcp(peer.rtcp.recv(2048)):
            if kind == 200 and count == 1:
                source, fraction, lost_hi, lost_lo, highest, jitter, lsr, dlsr = struct.unpack(
                    "!IBBHIIII", body[20:44])
                found.append({"source": source, "fraction": fraction,
                              "lost": lost_hi << 16 | lost_lo, "highest": highest,
                              "jitter": jitter, "lsr": lsr, "dlsr": dlsr, "sender": ssrc})
    return found


def test_rtcp_reports_count_what_was_lost(voxd):
    first_seq = 65500  # the stream wraps its sequence numbers
    count = 200  # 4 s
    lost = {first_seq + k for k in range(count) if k % 10 == 5}
    schedule = []
    for k in range(count):
        seq = first_seq + k
        packet = rtp_packet(ALAW, seq & 0xffff, k * PACKET_SAMPLES, SSRC, b"\xd5" * 160)
        schedule.append([] if seq in lost else [packet])
    peer = far_end()
    voxd.open(peer, "alaw")
    peer.paced(schedule)
    # A sender report of ours: its timestamp must come back as LSR.
    ntp_middle = 0x12345678
    sr = struct.pack("!BBHIIIIII", 0x80, 200, 6, SSRC, ntp_middle >> 16, (ntp_middle & 0xffff) << 16,
                     0, count, count * 160)
    peer.send_rtcp(sr)
    blocks = report_blocks(peer, first_seq + count - 1)
    assert len(blocks) >= 4
    base = first_seq + 1  # the first packet only proves the source
    previous = None
    for block in blocks:
        assert block["source"] == SSRC
        highest = block["highest"]
        assert base <= highest <= first_seq + count - 1
        assert block["lost"] == sum(1 for s in lost if base <= s <= highest), block
        # Paced on loopback: well under 10 ms of jitter (in 1/8 ms).
        assert block["jitter"] < 80, block
        if previous is not None:
            expected = highest - previous["highest"]
            lost_now = block["lost"] - previous["lost"]
            fraction = (lost_now << 8) // expected if expected and lost_now > 0 else 0
            assert block["fraction"] == fraction, (previous, block)
        previous = block
    assert any(b["fraction"] > 0 for b in blocks), blocks  # a report inside the stream
    assert blocks[-1]["highest"] == first_seq + count - 1  # extended: one wrap counted
    assert blocks[-1]["lost"] == len(lost)
    assert blocks[-1]["fraction"] == 0  # nothing more expected, nothing more lost
    assert blocks[-1]["lsr"] == ntp_middle and 0 < blocks[-1]["dlsr"] < 3 * 65536, blocks[-1]
    peer.close()


def test_malformed_input_is_dropped_and_the_call_goes_on(voxd):
    codes, values = numbered_codes(40)
    known = {v: k for k, v in enumerate(values)}

    def voice(k, payload_type=ALAW):
        return rtp_packet(payload_type, 7000 + k, k * PACKET_SAMPLES, SSRC,
                          bytes([codes[k]]) * PACKET_SAMPLES)

    good = voice(30)
    broken_rtp = [
        good[:8],  # shorter than a header
        bytes([0x40]) + good[1:],  # version 1
        bytes([0x8f]) + good[1:12] + b"\0" * 20,  # 15 CSRCs in 32 bytes
        bytes([0x90]) + good[1:12] + struct.pack("!HH", 0xbede, 0xffff) + b"\0" * 8,  # extension
        bytes([0xa0]) + good[1:-1] + bytes([250]),  # padding longer than the payload
        bytes([0xa0]) + good[1:-1] + bytes([0]),  # padding of no bytes
    ]
    broken_rtcp = [
        b"\x80\xc8\x00",  # shorter than a header
        struct.pack("!BBHI", 0x80, 200, 40, SSRC) + b"\0" * 20,  # longer than the datagram
        struct.pack("!BBHI", 0x00, 200, 6, SSRC) + b"\0" * 20,  # version 0
        struct.pack("!BBHI", 0x80, 201, 1, SSRC) + struct.pack("!BBHI", 0x80, 200, 9, SSRC),
    ]
    schedule = []
    for k in range(40):
        slot = [voice(k)]
        if k == 12:
            slot = broken_rtp + [voice(k)]
        if k == 15:
            slot = [voice(k, payload_type=99)]  # a foreign payload type: heard as silence
        schedule.append(slot)

    peer = far_end()
    voxd.open(peer, "alaw")
    for data in broken_rtcp:
        peer.send_rtcp(data)
    for body, text in ((bytes([3, 1, 0, 0]), "invalid request"),
                       (bytes([5, 1, 0, 0, 0, 9]), "invalid request"),
                       (bytes([13, 6]) + struct.pack("<IH", 1, 40) + b"\x65", "invalid request"),
                       (bytes([15, 3, ord("a")]), "invalid request")):
        with pytest.raises(VoxdError, match=text):
            voxd.client.call(body)
    peer.paced(schedule)
    time.sleep(0.3)
    heard = heard_tokens(samples(voxd.output()), known)
    assert heard == [k if k != 15 else "gap" for k in range(1, 40)]
    # Both directions still run, and the control connection still answers.
    peer.next_rtp(ALAW)
    assert voxd.client.get_info()["name"] == "simple voxd"
    voxd.alive()
    peer.close()


def test_voxd_sleeps_when_idle_and_wakes_at_the_packet_rate_in_a_call(voxd):
    pid = voxd.proc.proc.pid
    time.sleep(0.3)
    switches, ticks = proc_figures(pid)
    time.sleep(2)
    idle_switches, idle_ticks = (a - b for a, b in zip(proc_figures(pid), (switches, ticks)))
    assert idle_switches <= 4, idle_switches  # blocked in poll: no wake-up without a cause
    assert idle_ticks <= 5, idle_ticks  # and no CPU spent

    peer = far_end()
    voxd.open(peer, "alaw")
    silence = b"\xd5" * 160
    schedule = [[rtp_packet(ALAW, k, k * 160, SSRC, silence)] for k in range(150)]  # 3 s
    time.sleep(0.3)
    switches, _ = proc_figures(pid)
    began = time.monotonic()
    peer.paced(schedule[:100])
    calls = proc_figures(pid)[0] - switches
    rate = calls / (time.monotonic() - began)
    # A frame to record, a frame to play and a packet to take each 20 ms: at most 150 wake-ups
    # a second, and at least the packet rate.
    assert 45 <= rate <= 160, rate
    peer.close()
