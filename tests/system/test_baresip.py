"""Calls between the telephone of the gateway and baresip, another SIP user agent, both
registered with Kamailio: sound must pass both ways. baresip speaks a test tone from a file and
records what it hears; the telephone does the same through board."""
import subprocess
import wave

from call_helpers import (RATE, SECRET, dial, echo_blocks, port_texts, registered, tone_blocks,
                          write_tone)
from sipua_fixtures import free_udp_port, stop_process

BARESIP = "/usr/bin/baresip"
SECONDS = 3.0
HEARD = SECONDS * 50 / 2  # 20 ms blocks of tone that count as hearing it
WAVE_HEADER = 44

CONFIG = """poll_method epoll
sip_listen 127.0.0.1:{port}
audio_source aufile,{tone}
audio_player aubridge,nowhere
audio_alert aubridge,nowhere
rtp_ports {rtp}-{rtp_end}
module_path /usr/lib/baresip/modules
module g711.so
module aufile.so
module aubridge.so
module sndfile.so
module_app account.so
module_app menu.so
snd_path {heard}
"""


class baresip:
    """baresip as user 200 of the proxy, answering at once; it speaks a tone and `heard` is the
    sound that it received, as the recording that its sndfile module wrote."""

    def __init__(self, directory, proxy, *commands):
        self.directory = directory
        directory.mkdir(parents=True, exist_ok=True)
        self.tone = directory / "tone.wav"
        with wave.open(str(self.tone), "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(RATE)
            raw = directory / "tone.raw"
            write_tone(raw, seconds=20)
            out.writeframes(raw.read_bytes())
        rtp = free_udp_port() & ~1
        (directory / "config").write_text(CONFIG.format(
            port=free_udp_port(), tone=self.tone, rtp=rtp, rtp_end=rtp + 10, heard=directory))
        (directory / "accounts").write_text(
            f"<sip:200@{proxy.address}>;auth_pass={SECRET};answermode=auto;regint=600\n")
        argv = [BARESIP, "-f", str(directory), "-n", "127.0.0.1", "-t", "30"]
        for command in commands:
            argv += ["-e", command]
        self.log = open(directory / "baresip.log", "w")
        self.proc = subprocess.Popen(argv, cwd=directory, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)

    def heard(self):
        """Blocks of tone in the received sound (the decoder's side of the dump)."""
        dumps = sorted(self.directory.glob("dump-*-dec.wav"))
        assert dumps, "baresip recorded nothing: " + (self.directory / "baresip.log").read_text()
        # The recording is read as it is being written, before its header is complete: the
        # samples follow the 44 bytes of a plain header.
        raw = self.directory / "heard.raw"
        raw.write_bytes(dumps[-1].read_bytes()[WAVE_HEADER:])
        return tone_blocks(raw)

    def stop(self):
        stop_process(self.proc)
        self.log.close()


def talk(gateway, root):
    """The telephone speaks and listens for SECONDS; the blocks of tone that it heard."""
    return echo_blocks(gateway, root, SECONDS)


def test_calls_to_and_from_baresip_carry_sound_both_ways(
        call_proxies, call_gateways, root, tmp_path):
    proxy = call_proxies("p", {"100": SECRET, "200": SECRET})
    gateway = call_gateways(proxy.address, "100", SECRET)
    texts = port_texts(gateway)
    registered(proxy)
    far = baresip(tmp_path / "baresip-called", proxy)
    try:
        registered(proxy, "200")
        dial(gateway, "200")
        texts.wait("CONNECTED")
        assert talk(gateway, root) > HEARD, "the telephone did not hear baresip"
        gateway.board.command("phone hangup")
        proxy.expect(lambda line: " BYE " in line)
        assert far.heard() > HEARD, "baresip did not hear the telephone"
    finally:
        far.stop()

    caller = baresip(tmp_path / "baresip-caller", proxy, f"/dial sip:100@{proxy.address}")
    try:
        gateway.board.wait_event("phone ring on", seconds=15)
        gateway.board.command("phone lift")
        assert talk(gateway, root) > HEARD, "the telephone did not hear baresip"
        gateway.board.command("phone hangup")
        proxy.expect(lambda line: " BYE " in line)
        assert caller.heard() > HEARD, "baresip did not hear the telephone"
    finally:
        caller.stop()
