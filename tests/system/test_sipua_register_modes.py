"""The registration options, seen on the wire of a bare registrar and on the port link: the
star registration that clears every binding first, credentials kept or dropped between
REGISTERs, the OPTIONS keep-alive, and the reports of several numbers or several servers."""
import re
import subprocess

import pytest

from agent_fixtures import media_gateway, name_service  # noqa: F401
from test_sipua_register_faults import CHALLENGE, agent, free_port, registrar, stop  # noqa: F401

SHORT = ["Expires: 2"]  # refreshed after one second


def header(text, name):
    found = re.search(rf"^{name}: *(.*?)\r?$", text, re.M | re.I)
    return found.group(1) if found else None


def challenge_without_credentials(method, text):
    """Challenges every REGISTER that carries no Authorization and takes every other request."""
    if method == "REGISTER" and header(text, "Authorization") is None:
        return 401, CHALLENGE
    return 200, SHORT


def test_the_star_registration_clears_the_bindings_then_binds_its_own_address(
        build, start, registrar, media_gateway, port):
    port(0)
    server = registrar(challenge_without_credentials)
    lport = free_port()
    p = start([build / "bin" / "sipua", "-s", server.address, "-u", "100", "-l", "100", "-p",
               "pw", "--lport", lport, "--pmode", "1", "-e", "120"])
    _, clearing = server.expect("REGISTER")
    _, binding = server.expect("REGISTER")
    _, refresh = server.expect("REGISTER")
    stop(p)
    assert (header(clearing, "Contact"), header(clearing, "Expires")) == ("*", "0"), clearing
    assert header(binding, "Contact") == f"<sip:100@127.0.0.1:{lport}>", binding
    assert header(binding, "Expires") == "120", binding
    assert header(binding, "Authorization") is not None, binding
    # The first 200 ends the star mode: the refresh names the agent's own address again.
    assert header(refresh, "Contact").startswith(f"<sip:100@127.0.0.1:{lport}>"), refresh


@pytest.mark.parametrize("options, kept", [([], True), (["--auth-mode", "0"], False)])
def test_a_refresh_carries_the_last_credentials_unless_told_to_drop_them(
        options, kept, build, start, registrar, media_gateway, port):
    port(0)
    server = registrar(challenge_without_credentials)
    p = agent(build, start, server.address, *options)
    sent = [server.expect("REGISTER")[1] for _ in range(4)]
    stop(p)
    carries = [header(text, "Authorization") is not None for text in sent]
    # Challenged, answered, then the refresh: with its credentials, or bare and challenged again.
    assert carries[:3] == [False, True, kept], sent
    if not kept:
        assert carries[3], "the second challenge went unanswered"


@pytest.mark.parametrize("options, keepalives", [([], 0), (["--reg-mode", "1"], 1)])
def test_the_keepalive_options_follow_the_registration(
        options, keepalives, build, start, registrar, media_gateway, port):
    port(0)
    server = registrar(lambda method, _: (200, ["Expires: 3600"]))
    p = agent(build, start, server.address, *options)
    server.expect("REGISTER")
    # The first keep-alive is due a second after the registration starts.
    sent = server.count_during("OPTIONS", 2.5)
    stop(p)
    assert sent == keepalives, [text for _, _, text in server.seen]
    if keepalives:
        options_sent = next(text for _, method, text in server.seen if method == "OPTIONS")
        assert re.search(r"^From: .*sip:100@", options_sent, re.M), options_sent


def store(build, root, **settings):
    for key, value in settings.items():
        subprocess.run([build / "bin" / "syscfg", "set", key, str(value)], check=True,
                       env={"GATEWAY_ROOT": str(root)})


def account(index, server, *numbers):
    keys = {f"SIP_CONTACT{index}_GROUP": 0, f"SIP_CONTACT{index}_SERVER": server}
    for n, number in enumerate(numbers):
        suffix = f"_{n + 1}" if n else ""
        keys |= {f"SIP_CONTACT{index}_DIAL_DIGITS{suffix}": number,
                 f"SIP_CONTACT{index}_LOGIN{suffix}": number,
                 f"SIP_CONTACT{index}_PASSWD{suffix}": "pw"}
    return keys


@pytest.mark.parametrize("option, reports", [
    ("--mul-num", ["2", "3"]),  # one account with two numbers: each number's id plus two
    ("--mul-svr", ["0", "1"]),  # two accounts on two servers: each account's id
])
def test_each_number_or_server_is_reported_starting_then_registered(
        option, reports, build, root, start, registrar, media_gateway, port):
    link = port(0)
    first = registrar(lambda method, _: (200, ["Expires: 3600"]))
    second = registrar(lambda method, _: (200, ["Expires: 3600"]))
    if option == "--mul-num":
        store(build, root, SIP_GROUP_NUM=1, SIP_LOCAL_PORT=free_port(),
              **account(0, first.address, "100", "101"))
    else:
        store(build, root, SIP_GROUP_NUM=1, SIP_LOCAL_PORT=free_port(),
              **account(0, first.address, "100"), **account(1, second.address, "200"))
    p = start([build / "bin" / "sipua", "--syscfg", option])
    wanted = {f"RSIP{n}" for n in reports} | {f"SVRD{n}" for n in reports}
    heard = []
    while not wanted <= set(heard):
        heard.append(link.expect(lambda text: re.fullmatch(r"(RSIP|SVRD)\d", text) is not None))
    stop(p)
    for n in reports:
        assert heard.index(f"RSIP{n}") < heard.index(f"SVRD{n}"), heard
