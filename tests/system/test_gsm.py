"""The GSM line on the board: the module's power-up and registration, coverage lost and found,
a hung module power-cycled, and calls both ways through the GSM port, judged by the AT lines the
module receives, the texts sipua's side of the port link receives and what the far GSM party
hears. The module's start takes most of a minute, so one gateway serves every step here, in
order; sipua's side of the port link is played by the test."""
import os
import pathlib
import subprocess
import time

import pytest

from call_helpers import SCENARIOS, hears_the_echo, registered_gateway
from gsm_fixtures import GSM, gsm_gateway
from sipua_fixtures import store, wait_until

# The steps share one gateway and each expects the one before it to have ended cleanly, so one
# worker runs them all, in order.
pytestmark = pytest.mark.xdist_group("gsm_steps")


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    """One gateway for the steps of this file (per test worker), started and registered once:
    the start's AT lines and texts are kept for the test that judges them."""
    build = pathlib.Path(os.environ.get("GATEWAY_BUILD", "build/asan")).resolve()
    root = tmp_path_factory.mktemp("gsm")
    for sub in ("etc", "tmp", "home"):
        (root / sub).mkdir()
    made = gsm_gateway(build, root)
    try:
        line = made.sipua[GSM]
        line.expect("HWF")
        line.expect("HWS", seconds=30)
        # The one-time settings end with the last forwarding reason; the module is free then.
        made.startup = collect_until(made.board, "gsm at AT+CCFC=3,4", seconds=60)
        line.send("SVRD")  # sipua: the GSM line is registered
    except BaseException:
        made.stop()
        raise
    yield made
    made.stop()


def collect_until(board, wanted, seconds):
    """Every board event up to and with the wanted one."""
    seen, board.events = board.events, []
    deadline = time.monotonic() + seconds
    while wanted not in seen:
        left = deadline - time.monotonic()
        assert left > 0, f"no '{wanted}'; events: {seen}"
        board.sock.settimeout(left)
        seen.append(board._line())
    return seen


def fresh(gateway):
    """Forgets what earlier steps left: board events and port texts."""
    gateway.board.command("help")
    gateway.board.events.clear()
    gateway.sipua[GSM].forget()
    return gateway.sipua[GSM]


def test_the_module_starts_registers_and_sets_the_network_services(gateway):
    assert gateway.get("GSM_STATUS") == "LOGIN"
    assert gateway.get("GSM_MODULE") == "MTK2"
    assert gateway.get("GSM_SIGNAL") == " 20"
    assert gateway.get("GSM_SIM") == "INSERTED"
    assert gateway.get("GSM_IMEI") == "356938035643809"
    assert gateway.get("L1_GSM_CW_STATUS") == "ON"
    assert gateway.get("L1_GSM_CF_BUSY_STATUS") == "5550100"
    commands = [event[len("gsm at "):] for event in gateway.startup
                if event.startswith("gsm at ")]
    assert "AT+CGMM" in commands
    expected = ["AT+CCWA=1,1", "AT+CCFC=0,4", 'AT+CCFC=1,3,"5550100"', "AT+CCFC=2,4"]
    assert [c for c in commands if c.startswith(("AT+CCWA", "AT+CCFC"))][:4] == expected


def test_lost_coverage_is_reported_and_found_again_with_answers_split_at_every_byte(gateway):
    line = fresh(gateway)
    gateway.board.command("gsm split 1")
    gateway.board.command("gsm network off")
    line.expect("HWF", seconds=15)
    assert gateway.get("GSM_STATUS") == "LOGOUT"
    gateway.board.command("gsm network on")
    line.expect("HWS", seconds=15)
    gateway.board.command("gsm split 0")


def test_a_gsm_caller_dials_a_voip_number_with_keys_in_the_audio(gateway):
    line = fresh(gateway)
    gateway.board.command("gsm call 5551234")
    gateway.at("ATA", seconds=10)
    gateway.board.wait_event("gsm connected")
    line.expect("hd")
    time.sleep(0.5)
    gateway.board.command("gsm keys 600")
    line.expect("RPID 5551234", seconds=10)
    line.expect("600")
    # The VoIP callee answers and later hangs up: the GSM call ends with it.
    line.send("CONNECTED")
    line.send("idle")
    line.expect("hu")
    gateway.at("ATH")
    gateway.board.wait_event("gsm ended")


def test_a_gsm_caller_reaches_the_fixed_voip_number_and_hangs_up_first(gateway):
    line = fresh(gateway)
    gateway.set(L1_FW_NUM_TO_VOIP="700")
    gateway.board.command("gsm call +4930123")
    line.expect("hd", seconds=10)
    line.expect("RPID +4930123")
    line.expect("700")
    line.send("CONNECTED")
    gateway.at("ATA")
    gateway.board.wait_event("gsm connected")
    gateway.board.command("gsm hangup")
    line.expect("hu", seconds=10)
    line.send("idle")  # as the agent answers a hang-up, so the port is at rest for the next ring
    gateway.set(L1_FW_NUM_TO_VOIP="")


def test_an_untrusted_gsm_caller_is_rejected_and_barred_calls_are_hung_up(gateway):
    fresh(gateway)
    gateway.set(L1_FW2VOIP_AUTH_MODE="TRUSTLIST")
    gateway.board.command("gsm call 5559999")
    gateway.at("ATH", seconds=10)
    gateway.board.wait_event("gsm ended")
    gateway.set(L1_FW2VOIP_AUTH_MODE="", L1_DISABLE_IN="1")
    gateway.board.command("gsm call 5559999")
    gateway.at("ATH", seconds=10)
    gateway.board.wait_event("gsm ended")
    gateway.set(L1_DISABLE_IN="0")


def test_a_caller_number_that_is_no_number_is_taken_as_withheld(gateway):
    line = fresh(gateway)
    gateway.set(L1_FW_NUM_TO_VOIP="700")
    gateway.board.command("gsm clip 555<sip:x@evil>;a=b")
    wait_until(lambda: "700" in line.texts(), what="the forward to 700")
    assert "hd" in line.heard
    assert not [text for text in line.heard if text.startswith("RPID")], line.heard
    line.send("CONNECTED")
    gateway.at("ATA")
    gateway.board.command("gsm hangup")
    line.expect("hu", seconds=10)
    line.send("idle")  # as the agent answers a hang-up, so the port is at rest for the next ring
    gateway.set(L1_FW_NUM_TO_VOIP="")


def test_a_voip_call_dials_the_gsm_number_sends_keys_and_ends_both_legs(gateway):
    line = fresh(gateway)
    line.send("fw5550123")
    gateway.board.wait_event("gsm dialled 5550123", seconds=10)
    line.expect("hd")
    gateway.board.command("gsm answer")
    line.send("DTMF 5")
    gateway.at("AT+VTS=5", seconds=10)
    gateway.board.command("gsm hangup")
    line.expect("hu", seconds=10)
    # A number that would carry a command is never dialled; its VoIP leg ends at once.
    line.send("fw1;\rAT+CFUN=0")
    line.expect("hu", seconds=10)
    line.send("fw5550124")
    gateway.board.wait_event("gsm dialled 5550124", seconds=10)
    line.send("idle")  # the VoIP caller hangs up
    gateway.at("ATH", seconds=10)


def test_a_check_that_cannot_be_met_refuses_both_ways_and_says_why(gateway):
    line = fresh(gateway)
    gateway.set(L1_FW2VOIP_AUTH_MODE="passwd", L1_FW2PSTN_AUTH_MODE="PASSWD")
    gateway.board.command("gsm call 5551234")
    gateway.at("ATH", seconds=10)
    gateway.board.wait_event("gsm ended")
    line.expect("hu")  # the refused GSM call is no VoIP call either
    line.send("fw5550126")
    line.expect("hu", seconds=10)
    gateway.board.command("help")
    assert "gsm dialled 5550126" not in gateway.board.events
    log = gateway.portd.output()
    assert 'call refused: L1_FW2VOIP_AUTH_MODE "passwd" is no mode' in log
    assert ("call refused: L1_FW2PSTN_AUTH_MODE is PASSWD and L1_FW_TO_PSTN_PASSWD is not set"
            in log)
    gateway.set(L1_FW2VOIP_AUTH_MODE="", L1_FW2PSTN_AUTH_MODE="")


def test_a_check_that_cannot_be_met_is_named_at_start(build, root):
    store(build, root, L1_FW2PSTN_AUTH_MODE="Passwd")
    made = gsm_gateway(build, root)
    try:
        wait_until(lambda: 'L1_FW2PSTN_AUTH_MODE "Passwd" is no mode' in made.portd.output(),
                   what="the log line")
    finally:
        made.stop()


def test_a_hung_module_is_power_cycled_and_calls_work_again(gateway):
    line = fresh(gateway)
    gateway.board.command("gsm hang")
    line.expect("HWF", seconds=70)
    gateway.board.wait_event("gpio 5 1", seconds=10)
    line.expect("HWS", seconds=30)
    line.send("fw5550125")
    gateway.board.wait_event("gsm dialled 5550125", seconds=10)
    gateway.board.command("gsm busy")
    line.expect("hu", seconds=10)
    # The module is set up again after its power cycle; later steps find it free.
    gateway.at("AT+CCFC=3,4", seconds=60)


# ---- the whole gateway: sipua behind Kamailio, voxd carrying the voice, SIPp as the VoIP party.

def gsm_registered(gateway):
    wait_until(lambda: gateway_status(gateway) == "LOGIN", seconds=40, what="GSM registration")


def gateway_status(gateway):
    done = subprocess.run([str(gateway.build / "bin" / "syscfg"), "get", "GSM_STATUS"],
                          env=gateway.env, capture_output=True, text=True)
    return done.stdout.strip()


def gsm_hears_the_echo(gateway, root, seconds=2.5):
    """The far GSM party speaks a tone and must hear it come back from the VoIP side."""
    hears_the_echo(gateway, root, seconds, end="gsm")


def test_voip_and_gsm_call_each_other_through_the_gateway_with_sound_both_ways(
        build, root, call_proxies, call_gateways, sipp_run):
    store(build, root, L1_FW_NUM_TO_VOIP="600", L1_V_DIGIT_MAP="6xx")
    echo = sipp_run("uas", "-m", "2", "-rtp_echo")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, "--gateway", "1",
                                        "--df-line", "2", gsm_line=True,
                                        numbers={"600": echo.address})
    gsm_registered(gateway)
    board = gateway.board
    # A GSM caller reaches the fixed VoIP number with the caller's identity.
    board.command("gsm call 5551234")
    proxy.expect(lambda line: " INVITE ruri=sip:600@" in line, timeout=20)
    board.wait_event("gsm connected", seconds=15)
    gsm_hears_the_echo(gateway, root)
    board.command("gsm hangup")
    proxy.expect(lambda line: " BYE " in line)

    # Without the fixed number the GSM caller dials it after the answer. The module polls a
    # ringing call once its one-time settings after the registration are through.
    subprocess.run([str(build / "bin" / "syscfg"), "unset", "L1_FW_NUM_TO_VOIP"],
                   env=gateway.env, check=True)
    board.wait_event("gsm at AT+CCFC=3,4", seconds=40)
    board.command("gsm call 5551234")
    board.wait_event("gsm connected", seconds=15)
    time.sleep(0.5)
    board.command("gsm keys 600")
    proxy.expect(lambda line: " INVITE ruri=sip:600@" in line, timeout=20)
    time.sleep(1.0)
    gsm_hears_the_echo(gateway, root)
    board.command("gsm hangup")
    proxy.expect(lambda line: " BYE " in line)
    status, out = echo.finish()
    assert status == 0, out

    # A VoIP caller dials a GSM number in gateway mode; the VoIP side ends both legs.
    caller = sipp_run(SCENARIOS / "call_from_alice.xml", f"127.0.0.1:{gateway.sip_port}",
                      "-s", "5550123", "-m", "1", "-d", "6000", "-rtp_echo")
    board.wait_event("gsm dialled 5550123", seconds=15)
    board.command("gsm answer")
    gsm_hears_the_echo(gateway, root)
    status, out = caller.finish()
    assert status == 0, out
    board.wait_event("gsm at ATH", seconds=10)
    board.wait_event("gsm ended")
