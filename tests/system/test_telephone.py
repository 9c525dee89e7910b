"""The telephone on the gateway, end to end: board, the real voxd, portd and sipua behind a
Kamailio proxy, with SIPp as the far party that echoes what it hears. Each test walks one road a
user walks (dialling against a digit map, the hot line, being called, keys, a waiting call, music
while held, taking a held call back, no service) and judges it by what the telephone hears and
what the far end received."""
import array
import signal
import subprocess
import time

from call_helpers import (SCENARIOS, SECRET, caller_id_text, calling_the_telephone, dial,
                          hears_the_echo, port_texts, registered, registered_gateway)
from sipua_fixtures import store, wait_until

ANSWERED = "reply 200 INVITE"


def telephone_line(root):
    """sipua options that give it the telephone's line alone: with the GSM port's line beside
    it, a call for the shared account would go to whichever line is free first."""
    return ["--ui", str(root / "tmp" / ".zelui0"), "--voxd", str(root / "tmp" / "voxd0")]


def echo_at_600(root, call_proxies, call_gateways, sipp_run):
    """A far end at number 600 that answers once and echoes, and the registered gateway."""
    far = sipp_run(SCENARIOS / "answer_with_keys.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, *telephone_line(root),
                                        numbers={"600": far.address})
    return far, proxy, gateway


def test_a_number_that_fills_the_digit_map_is_called_without_pound_and_carries_speech(
        build, root, call_proxies, call_gateways, sipp_run):
    store(build, root, S1_DIGIT_MAP="6xx")
    far = sipp_run(SCENARIOS / "answer_with_keys.xml", "-m", "1")
    proxy = call_proxies("p", {"100": SECRET}, numbers={"600": far.address})
    # Keys then travel as events in the audio stream, not as sound.
    gateway = call_gateways(proxy.address, "100", SECRET, "--obddtmf", "1")
    registered(proxy)
    board = gateway.board
    board.command("phone lift")
    board.wait_event("phone tone dial")
    board.command("phone keys 600")
    proxy.expect(lambda line: " INVITE ruri=sip:600@" in line)
    board.wait_event("phone tone ringback")
    proxy.expect(lambda line: ANSWERED in line)
    board.wait_event("phone polarity reversed")  # the answer reverses the line
    hears_the_echo(gateway, root)
    # A key pressed in the call reaches the far end as an event, whose echo the telephone hears.
    board.command("phone keys 5")
    board.wait_event("phone key 5")
    board.command("phone hangup")
    proxy.expect(lambda line: " BYE " in line)
    board.wait_event("phone polarity normal")
    status, out = far.finish()
    assert status == 0, out


def test_an_incoming_call_rings_with_the_callers_identity_and_is_answered(
        root, call_proxies, call_gateways, sipp_run):
    proxy, gateway = registered_gateway(call_proxies, call_gateways, *telephone_line(root))
    board = gateway.board
    recording = root / "line.raw"
    board.command(f"phone record {recording}")
    far = calling_the_telephone(sipp_run, gateway, "call_from_alice.xml", "-d", "3000")
    board.wait_event("phone ring on")
    first = time.monotonic()
    board.wait_event("phone ring off", seconds=6)
    # The identity goes out in the pause after a short first ring, then the ringing goes on.
    assert 0.3 < time.monotonic() - first < 3.0
    board.wait_event("phone ring on", seconds=6)
    board.command("phone record")
    decoded = caller_id_text(recording)
    assert "5551234" in decoded and "Alice" in decoded, decoded
    board.command("phone lift")
    board.wait_event("phone ring off")
    hears_the_echo(gateway, root, seconds=1.5)
    status, out = far.finish()
    assert status == 0, out
    board.command("phone hangup")


def test_a_second_call_in_a_call_beeps_and_a_flash_holds_the_first_to_answer_it(
        root, call_proxies, call_gateways, sipp_run):
    far, proxy, gateway = echo_at_600(root, call_proxies, call_gateways, sipp_run)
    board = gateway.board
    dial(gateway, "600")
    proxy.expect(lambda line: ANSWERED in line)
    second = calling_the_telephone(sipp_run, gateway, "call_from_alice.xml", "-d", "2000")
    board.wait_event("phone tone beep")
    board.command("phone flash")
    hears_the_echo(gateway, root, seconds=1.5)  # the second caller, answered
    status, out = second.finish()
    assert status == 0, out
    board.wait_event("phone tone busy")  # the second caller hung up
    # The first call went on hold on the flash: its peer was asked to stop sending.
    assert "a=sendonly" in far.messages() or "a=inactive" in far.messages(), far.messages()


def test_without_registration_the_telephone_hears_the_no_service_tone(
        call_proxies, call_gateways):
    proxy = call_proxies("p", {"100": SECRET})
    gateway = call_gateways(proxy.address, "100", "wrong-password")
    proxy.expect(lambda line: " REGISTER " in line, timeout=20)
    time.sleep(1.0)  # the refusal reaches the port
    gateway.board.command("phone lift")
    gateway.board.wait_event("phone tone no-service")
    gateway.board.command("phone hangup")


def test_the_hot_line_calls_its_number_on_lifting_alone(
        build, root, call_proxies, call_gateways, sipp_run):
    store(build, root, L1_HOT_LINE_ENABLE="1", L1_HOT_LINE_NUM="600")
    far = sipp_run(SCENARIOS / "answer_with_keys.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    gateway.board.command("phone lift")
    proxy.expect(lambda line: " INVITE ruri=sip:600@" in line)
    proxy.expect(lambda line: ANSWERED in line)
    hears_the_echo(gateway, root, seconds=1.5)
    gateway.board.command("phone hangup")
    proxy.expect(lambda line: " BYE " in line)
    status, out = far.finish()
    assert status == 0, out


def spoken_blocks(path, quiet=300):
    """The 10 ms blocks of a headerless A-law prompt that carry sound, each as the bytes of its
    16-bit samples, as the board records them."""
    raw = subprocess.run(["sox", "-t", "raw", "-r", "8000", "-c", "1", "-e", "a-law", "-b", "8",
                          str(path), "-t", "raw", "-e", "signed", "-b", "16", "-"],
                         capture_output=True, check=True).stdout
    samples = array.array("h", raw)
    blocks = [samples[i:i + 80] for i in range(0, len(samples) - 80, 80)]
    return [b.tobytes() for b in blocks if max(abs(x) for x in b) >= quiet]


def test_a_call_held_by_the_far_end_plays_music_to_the_telephone_until_it_is_taken_back(
        root, call_proxies, call_gateways, sipp_run):
    proxy, gateway = registered_gateway(call_proxies, call_gateways, "--music-on-hold", "1",
                                        *telephone_line(root))
    texts = port_texts(gateway)
    far = calling_the_telephone(sipp_run, gateway, "far_end_holds.xml")
    board = gateway.board
    board.wait_event("phone ring on")
    board.command("phone lift")
    texts.wait("held", "music")
    heard = root / "held.raw"
    board.command(f"phone record {heard}")
    time.sleep(1.5)
    board.command("phone record")
    music = spoken_blocks(root / "usr" / "au" / "music.au")
    recording = heard.read_bytes()
    played = sum(1 for block in music if block in recording)
    assert played > len(music) // 2, f"{played} of {len(music)} blocks of music heard"
    # Taken back, the music stops and the far end is heard again.
    texts.wait("retrieved")
    hears_the_echo(gateway, root, seconds=1.5)
    assert not any(block in (root / "heard.raw").read_bytes() for block in music[:50])
    status, out = far.finish()
    assert status == 0, out
    board.command("phone hangup")


def test_a_held_call_rings_back_on_hang_up_and_lifting_takes_it_up_again(
        root, call_proxies, call_gateways, sipp_run):
    far = sipp_run(SCENARIOS / "caller_holds.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    texts = port_texts(gateway)
    board = gateway.board
    dial(gateway, "600")
    board.wait_event("phone polarity reversed")
    board.command("phone flash")  # holds the call and offers dial tone on a normal line
    board.wait_event("phone polarity normal")
    board.wait_event("phone tone dial")
    board.command("phone hangup")
    # The held call is not dropped: the telephone rings for it, and lifting takes it back
    # without holding it once more.
    texts.wait("SCRI 600 pending")
    board.wait_event("phone ring on")
    board.command("phone lift")
    board.wait_event("phone ring off")
    hears_the_echo(gateway, root, seconds=1.5)
    board.wait_event("phone polarity reversed")
    board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out


def sent_texts(gateway):
    """The texts that portd sent for the telephone, as its log shows them."""
    return [line.split(" text=", 1)[1] for line in gateway.programs["portd"].output().splitlines()
            if "hw_id=0 " in line and " text=" in line]


def test_a_held_call_that_the_far_end_takes_back_rings_and_a_lift_takes_it_with_sound_without_a_flash(
        root, call_proxies, call_gateways, sipp_run):
    far = sipp_run(SCENARIOS / "far_end_takes_back.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    texts = port_texts(gateway)
    board = gateway.board
    dial(gateway, "600")
    texts.wait("CONNECTED")
    board.command("phone flash")
    board.wait_event("phone tone dial")
    board.command("phone hangup")
    texts.wait("SCRI PICK UP TO RECONNECT 600", seconds=15)
    board.wait_event("phone ring on")
    sent_before = len(sent_texts(gateway))
    board.command("phone lift")
    board.wait_event("phone ring off")
    time.sleep(0.5)
    # "hd" alone: a flash after it would hold the call again.
    assert sent_texts(gateway)[sent_before:] == ["hd"]
    # Taken up, the call is connected again and the far end is heard.
    texts.wait("ss")
    hears_the_echo(gateway, root, seconds=1.5)
    board.command("phone hangup")


def test_a_call_while_voxd_is_stopped_fails_cleanly_and_calls_carry_speech_once_it_runs_again(
        root, call_proxies, call_gateways, sipp_run):
    far, proxy, gateway = echo_at_600(root, call_proxies, call_gateways, sipp_run)
    board = gateway.board
    voxd = gateway.programs["voxd"].proc
    reads = gateway.sipua.output().count("line_media_init():")
    voxd.send_signal(signal.SIGSTOP)
    try:
        # The call's media cannot be opened: the telephone hears that the call failed.
        dial(gateway, "600")
        board.wait_event("phone tone busy", seconds=10)
        board.command("phone hangup")
    finally:
        voxd.send_signal(signal.SIGCONT)
    # The line finds voxd again by itself (it reads the codecs anew), and the next call carries
    # speech both ways.
    wait_until(lambda: gateway.sipua.output().count("line_media_init():") > reads,
               what="the line's new media gateway client")
    time.sleep(1.0)  # a lift within a second of the hang-up is a flash
    dial(gateway, "600")
    proxy.expect(lambda line: ANSWERED in line, timeout=15)
    hears_the_echo(gateway, root)
    board.command("phone hangup")
    proxy.expect(lambda line: " BYE " in line)
    status, out = far.finish()
    assert status == 0, out
