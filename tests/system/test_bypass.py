"""The telephone switched through to the GSM line, which plays the outside (PSTN) line: portd's
local audio loop carries the sound between the two ports, a star code or a route rule parts them
again, and after that no sound crosses. The GSM module's start takes most of a minute, so one
gateway serves every step, in order; sipua's side of both port links is played by the test."""
import os
import pathlib
import time

import pytest

from call_helpers import tone_blocks, write_tone
from gsm_fixtures import GSM, gsm_gateway
from sipua_fixtures import wait_until

PHONE = 0
TONE_SECONDS = 1.5


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    build = pathlib.Path(os.environ.get("GATEWAY_BUILD", "build/asan")).resolve()
    root = tmp_path_factory.mktemp("bypass")
    for sub in ("etc", "tmp", "home"):
        (root / sub).mkdir()
    made = gsm_gateway(build, root)
    try:
        made.set(FXO_MODE="PSTNBYPASS")
        wait_until(lambda: (root / "tmp" / ".zelui0").exists(), what="portd's links")
        made.sipua[PHONE].send("SVRD")
        made.sipua[GSM].expect("HWS", seconds=90)  # the module is registered
        # A GSM call stands for the outside line's call: the module passes audio only in a call.
        made.sipua[GSM].send("fw5550123")
        made.board.wait_event("gsm dialled 5550123", seconds=10)
        made.board.command("gsm answer")
        made.board.wait_event("gsm connected", seconds=10)
        yield made
    finally:
        made.stop()


def crosses(gateway, speaker, listener):
    """How many blocks of the speaker's tone the listener hears."""
    tone = gateway.root / f"{speaker}_says.raw"
    heard = gateway.root / f"{listener}_hears.raw"
    write_tone(tone, TONE_SECONDS)
    gateway.board.command(f"{listener} record {heard}")
    gateway.board.command(f"{speaker} say {tone}")
    time.sleep(TONE_SECONDS + 0.3)  # the tone's own length: it is played in real time
    gateway.board.command(f"{listener} record")
    return tone_blocks(heard)


ENOUGH = TONE_SECONDS * 50 / 2  # half of the tone's 20 ms blocks


def test_the_star_code_joins_the_ports_with_sound_and_parts_them(gateway):
    phone = gateway.sipua[PHONE]
    gateway.board.command("phone lift")
    phone.expect("hd")
    gateway.board.command("phone record")  # reads what the lift made the line do
    gateway.board.events.clear()  # every key from here on silences the line once
    gateway.board.command("phone keys *12")
    for _ in "*12":
        gateway.board.wait_event("phone tone off")
    assert crosses(gateway, "phone", "gsm") > ENOUGH
    assert crosses(gateway, "gsm", "phone") > ENOUGH
    gateway.board.command("phone keys *21")  # back to VoIP: the loop ends, both ways
    phone.expect("hu")
    phone.expect("hd")
    assert crosses(gateway, "phone", "gsm") == 0
    assert crosses(gateway, "gsm", "phone") == 0
    gateway.board.command("phone hangup")
    phone.expect("hu")


def test_a_route_rule_takes_a_number_off_the_pstn(gateway):
    phone = gateway.sipua[PHONE]
    gateway.set(L1_DFC="PSTN", L1_VOIP_ROUTE="9x|00x.:voip")
    gateway.board.command("phone lift")
    phone.expect("hd")
    assert crosses(gateway, "phone", "gsm") > ENOUGH  # the default route is the PSTN
    gateway.board.events.clear()  # every key from here on silences the line once
    gateway.board.command("phone keys 001")
    for _ in "001":
        gateway.board.wait_event("phone tone off")
    assert crosses(gateway, "phone", "gsm") == 0  # the rule matched: the ports are parted
    gateway.board.command("phone keys 5#")  # the digits so far are dialled on over VoIP
    phone.expect("0015")
    gateway.board.command("phone hangup")
    phone.expect("hu")
