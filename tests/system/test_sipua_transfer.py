"""Transfers with the whole gateway on the board and baresip as the far party: the gateway as
the one who is transferred (a REFER from baresip) and as the one who transfers (":transfer" on
the port link, a target keyed on the telephone), blind and attended, and a transfer that fails
and leaves the call as it was, with sound. SIPp is the transfer target and echoes what it hears;
baresip speaks a sine of its own pitch, so the telephone's ear tells who it is talking to."""
import re
import time

from baresip_peer import ALICE_HZ, baresip
from call_helpers import (ON_HOOK, SCENARIOS, calling_the_telephone, dial, hears_the_echo,
                          port_texts, registered_gateway, send_port_text, tone_blocks)


def blocks_of(path, hz):
    """How many 20 ms blocks of a recording carry mostly a tone of that pitch, loud enough (a
    lower bar than the echo of the telephone's own tone must pass)."""
    return tone_blocks(path, hz, loud=200, share=0.5)


def hears(gateway, root, hz, seconds=1.5):
    """The telephone listens for a while; most of what it hears must be that tone."""
    heard = root / f"heard-{hz}.raw"
    gateway.board.command(f"phone record {heard}")
    time.sleep(seconds)
    gateway.board.command("phone record")
    blocks = blocks_of(heard, hz)
    assert blocks > seconds * 50 / 2, f"{blocks} blocks of {hz} Hz heard"


def alice_calls_the_telephone(alice, gateway):
    # ";port=1": the telephone's line, not the GSM line beside it.
    alice.command(f"/dial sip:100@127.0.0.1:{gateway.sip_port};port=1")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")


def test_a_transfer_the_far_party_asks_for_moves_the_call_or_says_why_it_failed(
        call_proxies, call_gateways, sipp_run, root, tmp_path):
    target = sipp_run("uas", "-m", "1")
    refusing = sipp_run(SCENARIOS / "busy.xml", "-m", "1")
    proxy, gateway = registered_gateway(
        call_proxies, call_gateways, numbers={"600": target.address, "601": refusing.address})
    texts = port_texts(gateway)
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


def calling_alice(call_proxies, call_gateways, alice, numbers, *sipua_options):
    """The telephone calls alice (602) through a proxy that also sends `numbers` on; the proxy,
    the gateway and its port texts, once the call is up."""
    proxy, gateway = registered_gateway(call_proxies, call_gateways, *sipua_options,
                                        numbers={**numbers, "602": alice.address})
    texts = port_texts(gateway)
    dial(gateway, "602")
    texts.wait("CONNECTED")
    return proxy, gateway, texts


def handed_to_the_target(alice, target):
    """alice, told of the transfer, calls the target; our call with her ends with our BYE once
    she said the transfer went through, and she ends hers with the target."""
    alice.wait("Call established: sip:600@")
    alice.wait("terminated")
    alice.command("/hangup")
    status, out = target.finish()
    assert status == 0, out


def test_a_blind_transfer_from_the_telephone_that_fails_rings_back_to_the_call_then_succeeds(
        call_proxies, call_gateways, sipp_run, root, tmp_path):
    target = sipp_run("uas", "-m", "1")
    refusing = sipp_run(SCENARIOS / "busy.xml", "-m", "1")
    alice = baresip(tmp_path / "alice", "602")  # baresip answers only its own user
    try:
        proxy, gateway, texts = calling_alice(call_proxies, call_gateways, alice,
                                              {"600": target.address, "601": refusing.address})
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
        handed_to_the_target(alice, target)
    finally:
        alice.stop()


def test_an_attended_transfer_from_the_telephone_hands_the_far_party_to_the_consulted_one(
        call_proxies, call_gateways, sipp_run, root, tmp_path):
    target = sipp_run("uas", "-m", "2")  # the consultation call, then alice's call replacing it
    alice = baresip(tmp_path / "alice", "602")
    try:
        proxy, gateway, texts = calling_alice(call_proxies, call_gateways, alice,
                                              {"600": target.address})
        send_port_text(root, ":transfer")
        gateway.board.wait_event("phone tone dial")
        gateway.board.command("phone keys 600#")
        texts.wait("display CONNECTING 600", seconds=15)  # after two seconds off hook
        texts.wait("CONNECTED")
        hears_the_echo(gateway, root, seconds=1.5)  # talking to the target; alice is held
        gateway.board.command("phone hangup")
        handed_to_the_target(alice, target)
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
        proxy, gateway, texts = calling_alice(call_proxies, call_gateways, alice,
                                              {"600": target.address}, "--mode", "2")
        gateway.board.command("phone flash")  # alice is held, the telephone dials again
        texts.wait("dl")
        gateway.board.command("phone keys 600#")
        texts.wait("display HANGUP FOR BLNDXFR")
        texts.wait("display CONNECTING 600", seconds=15)  # two seconds later
        texts.wait("CONNECTED")
        hears_the_echo(gateway, root, seconds=1.5)
        send_port_text(root, ":transfer")
        texts.wait("idle")
        handed_to_the_target(alice, target)
        gateway.board.command("phone hangup")
    finally:
        alice.stop()


def test_in_mode_5_a_target_is_called_at_once_and_btransfer_ends_both_calls(
        call_proxies, call_gateways, sipp_run, root, tmp_path):
    target = sipp_run(SCENARIOS / "ring_until_cancelled.xml", "-m", "1")
    alice = baresip(tmp_path / "alice", "602")
    try:
        proxy, gateway, texts = calling_alice(call_proxies, call_gateways, alice,
                                              {"600": target.address}, "--mode", "5")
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
        proxy, gateway, texts = calling_alice(call_proxies, call_gateways, alice,
                                              {"600": target.address}, "--mode", "3")
        transfer_from_the_telephone(gateway, root, texts, "600")
        handed_to_the_target(alice, target)
    finally:
        alice.stop()


def test_in_mode_4_a_flash_goes_to_the_far_end_and_the_call_stays(
        call_proxies, call_gateways, root, tmp_path):
    alice = baresip(tmp_path / "alice", "602")
    try:
        proxy, gateway, texts = calling_alice(call_proxies, call_gateways, alice, {}, "--mode", "4")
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
    proxy, gateway = registered_gateway(call_proxies, call_gateways,
                                        numbers={"601": refusing.address})
    far = calling_the_telephone(sipp_run, gateway, "call_then_refer.xml",
                                "-key", "target", f"601@{proxy.address}", "-d", "4000")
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
