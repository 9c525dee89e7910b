"""voxd's other devices: the telephone's hook and keys from the DSP control device on the
simulated board and from a user-interface process over a datagram socket, and sound carried
through an OSS sound card and the EP7211 codec, played here by plain files and FIFOs that stand
in for the hardware."""
import os
import signal
import socket
import struct
import threading

import pytest

from portd_fixtures import running
from sipua_fixtures import board_link, wait_until
from voxd_helpers import next_rtp, samples, sox, udp_pair, wait_for_path
from voxd_client import VoxdClient, rtp_packet

EVENT = 13
HOOK, DIGITS = 1, 2
ALAW = 8
CALL_DC = 4000


def next_event(client):
    while True:
        frame = client.recv_frame()
        if frame[0] == EVENT:
            (length,) = struct.unpack("<H", frame[2:4])
            return frame[1], frame[4:4 + length].decode()


def quit_voxd(p):
    p.proc.send_signal(signal.SIGQUIT)
    p.finish(0)


def test_hook_and_keys_from_the_dsp_control_device(build, root, start):
    env = dict(os.environ, GATEWAY_ROOT=str(root), HOME=str(root / "home"))
    board = running([str(build / "bin" / "board")], env)
    try:
        wait_until(lambda: (root / "board.sock").exists(), what="board.sock")
        control = board_link(root / "board.sock")
        p = start([build / "bin" / "voxd", "--audio", "dummy", "--input", "qvdspctl", "-l",
                   root / "tmp" / "vx%d"])
        wait_for_path(root / "tmp" / "vx0", p.proc)
        client = VoxdClient(root / "tmp" / "vx0")
        client.select_event()
        control.command("phone lift")
        assert next_event(client) == (HOOK, "hd")
        client.event(0, 0, b"dl")
        control.wait_event("phone tone dial")
        control.command("phone keys 4#")
        assert next_event(client) == (DIGITS, "4")
        control.wait_event("phone tone off")  # a key ends the dial tone
        assert next_event(client) == (DIGITS, "#")
        control.command("phone hangup")
        assert next_event(client) == (HOOK, "hu")
        client.close()
        quit_voxd(p)
    finally:
        board.stop()


def test_hook_and_keys_from_the_user_interface_process_alone(build, root, start):
    ui = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    ui.bind(str(root / "tmp" / ".zelinfo0"))
    ui.settimeout(10)
    p = start([build / "bin" / "voxd", "--audio", "dummy", "--input", "uinput", "-l",
               root / "tmp" / "vx%d"])
    greeting, device = ui.recvfrom(64)
    assert greeting == b"voxd0 ready\n"
    wait_for_path(root / "tmp" / "vx0", p.proc)
    client = VoxdClient(root / "tmp" / "vx0")
    client.select_event()
    stranger = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    stranger.sendto(b"hu", device)  # not the process that the device greeted: ignored
    ui.sendto(b"hd", device)
    assert next_event(client) == (HOOK, "hd")
    ui.sendto(b"12a", device)  # no key text: ignored
    ui.sendto(b"12#\n", device)
    assert next_event(client) == (DIGITS, "12#")
    client.event(0, 0, b"bz")
    assert ui.recv(64) == b"bz"
    client.close()
    quit_voxd(p)


def call(client, rtp, rtcp, mode=3):
    device = client.get_info()["devices"][0]
    alaw = next(f for f in device["formats"] if f["name"] == "alaw")
    channel = client.open_channel(id=1, key=1, mode=mode, remote_rtp=rtp.getsockname(),
                                  remote_rtcp=rtcp.getsockname(), format=alaw)
    client.enable(1, mode)
    return channel


def send_alaw(rtp, channel, value, packets=30):
    fpp = channel["format"]["frames_per_packet"] or 1
    packet_bytes = fpp * channel["format"]["frame_bytes"]
    said = sox(struct.pack("<h", value) * packet_bytes, "sw", "al")[:packet_bytes]
    local = tuple(channel["local_rtp"])
    for seq in range(packets):
        rtp.sendto(rtp_packet(ALAW, seq, seq * packet_bytes, 0x5eed, said), local)


def test_sound_through_the_oss_card(build, root, start):
    (root / "mic.pcm").write_bytes(struct.pack("<h", CALL_DC) * 16000)
    speaker = root / "speaker.pcm"
    speaker.write_bytes(b"")
    p = start([build / "bin" / "voxd", "--audio", "ossdsp", "-l", root / "tmp" / "vx%d"],
              RECORD_DEV=str(root / "mic.pcm"), PLAY_DEV=str(speaker))
    wait_for_path(root / "tmp" / "vx0", p.proc)
    client = VoxdClient(root / "tmp" / "vx0")
    rtp, rtcp = udp_pair()
    channel = call(client, rtp, rtcp)
    _, payload = next_rtp(rtp, ALAW)
    heard = samples(sox(payload, "al", "sw"))
    assert all(abs(s - CALL_DC) < CALL_DC * 0.05 for s in heard), heard[:10]
    send_alaw(rtp, channel, -3000)
    wait_until(lambda: sum(1 for s in samples(speaker.read_bytes()) if abs(s + 3000) < 200)
               >= 1600, what="the far end played")
    client.close()
    quit_voxd(p)


def test_sound_through_the_ep7211_codec(build, root, start):
    mic, speaker = root / "mic0", root / "speaker0"
    os.mkfifo(mic)
    os.mkfifo(speaker)
    p = start([build / "bin" / "voxd", "--audio", "ep7211", "--record-device", root / "mic",
               "--playback-device", root / "speaker", "-l", root / "tmp" / "vx%d"])
    # The codec's devices open as the driver's do: each end waits for the other.
    mic_w = os.open(mic, os.O_WRONLY)
    speaker_r = os.open(speaker, os.O_RDONLY)
    played = bytearray()
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            chunk = os.read(speaker_r, 4096)
            if not chunk:
                return
            played.extend(chunk)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        wait_for_path(root / "tmp" / "vx0", p.proc)
        client = VoxdClient(root / "tmp" / "vx0")
        rtp, rtcp = udp_pair()
        channel = call(client, rtp, rtcp)
        # Without a call's audio the codec plays A-law silence.
        wait_until(lambda: len(played) >= 400, what="silence played")
        assert set(played[:400]) == {0x55}
        said = sox(struct.pack("<h", CALL_DC) * 1600, "sw", "al")
        os.write(mic_w, said)
        _, payload = next_rtp(rtp, ALAW)
        assert set(payload) == set(said[:len(payload)])
        send_alaw(rtp, channel, -3000)
        tone = sox(struct.pack("<h", -3000) * 4, "sw", "al")[0]
        wait_until(lambda: played.count(tone) >= 800, what="the far end played")
        client.close()
        quit_voxd(p)
    finally:
        stop.set()
        os.close(mic_w)
        os.close(speaker_r)


def test_hook_and_keys_typed_on_the_keyboard_device(build, root, start):
    terminal = root / "kb0"
    os.mkfifo(terminal)
    p = start([build / "bin" / "voxd", "--audio", "dummy", "--input", "kbinput", "-l",
               root / "tmp" / "vx%d"], KBDEV=str(root / "kb"))
    wait_for_path(root / "tmp" / "vx0", p.proc)
    client = VoxdClient(root / "tmp" / "vx0")
    client.select_event()
    typing = os.open(terminal, os.O_WRONLY)
    try:
        os.write(typing, b" HD \n")
        assert next_event(client) == (HOOK, "hd")
        os.write(typing, b"*21\n")
        assert next_event(client) == (DIGITS, "*21")
    finally:
        os.close(typing)
    client.close()
    quit_voxd(p)
