"""Transfers with the whole gateway on the board and baresip as the far party: the gateway as
the one who is transferred (a REFER from baresip) and as the one who transfers (":transfer" on
the port link, a target keyed on the telephone), blind and attended, and a transfer that fails
and leaves the call as it was, with sound. SIPp is the transfer target and echoes what it hears;
baresip speaks a sine of its own pitch, so the telephone's ear tells who it is talking to."""
import array
import math
import pathlib
import re
import socket
import subprocess
import time
import wave

from sipua_fixtures import free_udp_port
from test_sipua_calls import SECRET, dial, hears_the_echo, port_texts, registered

SCENARIOS = pathlib.Path(__file__).resolve().parent / "sipp"
BARESIP = "/usr/bin/baresip"
RATE = 8000
BLOCK = 160
ALICE_HZ = 700  # the pitch baresip speaks
ON_HOOK = 1.2  # seconds: a shorter hang-up before the next lift is a flash


def blocks_of(path, hz):
    """How many 20 ms blocks of a recording carry mostly a tone of that pitch, loud enough."""
    data = path.read_bytes()
    samples = array.array("h")
    samples.frombytes(data[: len(data) // 2 * 2])
    coefficient = 2 * math.cos(2 * math.pi * hz / RATE)
    count = 0
    for start in range(0, len(samples) - BLOCK + 1, BLOCK):
        block = samples[start:start + BLOCK]
        energy = sum(x * x for x in block)
        s1 = s2 = 0.0
        for x in block:
            s1, s2 = x + coefficient * s1 - s2, s1
        tone = (s1 * s1 + s2 * s2 - coefficient * s1 * s2) * 2 / BLOCK
        if energy > BLOCK * 200 ** 2 and tone > 0.5 * energy:
            count += 1
    return count


def hears(gateway, root, hz, seconds=1.5):
    """The telephone listens for a while; most of what it hears must be that tone."""
    heard = root / f"heard-{hz}.raw"
    gateway.board.command(f"phone record {heard}")
    time.sleep(seconds)
    gateway.board.command("phone record")
    blocks = blocks_of(heard, hz)
    assert blocks > seconds * 50 / 2, f"{blocks} blocks of {hz} Hz heard"


def write_sine(path, hz, seconds=60, amplitude=8000):
    """What baresip says: a sine at 8 kHz, long enough for any test."""
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(array.array("h", (int(amplitude * math.sin(2 * math.pi * hz * n / RATE))
                                          for n in range(seconds * RATE))).tobytes())
    return path


class baresip:
    """baresip on loopback with a config directory of its own: it answers at once, speaks a
    sine and takes menu commands on its UDP console."""

    def __init__(self, directory, user, hz=ALICE_HZ):
        directory.mkdir(parents=True, exist_ok=True)
        self.port, self.console = free_udp_port(), free_udp_port()
        self.address = f"127.0.0.1:{self.port}"
        (directory / "config").write_text(
            f"sip_listen 127.0.0.1:{self.port}\n"
            f"audio_source aufile,{write_sine(directory / 'sine.wav', hz)}\n"
            "audio_player aufile,/dev/null\naudio_alert aufile,/dev/null\n"
            "module_path /usr/lib/baresip/modules\n"
            "module g711.so\nmodule ausine.so\nmodule aufile.so\nmodule cons.so\n"
            "module account.so\nmodule menu.so\n"
            f"cons_listen 127.0.0.1:{self.console}\n")
        (directory / "accounts").write_text(
            f"<sip:{user}@127.0.0.1>;regint=0;answermode=auto\n")
        self.log = directory / "baresip.log"
        with open(self.log, "wb") as out:
            # -s: its SIP trace in the log, which the tests read.
            self.proc = subprocess.Popen([BARESIP, "-s", "-f", str(directory)],
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while "baresip is ready" not in self.output():
            assert self.proc.poll() is None and time.monotonic() < deadline, self.output()
            time.sleep(0.05)

    def output(self):
        return self.log.read_text(errors="replace")

    def command(self, text):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.sendto(f"{text}\n".encode(), ("127.0.0.1", self.console))

    def wait(self, text, seconds=10.0):
        deadline = time.monotonic() + seconds
        while text not in self.output():
            assert time.monotonic() < deadline, f"baresip never said {text!r}:\n{self.output()}"
            time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def send_port_text(root, text):
    """A text to the agent as the port controller would send it (one newline at its end)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as port:
        port.sendto(f"{text}\n".encode(), str(root / "tmp" / ".zelui_cli0"))


def alice_calls_the_telephone(alice, gateway):
    # ";port=1": the telephone's line, not the GSM line beside it.
    alice.command(f"/dial sip:100@127.0.0.1:{gateway.sip_port};port=1")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")


def test_a_transfer_the_far_party_asks_for_moves_the_call_or_says_why_it_failed(
        call_proxies, call_gateways, sipp_run, root, tmp_path):
    target = sipp_run("uas", "-m", "1")
    refusing = sipp_run(SCENARIOS / "busy.xml", "-m", "1")
    proxy = call_proxies("p", {"100": SECRET},
                         numbers={"600": target.address, "601": refusing.address})
    gateway = call_gateways(proxy.address, "100", SECRET)
    texts = port_texts(gateway)
    registered(proxy)
    alice = baresip(tmp_path / "alice", "alice")
    try:
        alice_calls_the_telephone(alice, gateway)
        hears(gateway, root, ALICE_HZ)
        # The target refuses: alice learns why (she then ends the call herself).
        alice.command(f"/transfer sip:601@{proxy.address}")
        alice.wait("transfer failure: 480 Remote Busy")
        status, out = refusing.finish()
        assert status == 0, out
        texts.wait("display CALL END")
        gateway.board.command("phone hangup")
        time.sleep(ON_HOOK)

        # The target answers: the telephone now talks to it, and alice's call is ended by us.
        alice_calls_the_telephone(alice, gateway)
        hears(gateway, root, ALICE_HZ)
        alice.command(f"/transfer sip:600@{proxy.address}")
        proxy.expect(lambda line: "reply 200 INVITE" in line)
        hears_the_echo(gateway, root, seconds=1.5)
        alice.wait("terminated")  # our BYE, once the target has answered
        gateway.board.command("phone hangup")
        status, out = target.finish()
        assert status == 0, out
    finally:
        alice.stop()


def transfer_from_the_telephone(gateway, root, texts, number):
    """":transfer", the target keyed, and a hang-up within the two seconds: a blind transfer."""
    send_port_text(root, ":transfer")
    gateway.board.wait_event("phone tone dial")
    gateway.board.command(f"phone keys {number}#")
    texts.wait("display HANGUP FOR BLNDXFR")
    gateway.board.command("phone hangup")


def test_a_blind_transfer_from_the_telephone_that_fails_rings_back_to_the_call_then_succeeds(
        call_proxies, call_gateways, sipp_run, root, tmp_path):
    target = sipp_run("uas", "-m", "1")
    refusing = sipp_run(SCENARIOS / "busy.xml", "-m", "1")
    alice = baresip(tmp_path / "alice", "602")  # baresip answers only its own user
    try:
        proxy = call_proxies("p", {"100": SECRET}, numbers={
            "600": target.address, "601": refusing.address, "602": alice.address})
        gateway = call_gateways(proxy.address, "100", SECRET)
        texts = port_texts(gateway)
        registered(proxy)
        dial(gateway, "602")
        texts.wait("CONNECTED")
        hears(gateway, root, ALICE_HZ)

        transfer_from_the_telephone(gateway, root, texts, "601")
        status, out = refusing.finish()
        assert status == 0, out
        # alice's NOTIFY says the target was busy: the telephone is rung back to the call,
        # which sounds again.
        gateway.board.wait_event("phone ring on")
        texts.wait("display TRANSFER FAILED")
        gateway.board.command("phone lift")
        hears(gateway, root, ALICE_HZ)

        transfer_from_the_telephone(gateway, root, texts, "600")
        alice.wait("Call established: sip:600@")
        alice.wait("terminated")  # our BYE, once alice said the transfer went through
        alice.command("/hangup")
        status, out = target.finish()
        assert status == 0, out
    finally:
        alice.stop()


def test_an_attended_transfer_from_the_telephone_hands_the_far_party_to_the_consulted_one(
        call_proxies, call_gateways, sipp_run, root, tmp_path):
    target = sipp_run("uas", "-m", "2")  # the consultation call, then alice's call replacing it
    alice = baresip(tmp_path / "alice", "602")
    try:
        proxy = call_proxies("p", {"100": SECRET},
                             numbers={"600": target.address, "602": alice.address})
        gateway = call_gateways(proxy.address, "100", SECRET)
        texts = port_texts(gateway)
        registered(proxy)
        dial(gateway, "602")
        texts.wait("CONNECTED")
        send_port_text(root, ":transfer")
        gateway.board.wait_event("phone tone dial")
        gateway.board.command("phone keys 600#")
        texts.wait("display CONNECTING 600", seconds=15)  # after two seconds off hook
        texts.wait("CONNECTED")
        hears_the_echo(gateway, root, seconds=1.5)  # talking to the target; alice is held
        gateway.board.command("phone hangup")
        alice.wait("Call established: sip:600@")
        alice.wait("terminated")  # our BYE, once alice said the transfer went through
        alice.command("/hangup")
        status, out = target.finish()  # both calls ended: ours by the transfer's release
        assert status == 0, out
        # The REFER names the consultation call's dialog as a URI header, escaped once (this
        # baresip dials the target without making a Replaces header of it).
        refer_to = re.search(r"Refer-to: <sip:600@[^?]+\?Replaces=([^>]+)>", alice.output())
        assert refer_to, alice.output()
        assert re.fullmatch(r"[^%;=@]+%40127\.0\.0\.1%3Bto-tag%3D[^%;=]+%3Bfrom-tag%3D[^%;=]+",
                            refer_to.group(1)), refer_to.group(1)
    finally:
        alice.stop()


def test_in_mode_2_a_held_call_is_handed_to_the_one_dialled_after_it(
        call_proxies, call_gateways, sipp_run, root, tmp_path):
    target = sipp_run("uas", "-m", "2")  # the call dialled, then alice's call replacing it
    alice = baresip(tmp_path / "alice", "602")
    try:
        proxy = call_proxies("p", {"100": SECRET},
                             numbers={"600": target.address, "602": alice.address})
        gateway = call_gateways(proxy.address, "100", SECRET, "--mode", "2")
        texts = port_texts(gateway)
        registered(proxy)
        dial(gateway, "602")
        texts.wait("CONNECTED")
        gateway.board.command("phone flash")  # alice is held, the telephone dials again
        texts.wait("dl")
        gateway.board.command("phone keys 600#")
        texts.wait("display HANGUP FOR BLNDXFR")
        texts.wait("display CONNECTING 600", seconds=15)  # two seconds later
        texts.wait("CONNECTED")
        hears_the_echo(gateway, root, seconds=1.5)
        send_port_text(root, ":transfer")
        texts.wait("idle")
        alice.wait("Call established: sip:600@")
        alice.wait("terminated")  # our BYE, once alice said the transfer went through
        alice.command("/hangup")
        status, out = target.finish()  # both calls ended: ours by the transfer's release
        assert status == 0, out
        gateway.board.command("phone hangup")
    finally:
        alice.stop()


def test_in_mode_5_a_target_is_called_at_once_and_btransfer_ends_both_calls(
        call_proxies, call_gateways, sipp_run, root, tmp_path):
    target = sipp_run(SCENARIOS / "ring_until_cancelled.xml", "-m", "1")
    alice = baresip(tmp_path / "alice", "602")
    try:
        proxy = call_proxies("p", {"100": SECRET},
                             numbers={"600": target.address, "602": alice.address})
        gateway = call_gateways(proxy.address, "100", SECRET, "--mode", "5")
        texts = port_texts(gateway)
        registered(proxy)
        dial(gateway, "602")
        texts.wait("CONNECTED")
        gateway.board.command("phone flash")
        texts.wait("dl")
        gateway.board.command("phone keys 600#")
        texts.wait("display PRESS 'Esc' FOR UNATTENDED TRANSFER")
        proxy.expect(lambda line: "reply 180 INVITE" in line)
        send_port_text(root, ":btransfer")
        status, out = target.finish()  # cancelled
        assert status == 0, out
        alice.wait("terminated")  # and alice's held call ended with BYE
        texts.wait("idle")
        gateway.board.command("phone hangup")
    finally:
        alice.stop()


def test_in_mode_3_a_transfer_without_a_held_call_starts_the_usual_one(
        call_proxies, call_gateways, sipp_run, root, tmp_path):
    target = sipp_run("uas", "-m", "1")
    alice = baresip(tmp_path / "alice", "602")
    try:
        proxy = call_proxies("p", {"100": SECRET},
                             numbers={"600": target.address, "602": alice.address})
        gateway = call_gateways(proxy.address, "100", SECRET, "--mode", "3")
        texts = port_texts(gateway)
        registered(proxy)
        dial(gateway, "602")
        texts.wait("CONNECTED")
        transfer_from_the_telephone(gateway, root, texts, "600")
        alice.wait("Call established: sip:600@")
        alice.wait("terminated")
        alice.command("/hangup")
        status, out = target.finish()
        assert status == 0, out
    finally:
        alice.stop()


def test_in_mode_4_a_flash_goes_to_the_far_end_and_the_call_stays(
        call_proxies, call_gateways, root, tmp_path):
    alice = baresip(tmp_path / "alice", "602")
    try:
        proxy = call_proxies("p", {"100": SECRET}, numbers={"602": alice.address})
        gateway = call_gateways(proxy.address, "100", SECRET, "--mode", "4")
        texts = port_texts(gateway)
        registered(proxy)
        dial(gateway, "602")
        texts.wait("CONNECTED")
        gateway.board.command("phone flash")
        alice.wait("INFO sip:")
        alice.wait("event flashhook")
        hears(gateway, root, ALICE_HZ)  # not held: the call goes on
        gateway.board.command("phone hangup")
        alice.wait("terminated")
    finally:
        alice.stop()


def test_a_transfer_asked_for_that_fails_leaves_the_call_with_sound(
        call_proxies, call_gateways, sipp_run, root):
    refusing = sipp_run(SCENARIOS / "busy.xml", "-m", "1")
    proxy = call_proxies("p", {"100": SECRET}, numbers={"601": refusing.address})
    gateway = call_gateways(proxy.address, "100", SECRET)
    registered(proxy)
    far = sipp_run(SCENARIOS / "call_then_refer.xml", f"127.0.0.1:{gateway.sip_port}",
                   "-s", "100", "-key", "target", f"601@{proxy.address}", "-m", "1",
                   "-d", "4000")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    status, out = refusing.finish()
    assert status == 0, out
    deadline = time.monotonic() + 10
    while "SIP/2.0 480 Remote Busy" not in far.messages():
        assert time.monotonic() < deadline, far.messages()[-4000:]
        time.sleep(0.05)
    hears_the_echo(gateway, root, seconds=1.5)  # the channel the transfer switched off is on
    status, out = far.finish()
    assert status == 0, out
    gateway.board.command("phone hangup")
