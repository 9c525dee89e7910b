"""A call's voice comes from its peer only: voxd on its file device, with the peer and a stranger
on two loopback addresses. What the stranger sends to the call's ports is neither played nor
followed, a new address from signalling moves the call to it, and the log counts what was
dropped."""
import re
import signal
import socket
import struct
import time

import pytest

from test_voxd_file import ALAW, PACKET_SAMPLES, far_end, gateway, heard_tokens, numbered_codes, tone
from voxd_client import rtp_packet
from voxd_helpers import next_rtp, samples, wait_for_path

PEER_HOST, STRANGER_HOST, MOVED_HOST = "127.0.0.1", "127.0.0.2", "127.0.0.3"
NAT_PRIVATE_HOST = "127.0.0.5"
DROPPED = re.compile(r"ignored (\d+) RTP and (\d+) RTCP packets not from the call's peer")


class party(far_end):
    """RTP and RTCP sockets on one loopback address; its voice leaves from a third one, as many
    peers send from another port than they announced."""

    def __init__(self, host):
        self.rtp, self.rtcp, self.sender = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                                            for _ in range(3))
        for s in (self.rtp, self.rtcp, self.sender):
            s.bind((host, 0))
            s.settimeout(5)
        self.local = None

    def nothing_waiting(self, sock):
        sock.setblocking(False)
        try:
            sock.recv(2048)
            return False
        except BlockingIOError:
            return True
        finally:
            sock.settimeout(5)

    def close(self):
        super().close()
        self.sender.close()


class stream:
    """Numbered A-law packets of one source, each heard as a run of one known value."""

    def __init__(self, codes, first_token, ssrc):
        self.codes, self.first_token, self.ssrc = codes, first_token, ssrc

    def packet(self, k):
        return rtp_packet(ALAW, 3000 + k, k * PACKET_SAMPLES, self.ssrc,
                          bytes([self.codes[self.first_token + k]]) * PACKET_SAMPLES)


@pytest.fixture
def voxd_with(build, root, start):
    """Starts voxd on the file device with extra options; stop() ends it and gives its log."""
    made = []

    def run(*options):
        (root / "in.pcm").write_bytes(tone(1000, 8000))
        p = start([build / "bin" / "voxd", "--audio", "file", "-l", root / "tmp" / "vx%d",
                   "--rtp-report-interval", "1", *options],
                  AUFILE=str(root / "in.pcm"), AUFILEPAT0=str(root / "out%d.pcm"))
        wait_for_path(root / "tmp" / "vx0", p.proc)
        made.append(gateway(p, root / "tmp" / "vx0", root))
        return made[-1]

    yield run
    for g in made:
        if g.proc.proc.poll() is None:
            stop(g)


def stop(g):
    """Closes the call (which tells the last count), ends voxd and returns its output."""
    g.client.close_channel(1)
    g.client.close()
    g.proc.proc.send_signal(signal.SIGQUIT)
    return g.proc.finish(0)


def dropped(lines):
    """RTP and RTCP packets that the log says were dropped, and in how many lines."""
    found = [tuple(int(n) for n in m.groups()) for m in map(DROPPED.search, lines) if m]
    return sum(f[0] for f in found), sum(f[1] for f in found), len(found)


def paced(schedule):
    """Sends each slot's (party, packet) pairs 20 ms apart, each from the party's sender."""
    begin = time.monotonic()
    for slot, sends in enumerate(schedule):
        time.sleep(max(0.0, begin + slot * PACKET_SAMPLES / 8000 - time.monotonic()))
        for who, packet in sends:
            who.sender.sendto(packet, who.local)
    time.sleep(0.3)


def voice(heard):
    return [t for t in heard if t != "gap"]


SYMMETRIC = {"plain": [], "symmetric": ["--symmetric-rtp", "1"]}
EMPTY_RR = struct.pack("!BBHI", 0x80, 201, 1, 0)


@pytest.mark.parametrize("mode", [*SYMMETRIC, "behind-nat"])
def test_a_strangers_packets_are_neither_played_nor_followed(voxd_with, mode):
    g = voxd_with(*SYMMETRIC.get(mode, SYMMETRIC["symmetric"]))
    codes, values = numbered_codes(110)
    known = {v: k for k, v in enumerate(values)}
    peer, stranger = party(PEER_HOST), party(STRANGER_HOST)
    if mode == "behind-nat":
        # The peer announces its private address (where nobody listens here) and sends from
        # its NAT's: with symmetric RTP its first packet is the peer.
        peer.endpoints = lambda: {"remote_rtp": (NAT_PRIVATE_HOST, 4000),
                                  "remote_rtcp": (NAT_PRIVATE_HOST, 4001)}
    ours, theirs = stream(codes, 0, 0x5eed0001), stream(codes, 60, 0xbad00bad)
    g.open(peer, "alaw")
    stranger.local = peer.local

    # The stranger's report would move our reports to it; its voice, sent beside the peer's,
    # would be played and restart the source at every packet.
    stranger_rtcp = 3
    for _ in range(stranger_rtcp):
        stranger.send_rtcp(EMPTY_RR)
    schedule = [[(peer, ours.packet(k))] + ([(stranger, theirs.packet(k))] if 3 <= k < 43 else [])
                for k in range(60)]
    stranger_rtp = sum(len(slot) - 1 for slot in schedule)
    paced(schedule)

    heard = heard_tokens(samples(g.output()), known)
    assert voice(heard) == list(range(1, 60)), heard
    # Our voice goes to the peer (where it sends from, with symmetric RTP) and our reports too,
    # none to the stranger.
    next_rtp(peer.rtp if mode == "plain" else peer.sender, ALAW)
    if mode == "behind-nat":
        peer.send_rtcp(EMPTY_RR)  # from the peer's host: our reports follow it
    peer.rtcp.recv(2048)
    assert stranger.nothing_waiting(stranger.rtp)
    assert stranger.nothing_waiting(stranger.rtcp)

    rtp, rtcp, lines = dropped(stop(g))
    assert (rtp, rtcp) == (stranger_rtp, stranger_rtcp)
    assert 1 <= lines <= 3  # a count, not a line per packet
    peer.close()
    stranger.close()


@pytest.mark.parametrize("mode", list(SYMMETRIC))
def test_a_new_address_from_signalling_moves_the_call_to_it(voxd_with, mode):
    g = voxd_with(*SYMMETRIC[mode])
    codes, values = numbered_codes(70)
    known = {v: k for k, v in enumerate(values)}
    first, moved = party(PEER_HOST), party(MOVED_HOST)
    old, new = stream(codes, 0, 0x0001d001), stream(codes, 40, 0x0002d002)
    g.open(first, "alaw")
    paced([[(first, old.packet(k))] for k in range(10)])

    # A re-INVITE names the new address.
    g.client.set_channel_info(1, remote_rtp=moved.rtp.getsockname(),
                              remote_rtcp=moved.rtcp.getsockname())
    moved.local = first.local
    # The new peer's packet goes first in each slot: with symmetric RTP it is the one latched.
    schedule = [[(moved, new.packet(k)), (first, old.packet(10 + k))] for k in range(30)]
    paced(schedule)

    heard = voice(heard_tokens(samples(g.output()), known))
    assert heard == list(range(1, 10)) + list(range(41, 70)), heard
    # Symmetric RTP answers where the new peer's packets come from; else to where it said.
    answered = moved.sender if mode == "symmetric" else moved.rtp
    header, _ = next_rtp(answered, ALAW)
    assert header["version"] == 2

    rtp, _, _ = dropped(stop(g))
    assert rtp == len(schedule)
    first.close()
    moved.close()
