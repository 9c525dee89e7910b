"""What the agent keeps to itself and what it lets a caller do: a GSM caller can key the line's
password as telephone events, the passwords and keys of its command line are not in the process
list, and a signalling cipher that cannot scramble never lets SIP leave in the clear."""
import os
import pathlib
import re
import subprocess

import pytest

from agent_fixtures import media_gateway, name_service  # noqa: F401
from call_helpers import SCENARIOS
from launcher import command
from sipua_fixtures import free_udp_port, kamailio  # noqa: F401

TELEPHONE, GSM = 0, 1  # the port controller's hardware indexes; each has its own link
SECRET = "account-pw"


def registered_agent(build, start, kamailio, *options):
    """The agent, registered as 100, with a line for each port that has a link and a media
    gateway (calls come to the line that --df-line names)."""
    registrar = kamailio({"100": SECRET})
    sip_port = free_udp_port()
    p = start([build / "bin" / "sipua", "-s", registrar.address, "-u", "100", "-l", "100",
               "-p", SECRET, "--lport", sip_port, *options])
    registrar.expect(lambda line: line.startswith("KAM REGISTER user=100 "))
    return p, sip_port


def answer_of(caller):
    """The SDP of the 200 that answered the caller's INVITE."""
    log = caller.messages()
    answer = log[log.index("SIP/2.0 200 OK"):]
    return answer[:answer.index("ACK sip:")]


# Port, options: whether the answer carries the telephone-event that the caller offered.
TELEPHONE_EVENT_ANSWERS = [
    (GSM, [], True),  # the caller keys the GSM line's password
    (GSM, ["--obddtmf", "2"], True),
    (TELEPHONE, [], False),  # the telephone's calls follow the setting
    (TELEPHONE, ["--obddtmf", "1"], True),
]


@pytest.mark.parametrize("index,options,answered", TELEPHONE_EVENT_ANSWERS)
def test_a_caller_of_the_gsm_line_can_always_key_its_password_as_telephone_events(
        index, options, answered, build, start, kamailio, media_gateway, port, sipp_run):
    peers = [port(TELEPHONE), port(GSM)]
    p, sip_port = registered_agent(build, start, kamailio, "--df-line", str(index + 1), *options)
    for each in peers:
        assert each.recv() == b"RSIP"
    peer = peers[index]
    caller = sipp_run(SCENARIOS / "call_from_alice.xml", f"127.0.0.1:{sip_port}", "-s", "100",
                      "-m", "1", "-d", "500")
    peer.expect(lambda text: text.startswith("rg"))
    peer.send("hd")
    status, out = caller.finish()
    assert status == 0, out
    sdp = answer_of(caller)
    assert ("a=rtpmap:101 telephone-event/8000" in sdp) == answered, sdp
    if answered:
        assert re.search(r"^m=audio \d+ RTP/AVP( \d+)* 101\s*$", sdp, re.M), sdp
        assert "a=fmtp:101 0-15" in sdp, sdp
    p.proc.terminate()
    p.finish(0)


def test_passwords_and_keys_leave_the_process_list_once_read_and_still_serve(
        build, start, kamailio, media_gateway, port):
    port(TELEPHONE)
    secrets = ["glued-pw", "first-pw", "pw-two", "pw-three", "pw-four", "relay-pw", "rc4-text"]
    # -p and --p1 are one field: the last one given, the account's password, must still log in.
    p, _ = registered_agent(build, start, kamailio, f"-p{secrets[0]}", "-p", secrets[1],
                            f"--p1={SECRET}", "--u2", "200", "--p2", secrets[2], "--p3",
                            secrets[3], f"--p4={secrets[4]}", "--relay-passwd", secrets[5],
                            "--rc4-key", secrets[6])
    shown = pathlib.Path(f"/proc/{p.proc.pid}/cmdline").read_bytes().decode("latin-1")
    for secret in [SECRET, *secrets]:
        assert secret not in shown, shown.split("\0")
    words = shown.split("\0")
    assert words[words.index("--u2") + 1] == "200", "only secrets are blanked"
    assert f"--p1={'x' * len(SECRET)}" in words, words
    p.proc.terminate()
    p.finish(0)


# Depth and type that the ET263 transform refuses: each stops the agent at start, naming the
# option, as a malformed cipher key does.
REFUSED_ET263 = [["--et263-crypt-dep", "3"], ["--et263-crypt-dep", "-5"],
                 ["--et263-crypt-type", "2", "--et263-crypt-dep", "1"]]


@pytest.mark.parametrize("setting", REFUSED_ET263, ids=" ".join)
def test_an_et263_setting_that_cannot_scramble_stops_the_agent_before_anything_leaves(
        setting, build, root, udp_listener, media_gateway, port):
    port(TELEPHONE)
    registrar = udp_listener()
    argv = [build / "bin" / "sipua", "-s", registrar.address, "-u", "100", "--lport",
            free_udp_port(), "--et263-crypt", *setting]
    env = dict(os.environ, GATEWAY_ROOT=str(root), HOME=str(root / "home"))
    agent = subprocess.Popen(command(argv), env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        _, errors = agent.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        agent.kill()
        agent.communicate()
        sent = [data[:20] for _, data in list(registrar.datagrams.queue)]
        raise AssertionError(f"the agent ran with {setting}; it sent {sent}")
    assert agent.returncode != 0
    assert f"invalid cipher option {setting[-2]} {setting[-1]}" in errors, errors
    assert registrar.datagrams.empty(), "a datagram left"


def test_an_et263_depth_of_one_unit_scrambles(build, start, udp_listener, media_gateway, port):
    port(TELEPHONE)
    registrar = udp_listener()
    p = start([build / "bin" / "sipua", "-s", registrar.address, "-u", "100", "--lport",
               free_udp_port(), "--et263-crypt", "--et263-crypt-type", "2",
               "--et263-crypt-dep", "2"])
    _, data = registrar.expect(lambda data: data.endswith(b"\r\n\r\n"))
    assert data.startswith(b"ERGISTER sip:"), data[:20]  # the first two bytes swapped
    p.proc.terminate()
    p.finish(0)
