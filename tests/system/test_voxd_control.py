"""voxd's control server driven over its socket: information, a channel whose audio crosses
both ways as RTP on loopback, DTMF as RFC 2833 events, and malformed requests answered without
harm to the running call; and voxd's start-up: which audio device it finds, a transport that
cannot be prepared, and the address it announces where no route names an interface."""
import os
import signal
import socket
import struct
import subprocess
import time

import pytest

from launcher import command
from voxd_client import VoxdClient, VoxdError, rtp_packet
from sipua_fixtures import wait_until
from voxd_helpers import next_rtp, samples, sox, udp_pair, wait_for_path

ALAW = 8
DTMF = 101
CALL_DC = 4000  # what the device records
PEER_DC = -3000  # what the far end says


@pytest.fixture
def voxd_file(build, root, start):
    (root / "in.pcm").write_bytes(struct.pack("<h", CALL_DC) * 8000)
    address = root / "tmp" / "vx0"
    p = start([build / "bin" / "voxd", "--audio", "file", "-l", root / "tmp" / "vx%d"],
              AUFILE=str(root / "in.pcm"), AUFILEPAT0=str(root / "out%d.pcm"))
    wait_for_path(address, p.proc)
    yield p, address
    p.proc.send_signal(signal.SIGQUIT)
    p.finish(0)


def test_a_call_carries_audio_and_dtmf_and_survives_bad_requests(voxd_file, root):
    p, address = voxd_file
    client = VoxdClient(address)
    info = client.get_info()
    assert info["name"] == "simple voxd"
    device = info["devices"][0]
    assert device["kind"] == "audio"
    assert "alaw" in [f["name"] for f in device["formats"]]

    rtp, rtcp = udp_pair()
    alaw = next(f for f in device["formats"] if f["name"] == "alaw")
    channel = client.open_channel(id=1, key=1, mode=3, remote_rtp=rtp.getsockname(),
                                  remote_rtcp=rtcp.getsockname(), format=alaw)
    assert channel["local_rtp"][0] == "127.0.0.1"
    assert channel["local_rtcp"][1] == channel["local_rtp"][1] + 1
    assert channel["format"]["name"] == "alaw"
    p.wait_for(lambda line: line == "open chanel: 1 alaw")
    client.enable(1, 3)

    # The device's audio reaches the far end.
    header, payload = next_rtp(rtp, ALAW)
    assert header["version"] == 2 and len(payload) > 0
    heard = samples(sox(payload, "al", "sw"))
    assert all(abs(s - CALL_DC) < CALL_DC * 0.05 for s in heard), heard[:10]

    # The far end's audio reaches the device's output.
    fpp = channel["format"]["frames_per_packet"] or 1
    packet_bytes = fpp * channel["format"]["frame_bytes"]
    said = sox(struct.pack("<h", PEER_DC) * packet_bytes, "sw", "al")[:packet_bytes]
    local = tuple(channel["local_rtp"])
    for seq in range(60):
        rtp.sendto(rtp_packet(ALAW, seq, seq * packet_bytes, 0x5eed, said), local)
        time.sleep(packet_bytes / 8000)
    played = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        played = [s for f in root.glob("out*.pcm") for s in samples(f.read_bytes())]
        if sum(1 for s in played if abs(s - PEER_DC) < 200) >= 8 * packet_bytes:
            break
        time.sleep(0.05)
    assert sum(1 for s in played if abs(s - PEER_DC) < 200) >= 8 * packet_bytes

    # One key: eight telephone events of one timestamp, the first marked, the last three ended.
    client.send_dtmf(1, DTMF, "5")
    events = [next_rtp(rtp, DTMF) for _ in range(8)]
    assert len({h["timestamp"] for h, _ in events}) == 1
    assert [h["marker"] for h, _ in events] == [1, 0, 0, 0, 0, 0, 0, 0]
    assert [struct.unpack("!BBH", e) for _, e in events] == [
        (5, 13, 0), (5, 13, 160), (5, 13, 320), (5, 13, 480), (5, 13, 640),
        (5, 0x80 | 13, 800), (5, 0x80 | 13, 800), (5, 0x80 | 13, 800)]

    # Malformed requests get their error replies and the call goes on.
    for body, text in ((bytes([2]), "unknown request"),
                       (bytes([7, 1, 0]), "invalid request"),
                       (bytes([15, 40, ord("c")]), "invalid request"),
                       (bytes([9, 9, 0, 0, 0]), "invalid channel id")):
        with pytest.raises(VoxdError, match=text):
            client.call(body)
    with pytest.raises(VoxdError, match="process request failed"):
        client.send_dtmf(1, DTMF, "D")
    assert client.get_info()["name"] == "simple voxd"
    next_rtp(rtp, ALAW)

    client.close_channel(1)
    # A frame longer than any request ends the connection, and only it.
    client.sock.sendall(struct.pack("<H", 1025))
    assert client.sock.recv(16) == b""
    other = VoxdClient(address)
    assert other.get_info()["name"] == "simple voxd"
    other.close()


@pytest.mark.parametrize("stand_ins, chosen", [
    ((), "file"),
    (("dsp",), "ossdsp"),
    (("audio0",), "ep7211"),
    (("dsp", "audio0"), "ossdsp"),
])
def test_detection_takes_the_first_device_that_opens(build, root, start, stand_ins, chosen):
    """Without --audio the devices are tried as qvdsp, ossdsp, ep7211, file, dummy: a sound card
    wins over the audio file, which only stands in where there is no card."""
    (root / "dev").mkdir()
    for name in stand_ins:
        (root / "dev" / name).write_bytes(b"")
    p = start([build / "bin" / "voxd"], AUFILE=str(root / "missing.pcm"))
    assert p.wait_for(lambda line: line.startswith("using audio device:")) == \
        f"using audio device: {chosen}"
    address = root / "tmp" / "voxd0"
    wait_for_path(address, p.proc)
    client = VoxdClient(address)
    assert client.get_info()["devices"][0]["kind"] == "audio"
    client.close()
    p.proc.send_signal(signal.SIGQUIT)
    p.finish(0)


def serves(address):
    try:
        return VoxdClient(address).get_info()["name"] == "simple voxd"
    except ConnectionRefusedError:
        return False


def test_the_listen_path_is_taken_over_only_from_an_old_socket(build, root, start):
    (root / "in.pcm").write_bytes(struct.pack("<h", CALL_DC) * 800)
    argv = [build / "bin" / "voxd", "--audio", "file", "-l", root / "tmp" / "vx%d"]
    env = {"AUFILE": str(root / "in.pcm"), "AUFILEPAT0": str(root / "out%d.pcm")}
    address = root / "tmp" / "vx0"

    address.write_text("the owner's notes\n")
    lines = start(argv, **env).finish(255)
    assert address.read_text() == "the owner's notes\n"
    assert any(str(address) in line and "not a socket" in line for line in lines), lines

    address.unlink()
    left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    left.bind(str(address))
    left.close()  # the file of a socket whose program is gone
    p = start(argv, **env)
    wait_until(lambda: serves(address), what="voxd on the old socket's path")
    p.proc.send_signal(signal.SIGQUIT)
    p.finish(0)


def test_the_relay_transport_without_a_relay_server_ends_start_up(build, root, start):
    p = start([build / "bin" / "voxd", "--audio", "dummy", "-l", root / "tmp" / "vx%d",
               "--transport", "RELAY"])
    lines = p.finish(255)
    assert "cannot initialize relay sockets!" in lines, lines


def test_a_number_that_is_none_is_named_and_passed_over_or_ends_the_command_line(
        build, root, start):
    """From the store or a file it is named with the default that then holds, and voxd serves;
    on the command line it ends voxd, which says why."""
    subprocess.run([build / "bin" / "syscfg", "set", "SYMMETRIC_RTP", "yes"], check=True,
                   env={"GATEWAY_ROOT": str(root)})
    (root / "etc" / "voxd.conf").write_text("rtp-report-interval = often\n")
    p = start([build / "bin" / "voxd", "--audio", "dummy", "-l", root / "tmp" / "vx%d"])
    wait_for_path(root / "tmp" / "vx0", p.proc)
    p.proc.send_signal(signal.SIGQUIT)
    lines = p.finish(0)
    conf = root / "etc" / "voxd.conf"
    assert f'{conf}:1: rtp-report-interval "often" is not a number: using 15' in lines, lines
    assert 'SYMMETRIC_RTP "yes" is not a number: using 0' in lines, lines
    p = start([build / "bin" / "voxd", "--audio", "dummy", "--channels", "many"])
    lines = p.finish(255)
    assert '--channels "many" is not a number: the program ends' in lines, lines


@pytest.fixture
def loopback_only():
    """The prefix that runs a program in a network namespace of the test's own: loopback only,
    and no route at all in the main routing table. 10.9.9.9 is a second address of loopback,
    which only the kernel's local table knows."""
    name = f"vxlo{os.getpid()}"
    subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True)
    prefix = ["ip", "netns", "exec", name]
    try:
        for argv in (["ip", "link", "set", "lo", "up"],
                     ["ip", "addr", "add", "10.9.9.9/32", "dev", "lo"]):
            subprocess.run(prefix + argv, check=True, capture_output=True)
        yield prefix
    finally:
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


def test_without_a_route_the_local_address_is_the_kernels_choice_or_the_first_interface(
        build, root, start, loopback_only):
    (root / "in.pcm").write_bytes(struct.pack("<h", CALL_DC) * 8000)
    p = start(loopback_only + command([build / "bin" / "voxd", "--audio", "file",
                                       "-l", root / "tmp" / "vx%d"]),
              AUFILE=str(root / "in.pcm"), AUFILEPAT0=str(root / "out%d.pcm"))
    address = root / "tmp" / "vx0"
    wait_for_path(address, p.proc)
    client = VoxdClient(address)
    alaw = next(f for f in client.get_info()["devices"][0]["formats"] if f["name"] == "alaw")
    cases = (("10.9.9.9", "10.9.9.9"),       # the source that the kernel picks towards it
             ("198.51.100.7", "127.0.0.1"))  # unreachable: the first interface that is up
    for channel_id, (remote, local) in enumerate(cases, start=1):
        channel = client.open_channel(id=channel_id, key=channel_id, mode=3,
                                      remote_rtp=(remote, 4000), remote_rtcp=(remote, 4001),
                                      format=alaw)
        assert channel["local_rtp"][0] == local, remote
        assert channel["local_rtcp"] == (local, channel["local_rtp"][1] + 1), remote
        client.close_channel(channel_id)
    client.close()
    p.proc.send_signal(signal.SIGQUIT)
    lines = p.finish(0)
    told = [line for line in lines if "no route" in line]
    assert len(told) == 1, lines
