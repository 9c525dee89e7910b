"""The agent's registrations against a digest-authenticating registrar and a few stand-ins: the
challenge answered, the port told, refreshes, a too brief interval, subscriptions, keepalives,
unregistration, several accounts and numbers, a backup server, a server by name, a wrong
password, a server that returns, and what the REGISTER looks like on the wire."""
import re
import socket
import subprocess
import time

import pytest

from agent_fixtures import media_gateway, name_service  # noqa: F401

SECRET = "s3cret-pw"


class port_side:
    """Stands in for the port controller of line 0: reads the agent's texts, sends its own."""

    def __init__(self, root):
        self.root = root
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(str(root / "tmp" / ".zelui0"))
        self.heard = []

    def expect(self, text, timeout=15.0):
        """Waits for the text (each datagram is a text and its terminating zero byte)."""
        self.expect_each({text}, timeout)

    def expect_each(self, texts, timeout=15.0):
        """Waits until each of the texts has come, in whatever order."""
        waiting = set(texts)
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            assert left > 0, f"{waiting} never came; heard {self.heard}"
            self.socket.settimeout(left)
            try:
                data = self.socket.recv(4096)
            except socket.timeout:
                continue
            # The link's greetings have no terminating zero byte.
            if data in (b"RSIP", b"STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"):
                data += b"\0"
            assert data.endswith(b"\0"), data
            self.heard.append(data[:-1].decode())
            waiting.discard(self.heard[-1])
            if not waiting:
                return

    def say(self, text):
        self.socket.sendto(text.encode() + b"\n", str(self.root / "tmp" / ".zelui_cli0"))


@pytest.fixture
def port(root):
    side = port_side(root)
    yield side
    side.socket.close()


def store(build, root, values):
    for key, value in values.items():
        subprocess.run([build / "bin" / "syscfg", "set", key, str(value)], check=True,
                       env={"GATEWAY_ROOT": str(root)})


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def agent(build, start, server, *options, number="100", login="100", password=SECRET):
    return start([build / "bin" / "sipua", "-s", server, "-u", number, "-l", login,
                  "-p", password, "--lport", free_port(), *options])


def registered(number):
    return lambda line: line.startswith(f"KAM REGISTER user={number} ")


def stop(p):
    p.proc.terminate()
    return p.finish(0)  # a stop asked for ends the loop cleanly


def test_registers_refreshes_at_half_the_expiry_subscribes_and_unregisters(
        build, start, kamailio, media_gateway, port):
    registrar = kamailio({"100": SECRET}, min_expires=1)
    p = agent(build, start, registrar.address, "-e", "4", "--mwi", "1")
    registrar.expect(lambda line: line.startswith("KAM REGISTER challenged user=100"))
    first = registrar.expect(registered("100"))
    assert "expires=4" in first and "cseq=3" in first, first
    began = time.monotonic()
    port.expect("SVRD0")
    registrar.expect(lambda line: "KAM SUBSCRIBE user=100 event=message-summary" in line)
    registrar.expect(registered("100"))
    assert 1.5 < time.monotonic() - began < 3.5, "the refresh comes at half of 4 s"

    port.say(":logout")
    line = registrar.expect(lambda line: registered("100")(line) and ";expires=0" in line)
    port.expect("logout")
    lines = stop(p)
    assert not any(SECRET in line for line in lines), "the password is never logged"


def test_the_new_dialect_reports_registration_and_unregistration_to_the_port(
        build, start, kamailio, media_gateway, port):
    registrar = kamailio({"100": SECRET})
    p = agent(build, start, registrar.address, "--newui")
    report = "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n"
    port.expect(report)
    port.say(":logout")
    registrar.expect(lambda line: registered("100")(line) and ";expires=0" in line)
    port.heard.clear()
    port.expect(report)  # the same report when the account is gone
    stop(p)


def test_a_too_brief_interval_is_raised_to_the_servers_minimum(
        build, start, kamailio, media_gateway, port):
    registrar = kamailio({"100": SECRET}, min_expires=6, interval_too_brief=True)
    p = agent(build, start, registrar.address, "-e", "3")
    refused = registrar.expect(registered("100"))
    assert ";expires=3" in refused, refused
    registrar.expect(lambda line: line.startswith("KAM REGISTER refused user=100"))
    line = registrar.expect(registered("100"))
    assert "expires=6" in line and ";expires=6" in line, line
    port.expect("SVRD0")
    stop(p)


def test_several_accounts_and_numbers_register_and_all_unregister(
        build, root, start, kamailio, media_gateway, port):
    first = kamailio({"100": SECRET, "101": "other-pw"})
    second = kamailio({"200": SECRET})
    store(build, root, {
        "SIP_GROUP_NUM": 1,
        "SIP_CONTACT0_GROUP": 0, "SIP_CONTACT0_SERVER": first.address,
        "SIP_CONTACT0_DIAL_DIGITS": "100", "SIP_CONTACT0_LOGIN": "100",
        "SIP_CONTACT0_PASSWD": SECRET, "SIP_CONTACT0_DIAL_DIGITS_2": "101",
        "SIP_CONTACT0_LOGIN_2": "101", "SIP_CONTACT0_PASSWD_2": "other-pw",
        "SIP_CONTACT1_GROUP": 0, "SIP_CONTACT1_SERVER": second.address,
        "SIP_CONTACT1_DIAL_DIGITS": "200", "SIP_CONTACT1_LOGIN": "200",
        "SIP_CONTACT1_PASSWD": SECRET, "SIP_LOCAL_PORT": free_port()})
    p = start([build / "bin" / "sipua", "--syscfg", "--mul-svr"])
    for registrar, number in ((first, "100"), (first, "101"), (second, "200")):
        registrar.expect(lambda line, n=number: registered(n)(line) and "expires=300" in line)
    port.expect_each({"SVRD0", "SVRD1"})  # the two servers answer in either order

    port.say(":logout")
    left = {("first", "100"), ("first", "101"), ("second", "200")}
    for name, registrar, count in (("first", first, 2), ("second", second, 1)):
        for _ in range(count):
            line = registrar.expect(lambda line: line.startswith("KAM REGISTER user="))
            assert ";expires=0" in line, f"logged in again while leaving: {line}"
            left.discard((name, re.search(r"user=(\d+)", line).group(1)))
    assert not left, left
    port.expect("logout")
    stop(p)


def test_a_dead_server_hands_over_to_the_backup(
        build, root, start, kamailio, udp_listener, media_gateway, port):
    dead = udp_listener()
    backup = kamailio({"100": SECRET})
    store(build, root, {
        "NON_INVITE_TS_EXP": 2, "SIP_GROUP_NUM": 1,
        "SIP_CONTACT0_GROUP": 0, "SIP_CONTACT0_SERVER": dead.address,
        "SIP_CONTACT0_DIAL_DIGITS": "100", "SIP_CONTACT0_LOGIN": "100",
        "SIP_CONTACT0_PASSWD": SECRET,
        "SIP_CONTACT1_GROUP": 0, "SIP_CONTACT1_SERVER": backup.address,
        "SIP_CONTACT1_DIAL_DIGITS": "100", "SIP_CONTACT1_LOGIN": "100",
        "SIP_CONTACT1_PASSWD": SECRET, "SIP_LOCAL_PORT": free_port()})
    p = start([build / "bin" / "sipua", "--syscfg", "--backup_svr"])
    dead.expect(lambda data: data.startswith(b"REGISTER "))
    backup.expect(registered("100"))
    port.expect("SVRD1")
    stop(p)


@pytest.mark.xdist_group("name_server_port")  # dnsmasq takes 127.0.0.1:53
def test_a_server_named_by_the_name_server_is_found(
        build, start, kamailio, name_server, media_gateway, port):
    registrar = kamailio({"100": SECRET})
    name_server({"registrar.test": "127.0.0.1"})
    p = agent(build, start, f"registrar.test:{registrar.port}")
    registrar.expect(registered("100"))
    port.expect("SVRD0")
    stop(p)


@pytest.mark.parametrize("login, password, text", [
    ("", "", "AUTH"),            # challenged without a login to answer with
    ("100", "wrong", "ERRID"),   # the third refusal; the credentials are reused, unchallenged
])
def test_a_refused_login_tells_the_port(
        login, password, text, build, start, kamailio, media_gateway, port):
    registrar = kamailio({"100": SECRET}, refuse_wrong_password=True)
    p = agent(build, start, registrar.address, "--login-logout", login=login, password=password)
    port.expect(text, timeout=40)
    assert not any(registered("100")(line) for line in registrar.seen)
    stop(p)


def test_a_server_that_dies_and_returns_is_registered_with_again(
        build, root, start, kamailio, media_gateway, port):
    registrar = kamailio({"100": SECRET}, min_expires=1)
    store(build, root, {"NON_INVITE_TS_EXP": 2})
    p = agent(build, start, registrar.address, "-e", "2", "--rereg-inval", "1")
    registrar.expect(registered("100"))
    registrar.stop()
    returned = kamailio({"100": SECRET}, min_expires=1, port=registrar.port)
    returned.expect(registered("100"), timeout=20)
    stop(p)


def test_an_unanswered_register_is_sent_again_after_t1_doubling_to_t2_then_kept_alive(
        build, root, start, udp_listener, media_gateway, port):
    server = udp_listener()
    store(build, root, {"RETRANSMIT_T1": 200, "RETRANSMIT_T2": 2000, "NON_INVITE_TS_EXP": 8,
                        "SIP_KEEPALIVE_INTERVAL": 1})
    p = agent(build, start, server.address, "--rereg-inval", "60")
    times = [server.expect(lambda data: data.startswith(b"REGISTER "))[0] for _ in range(6)]
    gaps = [round((b - a) * 1000) for a, b in zip(times, times[1:])]
    for gap, wanted in zip(gaps, (200, 400, 800, 1600, 2000)):
        assert abs(gap - wanted) < 100, gaps
    server.expect(lambda data: data == b"\r\n\0", timeout=12)
    stop(p)


@pytest.mark.parametrize("route_option, pound_as_pound, route_sent, user_sent", [
    ([], None, True, "10%230"),
    (["-r", "1"], None, False, "10%230"),
    (["-r", "1"], "1", False, "10#0"),
])
def test_the_register_on_the_wire(route_option, pound_as_pound, route_sent, user_sent,
                                  build, root, start, udp_listener, media_gateway, port):
    proxy = udp_listener()
    if pound_as_pound:
        store(build, root, {"SIP_MSG_POUND_AS_POUND": pound_as_pound})
    p = agent(build, start, "127.0.0.1:5999", "--obdproxy", proxy.address, *route_option,
              number="10#0")
    _, data = proxy.expect(lambda data: data.startswith(b"REGISTER "))
    text = data.decode()
    assert text.startswith("REGISTER sip:127.0.0.1:5999 SIP/2.0\r\n"), text
    assert ("\r\nRoute: " in text) == route_sent, text
    assert f"<sip:{user_sent}@127.0.0.1" in text, text
    assert "\r\nCSeq: 2 REGISTER\r\n" in text, text
    stop(p)
