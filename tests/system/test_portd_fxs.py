"""portd's telephone port on the simulated board, judged by what sipua's end of the link gets and
what the telephone hears: lifting, dial tone, digits, hang-up, ringing, the caller's identity as a
receiver that we did not write decodes it from the recorded line under each signalling type, and
the LED and status keys that follow registration and the hook."""
import array
import re
import socket
import time

import pytest

from call_helpers import caller_id_text, tone_power
from portd_fixtures import gateways, setting  # noqa: F401  (the fixture)
from sipua_fixtures import store, wait_until


@pytest.fixture
def gateway(gateways):
    return gateways()


def test_a_call_from_lift_to_hang_up(gateway):
    control, peer = gateway
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    peer.send("dl")
    control.wait_event("phone tone dial")
    control.command("phone keys 123#")  # the pound key ends the number
    assert peer.receive() == "123\n"
    control.wait_event("phone tone off")
    peer.send("wt")
    control.wait_event("phone tone ringback")
    control.command("phone hangup")
    assert peer.receive() == "hu\n"


def test_texts_that_mean_nothing_change_nothing(gateway):
    control, peer = gateway
    for junk in ("x" * 300, "", "XYZZY", "DTMF", "DTMF A", "rg" + "\n" * 3 + "y" * 400):
        peer.send(junk)
    control.wait_event("phone ring on")  # only the "rg" line among them rings
    peer.send("idle")
    control.wait_event("phone ring off")
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    peer.nothing_for(0.5)


def test_ringing_and_the_callers_identity(gateway, root):
    control, peer = gateway
    recording = root / "line.raw"
    control.command(f"phone record {recording}")
    peer.send("ci(5551234,ALICE)")
    control.wait_event("phone ring on")
    control.wait_event("phone ring off")
    control.wait_event("phone ring on", seconds=6)  # rings again after the data
    control.command("phone record")
    decoded = caller_id_text(recording)
    assert "5551234" in decoded and "ALICE" in decoded, decoded
    control.command("phone lift")
    control.wait_event("phone ring off")
    assert peer.receive() == "hd\n"


LED_PIN = 12


def next_events(control, prefixes, seconds, count=None):
    """The board's next events that begin with one of `prefixes`, with the time each arrived,
    over `seconds` or up to the `count`th."""
    got = []
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0 and len(got) != count:
        control.sock.settimeout(left)
        try:
            line = control._line()
        except socket.timeout:
            break
        if line.startswith(prefixes):
            got.append((time.monotonic(), line))
    return got


def pin_changes(control, seconds):
    """The LED pin's levels written over the next `seconds`, with the time of each."""
    return [(at, int(line.split()[2]))
            for at, line in next_events(control, f"gpio {LED_PIN} ", seconds)]


def blink_period(changes):
    """The time between the last two changes: after a "SYNC" the first gap is two periods."""
    assert len(changes) >= 2 and all(a[1] != b[1] for a, b in zip(changes, changes[1:])), changes
    return changes[-1][0] - changes[-2][0]


def test_the_led_and_the_status_key_follow_registration_and_the_hook(gateways, build, root):
    control, peer = gateways(S_L1_LED=str(LED_PIN), LED_BLINKING="1")
    # Registered: a slow blink, and the store shows the line logged in.
    wait_until(lambda: setting(build, root, "STATUS_FXS0") == "LOGIN", what="LOGIN")
    assert setting(build, root, "WD_TIMER") == "1000"
    blinking = pin_changes(control, 3.5)
    assert 0.8 < blink_period(blinking) < 1.2
    # Off hook the LED is lit and stays lit; on hook it goes dark and blinks again.
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    before = [int(e.split()[2]) for e in control.events if e.startswith(f"gpio {LED_PIN} ")]
    levels = [level for _, level in pin_changes(control, 1.5)]
    # A blink step may still land as the hook changes; after the lift, only lit.
    assert all(level == 0 for level in levels[1:]), levels
    assert (levels or before or [blinking[-1][1]])[-1] == 0, levels
    control.command("phone hangup")
    assert peer.receive() == "hu\n"
    after = pin_changes(control, 3.5)
    # Every LED starts again in step: dark for two periods, then one period lit, one dark.
    assert after[0][1] == 1 and 1.8 < after[1][0] - after[0][0] < 2.2, after
    assert 0.8 < blink_period(after) < 1.2, after
    # Logged out: the store says so and the LED blinks fast.
    peer.send("RSIP")
    wait_until(lambda: setting(build, root, "STATUS_FXS0") == "LOGOUT", what="LOGOUT")
    assert setting(build, root, "WD_TIMER") == "100"
    assert blink_period(pin_changes(control, 1.0)) < 0.2


# Each signalling type's events on the line around the data, in order.
CID_SEQUENCES = {
    "DT_AS_NORING": ["phone tone alert", "phone tone off"],
    "DT_AS_RING": ["phone tone alert", "phone tone off", "phone ring on"],
    "LR_DT_AS_NORING": ["phone polarity reversed", "phone tone alert", "phone tone off"],
    "LR_DT_AS_RING": ["phone polarity reversed", "phone tone alert", "phone tone off",
                      "phone ring on"],
    "RP_AS_NORING": ["phone ring on", "phone ring off", "phone tone off"],
    "RP_AS_RING": ["phone ring on", "phone ring off", "phone tone off", "phone ring on"],
    "SEND_AF_1ST_RING": ["phone ring on", "phone ring off", "phone tone off", "phone ring on"],
}
LINE_EVENTS = ("phone ring ", "phone tone ", "phone polarity ")


def decoded_cid(recording):
    out = caller_id_text(recording)
    return next((line for line in out.splitlines() if line.startswith("CLIPFSK: CS ")), "")


def alert_heard(recording, low=2130, high=2750, block=160):
    """Whether some 20 ms of the recording is mostly the two tones of the alert together."""
    samples = array.array("h", recording.read_bytes())
    for start in range(0, len(samples) - block + 1, block):
        part = samples[start:start + block]
        energy = sum(x * x for x in part)
        if energy < block * 300 ** 2:
            continue
        a, b = tone_power(part, low), tone_power(part, high)
        if a > 0.3 * energy and b > 0.3 * energy:
            return True
    return False


def line_events(control, seconds, count=None):
    """The ring, tone and polarity events of the next `seconds`, or up to the `count`th; those
    that came while a command waited for its answer count first."""
    got = [e for e in control.events if e.startswith(LINE_EVENTS)]
    control.events.clear()
    left = None if count is None else count - len(got)
    return got + [line for _, line in next_events(control, LINE_EVENTS, seconds, left)]


def test_each_caller_id_signalling_type_frames_the_data_as_it_should(gateways, build, root):
    # Settings are read at the start of every sequence; short pauses keep the test quick.
    control, peer = gateways(DELAY_AF_CID="0", DELAY_BF_CAS="100", CID_FIRST_RING_DURATION="300")
    for kind, expected in CID_SEQUENCES.items():
        store(build, root, CID_SIGNALING_TYPE=kind)
        recording = root / f"cid-{kind}.raw"
        control.command(f"phone record {recording}")
        control.events.clear()
        peer.send("ci(5551234,ALICE)")
        got = line_events(control, 4.0, count=len(expected))
        rings_after = expected[-1] == "phone ring on"
        if rings_after:
            control.command("phone record")  # the data must be whole before that ring
        # Nothing more follows: no ring where the type has none after the data.
        extra = line_events(control, 1.0 if rings_after else 2.5)
        control.command("phone record")
        assert got == expected and not extra, f"{kind}: {got} then {extra}"
        line = decoded_cid(recording)
        assert "CID=5551234" in line and "CNT=ALICE" in line, f"{kind}: {line!r}"
        assert alert_heard(recording) == ("phone tone alert" in expected), kind
        # The line returns to rest before the next call.
        peer.send("idle")
        line_events(control, 0.3)


def test_keys_typed_in_a_call_stay_out_of_the_log(gateways):
    control, peer = gateways(INBAND_DTMF="0")  # the keys go to sipua as texts, not in the voice
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    peer.send("dl")
    control.command("phone keys 600#")
    assert peer.receive() == "600\n"
    peer.send("CONNECTED")
    control.command("phone keys 9375#")  # a bank's PIN, asked for in the call
    assert [peer.receive() for _ in "9375#"] == [f"{key}\n" for key in "9375#"]
    peer.send("DTMF 4")  # and the far end's key, played to the telephone
    control.wait_event("phone key 4")
    control.command("phone hangup")
    assert peer.receive() == "hu\n"

    portd = gateways.started[0]
    wait_until(lambda: any(line.endswith("text=hu") for line in portd.lines), what="the hang-up")
    log = "\n".join(portd.lines)
    assert "9375" not in log, log
    # No line ends in keys of the call, one or several, after a separator ("key: 4",
    # "input=600#93", "DTMF 4", "fxs0:9").
    typed = set("9375#4")
    ends = [re.search(r"[:= ]([0-9*#]+)$", line) for line in portd.lines]
    leaking = [m.string for m in ends if m and set(m.group(1)) <= typed]
    assert not leaking, leaking
