"""The telephone as the gateway's keypad console, on the simulated board with the real portd: a
star code reads an address aloud, network settings typed on the keypad are checked, stored and
applied, and the remote-administration program starts with the address typed. Programs and the
applying of settings reach the board as its system events, never the host."""
import array
import math

from portd_fixtures import gateways, setting  # noqa: F401  (the fixture)
from sipua_fixtures import store, wait_until

DIAL_TIME_OUT = 5  # seconds after the last key, when AUTODIAL_TIME is not set


def loud_for(path, seconds):
    """Whether the recording holds that much sound that is not silence."""
    if not path.exists():
        return False
    samples = array.array("h")
    data = path.read_bytes()
    samples.frombytes(data[:len(data) // 2 * 2])
    block = 80  # 10 ms
    loud = sum(1 for i in range(0, len(samples) - block, block)
               if math.sqrt(sum(x * x for x in samples[i:i + block]) / block) > 300)
    return loud * block / 8000 >= seconds


def test_star_codes_read_set_and_start(build, root, gateways):  # noqa: F811
    control, peer = gateways(PORTD_OP_MODE="4")
    store(build, root, **{"@eth1_ip": "10.1.2.3"})
    recording = root / "phone.raw"

    # The PC port's address is read aloud, digit by digit.
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    control.command(f"phone record {recording}")
    control.command("phone keys *02")
    wait_until(lambda: loud_for(recording, 1.5), seconds=20, what="the address spoken")
    control.command("phone record")
    control.command("phone hangup")
    assert peer.receive() == "hu\n"

    # An address that is not four numbers up to 255 is refused and changes nothing stored. Every
    # key typed in the entry silences the line once; the key after the pound shows that the
    # pound has been handled.
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    control.events.clear()
    control.command("phone keys *031*2*3*999#5")
    for _ in range(3 + 1 + 9 + 1):  # the code, the entry's start, the address, the marker
        control.wait_event("phone tone off")
    assert "system apply" not in control.events
    control.command("phone hangup")
    assert peer.receive() == "hu\n"
    assert setting(build, root, "ETH0_IPADDR") == ""

    # A good one is stored, applied and saved, and the telephone hears the confirmation.
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    control.command("phone keys *03192*168*0*5#")
    control.wait_event("system apply", seconds=20)
    control.wait_event("phone tone beep")
    assert setting(build, root, "ETH0_IPADDR") == "192.168.0.5"
    assert setting(build, root, "ETH0_MODE") == "FIXED"
    assert "ETH0_IPADDR=192.168.0.5" in (root / "etc" / "syscfg").read_text()
    control.command("phone hangup")
    assert peer.receive() == "hu\n"

    # The network reset restores the defaults and is not dialled as a number afterwards.
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    control.command("phone keys *32610574")
    control.wait_event("system apply", seconds=20)
    assert setting(build, root, "ETH0_MODE") == "AUTO"
    assert setting(build, root, "ETH1_IPADDR") == "192.168.8.1"
    peer.nothing_for(DIAL_TIME_OUT + 1)  # a number left behind would have been dialled by now
    control.command("phone hangup")
    assert peer.receive() == "hu\n"

    # Remote administration: the web program with the typed address and port.
    control.command("phone lift")
    assert peer.receive() == "hd\n"
    control.command("phone keys *20")
    control.command("phone keys 1*2*3*4*80#")
    control.wait_event(f"system exec {root}/usr/bin/ovra-web 1.2.3.4:80", seconds=20)
    control.command("phone hangup")
    assert peer.receive() == "hu\n"


def test_codes_that_do_nothing_here_are_dialled_as_typed(build, root, gateways):  # noqa: F811
    # Without PSTN bypass, switching to the PSTN line and enabling or disabling the port have
    # nothing to act on: the keys are a number like any other.
    control, peer = gateways()
    for typed in ("*123#", "*301#", "*311#"):
        control.command("phone lift")
        assert peer.receive() == "hd\n"
        control.command(f"phone keys {typed}")
        assert peer.receive() == typed[:-1] + "\n", typed
        control.command("phone hangup")
        assert peer.receive() == "hu\n"
