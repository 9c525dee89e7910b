"""The local three-way conference on the board: the telephone talks to two parties at once,
mixed by the DSP. Each party speaks its own pitch: the telephone 1000 Hz, baresip 1300 Hz and a
party whose SIP is SIPp's and whose voice is a small RTP peer of the test (700 Hz), which also
records what it hears. Either call may leave; the other stays, with sound both ways."""
import array
import math
import socket
import threading
import time

import pytest

from baresip_peer import baresip
from call_helpers import (BLOCK, RATE, SCENARIOS, dial, port_texts, registered_gateway,
                          send_port_text, tone_power, ulaw_to_linear, write_tone)

PHONE_HZ, BOB_HZ, CAROL_HZ = 1000, 1300, 700


def ulaw_encode(sample):
    sign = 0x80 if sample < 0 else 0
    magnitude = min(-sample if sample < 0 else sample, 32635) + 0x84
    exponent = max(0, magnitude.bit_length() - 8)
    mantissa = (magnitude >> (exponent + 3)) & 0x0F
    return ~(sign | (exponent << 4) | mantissa) & 0xFF


def shares(samples, hz):
    """The share of loud 20 ms blocks in which that pitch carries at least a fifth of the sound:
    in a mix of two voices each carries about half."""
    loud = found = 0
    for start in range(0, len(samples) - BLOCK + 1, BLOCK):
        block = samples[start:start + BLOCK]
        energy = sum(x * x for x in block)
        if energy < BLOCK * 200 ** 2:
            continue
        loud += 1
        if tone_power(block, hz) > 0.2 * energy:
            found += 1
    return found / max(1, len(samples) // BLOCK)


class rtp_party:
    """Speaks a sine as PCMU to whoever sends it RTP, and keeps what it hears as samples."""

    def __init__(self, hz):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.005)
        self.port = self.sock.getsockname()[1]
        self.hz = hz
        self.heard = array.array("h")
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        peer, seq, stamp, n = None, 0, 0, 0
        due = time.monotonic()
        while self.running:
            try:
                data, source = self.sock.recvfrom(2048)
                if len(data) > 12 and data[0] >> 6 == 2 and data[1] & 0x7F == 0:
                    start = 12 + 4 * (data[0] & 0x0F)
                    with self.lock:
                        self.heard.extend(ulaw_to_linear(b) for b in data[start:])
                    peer = source
            except socket.timeout:
                pass
            if peer is None or time.monotonic() < due:
                continue
            due += BLOCK / RATE
            step = 2 * math.pi * self.hz / RATE
            payload = bytes(ulaw_encode(int(8000 * math.sin(step * (n + k)))) for k in range(BLOCK))
            n += BLOCK
            header = bytes([0x80, 0, seq >> 8 & 0xFF, seq & 0xFF]) + stamp.to_bytes(4, "big") + \
                b"\x00\x00\x12\x34"
            self.sock.sendto(header + payload, peer)
            seq, stamp = (seq + 1) & 0xFFFF, (stamp + BLOCK) & 0xFFFFFFFF

    def listen(self, seconds):
        with self.lock:
            mark = len(self.heard)
        time.sleep(seconds)
        with self.lock:
            return self.heard[mark:]

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def phone_listens(gateway, root, seconds):
    heard = root / "heard.raw"
    gateway.board.command(f"phone record {heard}")
    time.sleep(seconds)
    gateway.board.command("phone record")
    samples = array.array("h")
    data = heard.read_bytes()
    samples.frombytes(data[: len(data) // 2 * 2])
    return samples


def hear_each_other(gateway, root, carol, *, phone_hears, carol_hears, seconds=1.5):
    """The telephone and carol listen at once; each must hear every pitch named for it."""
    got = {}
    listener = threading.Thread(target=lambda: got.update(carol=carol.listen(seconds)))
    listener.start()
    phone = phone_listens(gateway, root, seconds)
    listener.join()
    for hz in phone_hears:
        share = shares(phone, hz)
        assert share > 0.5, f"the telephone hears {hz} Hz in {share:.2f}"
    for hz in carol_hears:
        share = shares(got["carol"], hz)
        assert share > 0.5, f"carol hears {hz} Hz in {share:.2f}"


def callstates_with_carol(gateway):
    return gateway.programs["portd"].output().count("fxs 0: callstate 600,,")


@pytest.mark.parametrize("leaving", ["held", "active"])
def test_three_way_conference_mixes_every_party_and_survives_either_leaving(
        leaving, call_proxies, call_gateways, sipp_run, root, tmp_path):
    carol = rtp_party(CAROL_HZ)
    bob = baresip(tmp_path / "bob", "601", BOB_HZ)
    try:
        # carol is held when bob is the active call that leaves, and the other way round.
        role = "held" if leaving == "active" else "active"
        carol_sip = sipp_run(SCENARIOS / f"conference_party_{role}.xml", "-m", "1",
                             "-key", "rtp_port", str(carol.port))
        proxy, gateway = registered_gateway(
            call_proxies, call_gateways,
            numbers={"600": carol_sip.address, "601": bob.address})
        texts = port_texts(gateway)
        voice = root / "voice.raw"
        write_tone(voice, seconds=60)  # the test tone of the calls' tests, 1000 Hz
        # bob is the one that leaves: he is called first (and held) or second (and active).
        first, second = ("601", "600") if leaving == "held" else ("600", "601")
        dial(gateway, first)
        texts.wait("CONNECTED")
        gateway.board.command("phone flash")
        texts.wait("dl")
        time.sleep(0.5)  # the hold's re-INVITE is answered
        gateway.board.command(f"phone keys {second}#")
        texts.wait("CONNECTED")
        send_port_text(root, ":conf")
        texts.wait("CONF(" + ("601,600)" if leaving == "active" else "600,601)"))
        time.sleep(0.5)  # the resume into the conference is answered
        gateway.board.command(f"phone say {voice}")
        hear_each_other(gateway, root, carol, phone_hears=(CAROL_HZ, BOB_HZ),
                        carol_hears=(PHONE_HZ, BOB_HZ))

        before = callstates_with_carol(gateway)
        bob.command("/hangup")
        # The conference is a call with carol again.
        deadline = time.monotonic() + 10
        while callstates_with_carol(gateway) == before:
            assert time.monotonic() < deadline, "no new call state with carol"
            time.sleep(0.05)
        hear_each_other(gateway, root, carol, phone_hears=(CAROL_HZ,), carol_hears=(PHONE_HZ,))
        gateway.board.command("phone hangup")
        status, out = carol_sip.finish()
        assert status == 0, out
    finally:
        bob.stop()
        carol.stop()
