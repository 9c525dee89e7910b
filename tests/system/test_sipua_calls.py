"""Calls of the agent with the whole gateway on the simulated board: the telephone on line 0
(driven through board), the real voxd and portd, Kamailio proxies that record-route, and SIPp as
the far party. Sound is judged by what the far end echoes back to the telephone's ear."""
import os
import pathlib
import re
import subprocess
import time

import pytest

from call_helpers import (BLOCK, ON_HOOK, SCENARIOS, SECRET, calling_the_telephone, dial,
                          echo_blocks, hears_the_echo, port_texts, registered, registered_gateway,
                          send_port_text, tone_power, ulaw_to_linear)

EARLY_MEDIA = 5.0  # seconds of 183 before the answer in early_media_then_answer.xml


def test_a_call_from_the_telephone_carries_sound_both_ways_and_ends_with_bye(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run("uas", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root)
    gateway.board.command("phone hangup")
    proxy.expect(lambda line: " BYE " in line)
    status, out = far.finish()
    assert status == 0, out


def test_a_call_to_the_telephone_rings_it_and_carries_sound_once_lifted(
        call_proxies, call_gateways, sipp_run, root):
    proxy, gateway = registered_gateway(call_proxies, call_gateways)
    # The built-in caller sends its in-dialog requests where it sent the INVITE, not along
    # the route set: it calls the agent directly.
    far = sipp_run("uac", f"127.0.0.1:{gateway.sip_port}", "-s", "100", "-m", "1", "-d", "4000")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    hears_the_echo(gateway, root, seconds=2.0)
    status, out = far.finish()  # SIPp ends the call with BYE after its pause
    assert status == 0, out
    gateway.board.command("phone hangup")


def test_ack_and_bye_follow_the_route_through_two_record_routing_proxies(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "answer_keeping_routes.xml", "-m", "1")
    inner = call_proxies("inner", {"100": SECRET}, numbers={"600": far.address})
    outer = call_proxies("outer", {}, next_hop=inner.address)
    gateway = call_gateways(outer.address, "100", SECRET)
    registered(inner)
    dial(gateway, "600")
    for proxy in (outer, inner):
        proxy.expect(lambda line: " ACK " in line and ";lr" in line)
    gateway.board.command("phone hangup")
    for proxy in (outer, inner):
        proxy.expect(lambda line: " BYE " in line and ";lr" in line)
    status, out = far.finish()
    assert status == 0, out


def place_and_end(gateway, proxy, number, answered):
    dial(gateway, number)
    if answered:
        proxy.expect(lambda line: "reply 200 INVITE" in line)
        gateway.board.command("phone hangup")
        proxy.expect(lambda line: "reply 200 BYE" in line)
    else:
        proxy.expect(lambda line: f"not found {number}" in line)
        gateway.board.command("phone hangup")
    time.sleep(ON_HOOK)


def test_forty_calls_failed_ones_among_them_leave_nothing_behind(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "answer_keeping_routes.xml")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    place_and_end(gateway, proxy, "600", answered=True)
    descriptors = gateway.sipua.descriptors()
    # More answered calls than the media gateway has sessions: one kept would end the series.
    for index in range(39):
        place_and_end(gateway, proxy, "700" if index % 3 == 2 else "600", index % 3 != 2)
    assert gateway.sipua.descriptors() == descriptors
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root, seconds=1.5)
    gateway.board.command("phone hangup")
    proxy.expect(lambda line: "reply 200 BYE" in line)
    # The gateway's stop at the end judges the memory: no leak report at the clean exit.


def test_voxd_killed_in_a_call_leaves_the_agent_running_and_the_next_call_has_sound(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "answer_keeping_routes.xml")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    gateway.programs["voxd"].kill()
    gateway.board.command("phone hangup")
    proxy.expect(lambda line: "reply 200 BYE" in line)
    time.sleep(ON_HOOK)
    assert gateway.sipua.alive()
    gateway.start_voxd()
    voxd = gateway.programs["voxd"]
    alone = voxd.descriptors()
    # The agent links again unaided: its watch connection and its client.
    deadline = time.monotonic() + 10
    while voxd.descriptors() < alone + 2:
        assert time.monotonic() < deadline, "the agent never linked to the new voxd"
        time.sleep(0.05)
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root, seconds=1.5)
    gateway.board.command("phone hangup")
    proxy.expect(lambda line: "reply 200 BYE" in line)


def test_a_repeated_invite_and_a_lost_ack_are_survived(call_proxies, call_gateways, sipp_run):
    proxy, gateway = registered_gateway(call_proxies, call_gateways)
    far = calling_the_telephone(sipp_run, gateway, "repeat_invite_lose_ack.xml")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    status, out = far.finish()
    assert status == 0, out
    answers = far.messages().split("ACK sip:")[0]
    assert answers.count("SIP/2.0 200 OK") >= 2, "the unacknowledged answer came once"
    tags = {line for line in answers.splitlines() if line.startswith("To: ") and "tag=" in line}
    assert len(tags) == 1, f"the repeated INVITE made more than one dialog: {tags}"
    gateway.board.command("phone hangup")


def logged(program, *parts, seconds=10.0):
    """Waits for a line of the program's log that holds every one of `parts`."""
    deadline = time.monotonic() + seconds
    while not any(all(part in line for part in parts) for line in program.output().splitlines()):
        assert time.monotonic() < deadline, f"{program.name} never logged {parts}"
        time.sleep(0.05)


def back_to_idle(gateway, texts):
    """Hung up, the line offers a new call: the next lift is given dial tone by the agent."""
    gateway.board.command("phone hangup")
    texts.wait("idle")
    time.sleep(ON_HOOK)
    gateway.board.command("phone lift")
    texts.wait("dl")
    gateway.board.command("phone hangup")
    time.sleep(ON_HOOK)


def test_a_busy_and_a_vacant_number_are_shown_and_the_line_returns_to_idle(
        call_proxies, call_gateways, sipp_run):
    far = sipp_run(SCENARIOS / "busy.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    texts = port_texts(gateway)
    for number, shown in (("600", "LINE BUSY"), ("700", "VACANT NUMBER")):
        dial(gateway, number)
        texts.wait("bz", f"display {shown}")
        gateway.board.wait_event("phone tone busy")
        back_to_idle(gateway, texts)
    status, out = far.finish()
    assert status == 0, out


def test_a_ringing_call_cancelled_by_the_caller_stops_ringing_and_the_line_returns_to_idle(
        call_proxies, call_gateways, sipp_run):
    proxy, gateway = registered_gateway(call_proxies, call_gateways)
    texts = port_texts(gateway)
    far = calling_the_telephone(sipp_run, gateway, "cancel_ringing.xml")
    gateway.board.wait_event("phone ring on")
    gateway.board.wait_event("phone ring off")
    status, out = far.finish()
    assert status == 0, out
    texts.wait("idle")
    time.sleep(0.3)
    gateway.board.command("phone lift")
    texts.wait("dl")
    gateway.board.command("phone hangup")


def test_a_challenged_invite_is_sent_again_with_credentials_and_the_call_has_sound(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "challenge_then_answer.xml", "-key", "auth_secret", SECRET,
                   "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root, seconds=1.5)
    gateway.board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out


def test_early_media_is_heard_before_the_answer(call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "early_media_then_answer.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 183 INVITE" in line)
    early = time.monotonic()
    hears_the_echo(gateway, root, seconds=2.0)
    assert time.monotonic() - early < EARLY_MEDIA, "the far end had answered already"
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root, seconds=1.0)
    gateway.board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out


def test_a_call_redirected_with_302_reaches_the_new_number(
        call_proxies, call_gateways, sipp_run, root):
    final = sipp_run("uas", "-m", "1")
    moved = sipp_run(SCENARIOS / "redirect.xml", "-key", "target", f"601@{final.address}",
                     "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": moved.address})
    texts = port_texts(gateway)
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 302 INVITE" in line)
    # The new INVITE goes to the contact's host itself, which answers it.
    texts.wait("callstate 601,,0", "CONNECTED")
    assert "INVITE sip:601@" in final.messages()
    hears_the_echo(gateway, root, seconds=1.5)
    gateway.board.command("phone hangup")
    for far in (moved, final):
        status, out = far.finish()
        assert status == 0, out


def test_a_call_held_and_resumed_by_the_far_end_is_silent_only_while_held(
        call_proxies, call_gateways, sipp_run, root):
    proxy, gateway = registered_gateway(call_proxies, call_gateways)
    texts = port_texts(gateway)
    far = calling_the_telephone(sipp_run, gateway, "far_end_holds.xml")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    hears_the_echo(gateway, root, seconds=1.5)
    texts.wait("held")
    # Held with 0.0.0.0, the far end gets no sound from us and so echoes none.
    assert echo_blocks(gateway, root, seconds=1.0) == 0, "sound went to a held party"
    texts.wait("retrieved")
    hears_the_echo(gateway, root, seconds=1.5)
    status, out = far.finish()
    assert status == 0, out
    gateway.board.command("phone hangup")


TELEPHONE_EVENT = 101
EVENT_CODES = {"1": 1, "5": 5, "9": 9, "*": 10, "#": 11}


def call_into_a_sink(call_proxies, call_gateways, sipp_run, udp_listener, key_method):
    """A call answered by a far end that sends our sound on to a UDP sink of the test, keys
    going as `key_method` (--obddtmf) selects: the sink, the far end and the gateway, once the
    call's sound flows."""
    sink = udp_listener()
    far = sipp_run(SCENARIOS / "answer_to_media_sink.xml", "-key", "sink", sink.port, "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, "--obddtmf", key_method,
                                        numbers={"600": far.address})
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    sink.expect(lambda data: len(data) > 12)
    return sink, far, gateway


def test_keys_pressed_in_a_call_reach_the_far_end_as_telephone_events(
        call_proxies, call_gateways, sipp_run, udp_listener):
    sink, far, gateway = call_into_a_sink(call_proxies, call_gateways, sipp_run, udp_listener,
                                          "1")
    gateway.board.command("phone keys 15*")
    events = []
    while len(events) < 3:
        _, data = sink.expect(lambda data: len(data) >= 16 and data[1] & 0x7F == TELEPHONE_EVENT)
        # An event is repeated while the key is held; count each key once, at its end mark.
        if data[13] & 0x80 and (not events or events[-1] != data[12]):
            events.append(data[12])
    assert events == [EVENT_CODES[key] for key in "15*"]
    gateway.board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out


def test_messages_go_both_ways_and_a_challenged_one_is_sent_again_with_credentials(
        call_proxies, call_gateways, sipp_run, root):
    outgoing, incoming = "relayed-sms-text", "hello-from-afar"
    far = sipp_run(SCENARIOS / "message_challenged.xml", "-key", "auth_secret", SECRET, "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    # The port asks for a MESSAGE with "MSG TARGET" and the body on the next line.
    send_port_text(root, f"MSG 600\n{outgoing}")
    status, out = far.finish()
    assert status == 0, out
    sender = calling_the_telephone(sipp_run, gateway, "send_message.xml",
                                   "-key", "text", incoming)
    status, out = sender.finish()
    assert status == 0, out
    logged(gateway.programs["portd"], "fxs 0: MSG sipp ", incoming)


def test_a_flash_holds_the_call_and_a_second_flash_resumes_it_with_sound(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "caller_holds.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    texts = port_texts(gateway)
    dial(gateway, "600")
    texts.wait("CONNECTED")
    gateway.board.command("phone flash")
    texts.wait("dl")  # held, the telephone may dial another call
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    assert echo_blocks(gateway, root, seconds=1.0) == 0, "the held party still heard us"
    gateway.board.command("phone flash")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root, seconds=1.5)
    gateway.board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out


NO_ANSWER_SECONDS = 16  # the shortest limit the store admits


def test_a_call_never_answered_is_cancelled_at_the_callers_limit(
        build, call_proxies, call_gateways, sipp_run, root):
    subprocess.run([build / "bin" / "syscfg", "set", "CALLEE_UNANSWER_EXP",
                    str(NO_ANSWER_SECONDS)], check=True, env={"GATEWAY_ROOT": str(root)})
    far = sipp_run(SCENARIOS / "ring_until_cancelled.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    texts = port_texts(gateway)
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 180 INVITE" in line)
    rang = time.monotonic()
    proxy.expect(lambda line: " CANCEL " in line, timeout=NO_ANSWER_SECONDS + 5)
    assert time.monotonic() - rang > NO_ANSWER_SECONDS - 1, "given up too soon"
    texts.wait("display CALL END", "bz")
    status, out = far.finish()
    assert status == 0, out
    back_to_idle(gateway, texts)


def test_hanging_up_on_a_held_call_rings_the_telephone_back_and_lifting_reconnects_it(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "caller_holds.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, numbers={"600": far.address})
    texts = port_texts(gateway)
    dial(gateway, "600")
    texts.wait("CONNECTED")
    gateway.board.command("phone flash")
    texts.wait("dl")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    gateway.board.command("phone hangup")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    texts.wait("CONNECTED")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root, seconds=1.5)
    gateway.board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out


def test_a_call_offered_without_sdp_is_answered_with_an_offer_and_has_sound(
        call_proxies, call_gateways, sipp_run, root):
    proxy, gateway = registered_gateway(call_proxies, call_gateways)
    far = calling_the_telephone(sipp_run, gateway, "late_offer_call.xml", "-d", "3500")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    hears_the_echo(gateway, root, seconds=1.5)  # our offer in the 200, the answer in the ACK
    status, out = far.finish()
    assert status == 0, out
    gateway.board.command("phone hangup")


def test_a_cancel_that_crosses_the_answer_leaves_the_call_up(
        call_proxies, call_gateways, sipp_run, root):
    proxy, gateway = registered_gateway(call_proxies, call_gateways)
    far = calling_the_telephone(sipp_run, gateway, "cancel_crossing_answer.xml", "-d", "3500")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    hears_the_echo(gateway, root, seconds=1.5)
    status, out = far.finish()  # a BYE of ours before the far end's would fail the run
    assert status == 0, out
    gateway.board.command("phone hangup")


def test_calls_to_a_forwarded_account_are_sent_on_with_302(
        call_proxies, call_gateways, sipp_run):
    proxy, gateway = registered_gateway(call_proxies, call_gateways, "-f", "700", "-t", "1")
    far = calling_the_telephone(sipp_run, gateway, "forwarded.xml")
    status, out = far.finish()
    assert status == 0, out
    redirect = far.messages().split("SIP/2.0 302", 1)[1].split("\n\n", 1)[0]
    assert "Contact: <sip:700@" in redirect or "Contact: sip:700@" in redirect, redirect


def test_message_waiting_notices_reach_the_port(call_proxies, call_gateways, sipp_run):
    proxy, gateway = registered_gateway(call_proxies, call_gateways)
    texts = port_texts(gateway)
    for waiting, shown in (("yes", "MWI1"), ("no", "MWI")):
        far = calling_the_telephone(sipp_run, gateway, "notify_message_summary.xml",
                                    "-key", "waiting", waiting)
        status, out = far.finish()
        assert status == 0, out
        texts.wait(shown)


KEY_INFO_BODIES = {  # how each setting sends the keys 1, 5 and *
    "2": [b"Signal=1\nDuration=160", b"Signal=5\nDuration=160", b"Signal=*\nDuration=160"],
    "3": [bytes([1]), bytes([5]), bytes([10])],  # the event code leads the 4-byte body
}


def info_bodies(log, method):
    """The bodies of the INFO requests in a SIPp message log (which ends lines with a bare
    newline), in order: the text, or the telephone event's leading byte."""
    bodies = []
    for part in log.split("INFO sip:")[1:]:
        head, _, rest = part.partition("\n\n")
        assert ("Content-Type: audio/telephone-event" in head) == (method == "3"), head
        data = rest.encode("latin-1")
        bodies.append(data[:1] if method == "3" else data.split(b"\n\n")[0].rstrip(b"\n"))
    return bodies


@pytest.mark.parametrize("method", sorted(KEY_INFO_BODIES))
def test_keys_reach_the_far_end_as_info_requests_as_the_setting_selects(
        method, call_proxies, call_gateways, sipp_run):
    far = sipp_run(SCENARIOS / "answer_with_info_keys.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, "--obddtmf", method,
                                        numbers={"600": far.address})
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    gateway.board.command("phone keys 15*")
    for _ in range(3):
        proxy.expect(lambda line: "reply 200 INFO" in line)
    gateway.board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out
    assert info_bodies(far.messages(), method) == KEY_INFO_BODIES[method]


def udp_ports_of(pid):
    """The local UDP ports of a process's own sockets."""
    inodes = set()
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("udp", "udp6"):
        for row in pathlib.Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = row.split()
            if fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def test_a_fax_tone_switches_the_call_to_t38_on_the_reopened_channel(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "answer_then_fax.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, "--t38",
                                        voxd_options=["--enable-fax"],
                                        numbers={"600": far.address})
    texts = port_texts(gateway)
    dial(gateway, "600")
    texts.wait("CONNECTED")
    send_port_text(root, "ced")  # the port heard a fax machine's answer tone
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    # Our offer comes first in the log, then the answer.
    offers = re.findall(r"^m=image (\d+) udptl t38", far.messages(), re.M)
    assert offers, "no T.38 offer"
    voxd = gateway.programs["voxd"].proc.pid
    deadline = time.monotonic() + 5
    while int(offers[0]) not in udp_ports_of(voxd):
        assert time.monotonic() < deadline, (
            f"port {offers[0]} is not the fax channel's: {udp_ports_of(voxd)} "
            f"{re.findall(r'^m=.*', far.messages(), re.M)}")
        time.sleep(0.05)
    gateway.board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out


def waiting_behind_a_call(call_proxies, call_gateways, sipp_run, far_scenario, caller_scenario,
                          talk_ms):
    """With --dispatch, the telephone calls 600 (SIPp playing `far_scenario`), and a second
    caller (`caller_scenario`) waits; the port has been shown the waiting call."""
    far = sipp_run(SCENARIOS / far_scenario, "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, "--dispatch",
                                        numbers={"600": far.address})
    texts = port_texts(gateway)
    dial(gateway, "600")
    texts.wait("CONNECTED")
    second = calling_the_telephone(sipp_run, gateway, caller_scenario, "-d", str(talk_ms))
    texts.wait("PEND-15551234")
    return proxy, gateway, far, second


def test_a_waiting_call_dispatched_by_the_port_holds_the_first_and_is_answered(
        call_proxies, call_gateways, sipp_run, root):
    proxy, gateway, far, second = waiting_behind_a_call(
        call_proxies, call_gateways, sipp_run, "caller_holds.xml", "call_from_alice.xml", 2500)
    send_port_text(root, "DISPATCH 5")  # hold the current call, answer the waiting one
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    proxy.expect(lambda line: "reply 200 INVITE" in line)  # the first call is held
    hears_the_echo(gateway, root, seconds=1.0)  # the second caller, answered
    status, out = second.finish()
    assert status == 0, out
    # The second caller hung up; hanging up rings the telephone back for the held call.
    gateway.board.command("phone hangup")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root, seconds=1.0)
    gateway.board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out


@pytest.mark.parametrize("command, scenario", [
    ("DISPATCH 1", "waiting_call_held.xml"),  # answer the waiting call, and hold it at once
    ("DISPATCH 2", "waiting_call_refused.xml"),  # refuse it as busy
])
def test_the_port_keeps_the_call_in_hand_and_answers_or_refuses_the_waiting_one(
        command, scenario, call_proxies, call_gateways, sipp_run, root):
    _, gateway, far, second = waiting_behind_a_call(
        call_proxies, call_gateways, sipp_run, "answer_keeping_routes.xml", scenario, 1000)
    send_port_text(root, command)
    status, out = second.finish()
    assert status == 0, out
    hears_the_echo(gateway, root, seconds=1.0)  # the first call is still the one in hand
    gateway.board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out


DIALECTS = {  # option: what the port gets on the answer, and at the end, of a received call
    "": (["ss", "CONNECTED", "callstate 5551234,Alice,0"],
         ["bz", "display CALL END", 'CDR I 5551234 "Alice" ']),
    "--oldui": (["ss", "CONNECTED", "callstate 5551234,Alice,0"], ["REASON CALLEND", "hu"]),
    "--newui": (["STATE CCP/1.0\nphone-state: CONNECTED\n"],
                ["INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 5551234\nname: Alice\n",
                 "STATE CCP/1.0\nphone-state: CALL-END\n"]),
}


@pytest.mark.parametrize("dialect", sorted(DIALECTS))
def test_line_states_and_call_records_reach_the_port_in_each_dialect(
        dialect, call_proxies, call_gateways, sipp_run, port):
    # The test is the port: the port controller speaks only the plain dialect.
    peer = port(0)
    proxy, gateway = registered_gateway(call_proxies, call_gateways,
                                        *([dialect] if dialect else []), portd=False)
    far = calling_the_telephone(sipp_run, gateway, "call_from_alice.xml", "-d", "1000")
    peer.expect(lambda text: text.startswith("rg"))
    peer.send("hd")  # lifted
    answer, end = DIALECTS[dialect]
    for wanted in answer + end:
        peer.expect(lambda text: text.startswith(wanted))
    status, out = far.finish()
    assert status == 0, out
    peer.send("hu")


def key_blocks(samples, low, high):
    """How many 20 ms blocks of the samples carry mostly the key tone of that frequency pair."""

    count = 0
    for start in range(0, len(samples) - BLOCK + 1, BLOCK):
        block = samples[start:start + BLOCK]
        energy = sum(x * x for x in block)
        if (energy > BLOCK * 300 ** 2
                and tone_power(block, low) + tone_power(block, high) > 0.6 * energy):
            count += 1
    return count


def test_keys_go_in_band_in_the_sound_when_the_setting_says_so(
        call_proxies, call_gateways, sipp_run, udp_listener):
    sink, far, gateway = call_into_a_sink(call_proxies, call_gateways, sipp_run, udp_listener,
                                          "0")
    gateway.board.command("phone keys 1")
    samples, events = [], 0
    end = time.monotonic() + 1.5
    while time.monotonic() < end:
        _, data = sink.expect(lambda data: len(data) > 12)
        if data[1] & 0x7F == TELEPHONE_EVENT:
            events += 1
        elif data[1] & 0x7F == 0:  # PCMU
            samples += [ulaw_to_linear(byte) for byte in data[12:]]
    assert events == 0, "the key went as a telephone event"
    assert key_blocks(samples, 697, 1209) >= 3, "the key did not travel in the sound"
    gateway.board.command("phone hangup")
    status, out = far.finish()
    assert status == 0, out


def test_a_ringing_call_declined_by_the_port_gets_the_status_it_gave(
        call_proxies, call_gateways, sipp_run, root):
    proxy, gateway = registered_gateway(call_proxies, call_gateways)
    texts = port_texts(gateway)
    far = calling_the_telephone(sipp_run, gateway, "declined.xml")
    gateway.board.wait_event("phone ring on")
    send_port_text(root, "hu 603")
    status, out = far.finish()
    assert status == 0, out
    texts.wait("idle", 'CDR I sipp "sipp" 0 0')
    gateway.board.wait_event("phone ring off")
