"""The cipher family end to end: two whole gateways register with each other and call, once for
each signalling cipher option, and the telephones hear each other and each other's keys while
the datagrams on the wire carry no clear SIP (nor, where the option scrambles voice, clear RTP).
Loopback is captured with tshark. The AVS media cipher, which the agent never asks for, is shown
through voxd's control protocol."""
import os
import pathlib
import re
import signal
import socket
import struct
import subprocess
import time

import pytest

from call_helpers import ON_HOOK, tone_blocks, write_tone
from sipua_fixtures import call_gateway, daemon, free_udp_port, wait_until
from voxd_client import VoxdClient, VoxdError

SECRET = "cipher-pw"
# Both ends are the same account: the VOS2000 receiver finds the sender's password by the
# sender's number, which it must hold itself.
NUMBER = "100"
ECM_PHRASE = "both-ends-know-this"
SIP_START = re.compile(rb"SIP/2\.0|sip:")
CLEAR_RTP_TYPES = (0, 8, 101)
CLEAR_RTP_PAYLOADS = (160, 4)


class peer_gateway(call_gateway):
    """A gateway on a SIP port chosen beforehand, whose agent can be restarted with other
    options while board, voxd and portd keep running."""

    def __init__(self, build, root, port, server):
        self.chosen_port, self.agent_starts = port, 0
        super().__init__(build, root, server, NUMBER, SECRET)

    def start_sipua(self, *cipher_options):
        self.sip_port = self.chosen_port
        ready = self.root / "tmp" / ".zelui_cli0"
        ready.unlink(missing_ok=True)
        self.agent_starts += 1
        self.programs["sipua"] = daemon(
            f"sipua{self.agent_starts}",
            [self.build / "bin" / "sipua", "-s", self.server, "-u", self.number, "-l",
             self.number, "-p", self.password, "--lport", self.sip_port, "--obddtmf", "1",
             # Calls come to the telephone's line, not the GSM line's.
             "--df-line", "1",
             *cipher_options],
            self.env, self.logs)
        wait_until(lambda: ready.exists() or not self.sipua.alive(), what=str(ready))
        assert self.sipua.alive(), self.sipua.output()[-4000:]

    def restart_sipua(self, *cipher_options):
        self.sipua.stop(15, 0)
        self.start_sipua(*cipher_options)

    def udp_ports(self, program):
        """The UDP ports that one of this gateway's programs has bound."""
        pid = self.programs[program].proc.pid
        listing = subprocess.run(["ss", "-uanpH"], capture_output=True, text=True).stdout
        return {int(line.split()[3].rsplit(":", 1)[1]) for line in listing.splitlines()
                if f"pid={pid}," in line}


def store(build, root, **values):
    env = dict(os.environ, GATEWAY_ROOT=str(root))
    for key, value in values.items():
        subprocess.run([str(build / "bin" / "syscfg"), "set", key, value], env=env, check=True,
                       capture_output=True)


@pytest.fixture(scope="module")
def gateways(tmp_path_factory):
    # The shared "build" fixture is per test; the gateways outlive one.
    build = pathlib.Path(os.environ.get("GATEWAY_BUILD", "build/asan")).resolve()
    roots = [tmp_path_factory.mktemp(name) for name in ("a", "b")]
    for root in roots:
        for sub in ("etc", "tmp", "home"):
            (root / sub).mkdir()
        store(build, root, ECM_CRYPT_KEY=ECM_PHRASE)
    port_a, port_b = free_udp_port(), free_udp_port()
    a = peer_gateway(build, roots[0], port_a, f"127.0.0.1:{port_b}")
    try:
        b = peer_gateway(build, roots[1], port_b, f"127.0.0.1:{port_a}")
    except BaseException:
        a.stop()
        raise
    yield a, b
    failures = []
    for gateway in (a, b):
        try:
            gateway.stop()
        except AssertionError as error:
            failures.append(str(error))
    assert not failures, "\n".join(failures)


class capture:
    """tshark on loopback, UDP only; the datagrams as (source port, destination port, payload)."""

    def __init__(self, path):
        self.path = path
        self.proc = subprocess.Popen(["tshark", "-i", "lo", "-f", "udp", "-F", "pcap", "-w",
                                      str(path)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        while True:
            line = self.proc.stderr.readline()
            assert line, "tshark ended before capturing"
            if "Capturing on" in line:
                break

    def stop(self):
        time.sleep(0.2)  # what is in flight
        self.proc.send_signal(signal.SIGINT)
        self.proc.communicate(timeout=10)
        data = self.path.read_bytes()
        linktype = struct.unpack_from("<I", data, 20)[0]
        link_header = {1: 14, 113: 16, 276: 20}[linktype]
        datagrams, at = [], 24
        while at + 16 <= len(data):
            length = struct.unpack_from("<I", data, at + 8)[0]
            frame = data[at + 16:at + 16 + length]
            at += 16 + length
            ip = frame[link_header:]
            if len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_UDP:
                continue
            udp = ip[(ip[0] & 0x0F) * 4:]
            source, destination = struct.unpack_from("!HH", udp)
            datagrams.append((source, destination, udp[8:]))
        return datagrams


def clear_rtp(payload):
    """A plain RTP header before 20 ms of G.711 or a telephone event. The size matters too: a
    scrambled packet may begin with these two bytes by chance."""
    return (len(payload) - 12 in CLEAR_RTP_PAYLOADS and payload[0] == 0x80 and
            payload[1] & 0x7F in CLEAR_RTP_TYPES)


def call(a, b):
    """A dials B once its agent is registered (until then the telephone hears no-service), and
    B answers."""
    deadline = time.monotonic() + 15
    while True:
        a.board.command("phone lift")
        try:
            a.board.wait_event("phone tone dial", seconds=2)
            break
        except AssertionError:
            assert time.monotonic() < deadline, "the agents never registered with each other"
            a.board.command("phone hangup")
            time.sleep(ON_HOOK)
    a.board.command(f"phone keys {NUMBER}#")
    b.board.wait_event("phone ring on", seconds=20)
    b.board.command("phone lift")
    a.board.wait_event("phone polarity reversed")


def call_and_judge(a, b, tmp_path):
    """A calls B; both hear the other's tone and A's key reaches B's telephone; both hang up.
    The voice ports that the call used."""
    call(a, b)
    tones = []
    for speaker, listener in ((a, b), (b, a)):
        tone = tmp_path / f"tone{id(speaker)}.raw"
        heard = tmp_path / f"heard{id(listener)}.raw"
        write_tone(tone, 2.0)
        listener.board.command(f"phone record {heard}")
        speaker.board.command(f"phone say {tone}")
        tones.append((listener, heard))
    time.sleep(2.5)
    for listener, heard in tones:
        listener.board.command("phone record")
        blocks = tone_blocks(heard)
        assert blocks > 2.0 * 50 / 2, f"{blocks} blocks of tone heard"
    a.board.command("phone keys 5")
    b.board.wait_event("phone key 5")
    voice_ports = a.udp_ports("voxd") | b.udp_ports("voxd")
    a.board.command("phone hangup")
    b.board.command("phone hangup")
    time.sleep(ON_HOOK)
    return voice_ports


# Options of both agents, and whether they scramble the signalling and the voice. The first row
# shows that the capture does see clear SIP and RTP when nothing scrambles them.
CIPHERS = {
    "none": ([], False, False),
    "fast": (["--fast-crypt"], True, True),
    "rc4": (["--rc4-crypt", "--rc4-key", "shared-rc4-key"], True, False),
    "et263": (["--et263-crypt"], True, False),
    "vos": (["--vos-crypt"], True, True),
    "avs": (["--avs-crypt"], True, False),
    "n2c": (["--n2c-crypt"], True, True),
    "ecm": (["--ecm-crypt"], True, True),
    "xor": (["--xor-crypt"], True, True),
}


@pytest.mark.parametrize("name", CIPHERS)
def test_a_call_with_each_cipher_carries_speech_and_keys_scrambled(gateways, tmp_path, name):
    a, b = gateways
    options, scrambles_sip, scrambles_voice = CIPHERS[name]
    a.restart_sipua(*options)
    b.restart_sipua(*options)
    wire = capture(tmp_path / "wire.pcap")
    try:
        voice_ports = call_and_judge(a, b, tmp_path)
    finally:
        datagrams = wire.stop()
    sip_ports = {a.sip_port, b.sip_port}
    sip = [p for s, d, p in datagrams if s in sip_ports and d in sip_ports]
    voice = [p for s, d, p in datagrams if s in voice_ports and d in voice_ports]
    assert len(sip) >= 4, f"{len(sip)} SIP datagrams seen"  # INVITE to BYE
    clear_sip = [p for p in sip if SIP_START.search(p[:40])]
    if scrambles_sip:
        assert not clear_sip, f"clear SIP on the wire: {clear_sip[0][:60]}"
    else:
        assert len(clear_sip) >= 4
    assert len(voice) > 100, f"{len(voice)} voice datagrams seen"
    clear = [p for p in voice if clear_rtp(p)]
    if scrambles_voice:
        assert not clear, f"{len(clear)} clear RTP packets of {len(voice)}"
    else:
        assert len(clear) > 100, "the voice should go in the clear with this option"


def test_short_overlong_and_lying_frames_are_refused_and_the_call_goes_on(gateways, tmp_path):
    a, b = gateways
    a.restart_sipua("--vos-crypt")
    b.restart_sipua("--vos-crypt")
    call(a, b)
    bad = [b"", b"\x4b", bytes.fromhex("4b53000000010002 00ff"),  # identifier past its end
           bytes.fromhex("4b53000000010010") + b"\x00\x03" + b"100" + b"x" * 4,  # length lies
           bytes.fromhex("4b5300000001ffff") + b"\x00\x03" + b"100" + b"x" * 2000,
           b"\x00\x05\x11", b"\x00" * 1500]
    voice_ports = b.udp_ports("voxd")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        for frame in bad:
            sender.sendto(frame, ("127.0.0.1", b.sip_port))
            for port in voice_ports:
                sender.sendto(frame, ("127.0.0.1", port))
    tone, heard = tmp_path / "tone.raw", tmp_path / "heard.raw"
    write_tone(tone, 2.0)
    b.board.command(f"phone record {heard}")
    a.board.command(f"phone say {tone}")
    time.sleep(2.5)
    b.board.command("phone record")
    assert tone_blocks(heard) > 50, "the call lost its sound"
    a.board.command("phone keys 5")
    b.board.wait_event("phone key 5")
    a.board.command("phone hangup")
    b.board.command("phone hangup")
    time.sleep(ON_HOOK)
    for gateway in (a, b):
        for program in ("sipua", "voxd"):
            assert gateway.programs[program].alive()


def test_a_malformed_key_stops_either_program_at_start(build, tmp_path):
    for sub in ("etc", "tmp", "home"):
        (tmp_path / sub).mkdir()
    store(build, tmp_path, XOR_CRYPT_KEY="xyz")
    env = dict(os.environ, GATEWAY_ROOT=str(tmp_path), HOME=str(tmp_path / "home"))
    for argv in ([build / "bin" / "voxd", "--audio", "dummy"],
                 [build / "bin" / "sipua", "-s", "127.0.0.1", "-u", "1", "-l", "1", "-p", "x",
                  "--lport", str(free_udp_port())]):
        done = subprocess.run([str(a) for a in argv], env=env, capture_output=True, text=True,
                              timeout=20)
        assert done.returncode != 0, argv[0]
        assert "invalid cipher key XOR_CRYPT_KEY: must be 4 hexadecimal digits" in done.stderr


@pytest.fixture
def voxd_avs(build, root, start):
    avs = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    avs.bind(("127.0.0.1", 0))
    avs.settimeout(5)
    (root / "in.pcm").write_bytes(struct.pack("<h", 3000) * 8000)
    address = root / "tmp" / "vx0"
    p = start([build / "bin" / "voxd", "--audio", "file", "-l", root / "tmp" / "vx%d",
               "--avs-crypt-port", str(avs.getsockname()[1])],
              AUFILE=str(root / "in.pcm"), AUFILEPAT0=str(root / "out%d.pcm"))
    wait_until(lambda: address.exists() or p.proc.poll() is not None, what=str(address))
    yield p, address, avs
    avs.close()
    p.proc.send_signal(signal.SIGQUIT)
    p.finish(0)


def test_media_avs_moves_rtp_to_the_avs_port_and_a_cipher_without_its_key_is_refused(voxd_avs):
    p, address, avs = voxd_avs
    client = VoxdClient(address)
    with pytest.raises(VoxdError, match="process request failed"):
        client.set_attr("crypt", "ECM")  # this root has no ECM_CRYPT_KEY
    client.set_attr("crypt", "AVS")
    alaw = next(f for f in client.get_info()["devices"][0]["formats"] if f["name"] == "alaw")
    rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtp.bind(("127.0.0.1", 0))
    rtp.settimeout(0.5)
    rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rtcp.bind(("127.0.0.1", 0))
    rtcp.settimeout(10)
    channel = client.open_channel(id=1, key=1, mode=3, remote_rtp=rtp.getsockname(),
                                  remote_rtcp=rtcp.getsockname(), format=alaw)
    client.enable(1, 3)
    for _ in range(5):
        data = avs.recv(2048)
        assert data[:4] == struct.pack("!HBB", rtp.getsockname()[1], 0, 0x91)
        assert data[4] == 0x80 and data[5] & 0x7F == 8  # the RTP packet follows as it is
    with pytest.raises(socket.timeout):
        rtp.recv(2048)  # nothing goes to the old port
    report = rtcp.recv(2048)
    assert report[0] & 0xC0 == 0x80 and report[1] == 200  # RTCP in the clear, where it was
    # A frame too short for the header is dropped; the stream goes on.
    local = tuple(channel["local_rtp"])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        sender.sendto(b"\x00\x91", local)
    avs.recv(2048)
    assert p.proc.poll() is None
    client.close_channel(1)
    client.close()
    rtp.close()
    rtcp.close()
