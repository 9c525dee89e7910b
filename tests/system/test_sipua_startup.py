"""The agent's start-up: its phone configured from the command line, the store or the
environment registers with a digest-authenticating registrar; a start that cannot serve either
blocks without serving or ends with status 255."""
import ctypes
import os
import signal
import socket
import subprocess
import time

import pytest

from agent_fixtures import media_gateway, name_service  # noqa: F401
from sipua_fixtures import free_udp_port, port_peer as port_link

SECRET = "s3cret-pw"


@pytest.fixture
def port_peer(root):
    """Stands in for the port controller of line 0: its datagram socket, whose texts we read."""
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    peer.bind(str(root / "tmp" / ".zelui0"))
    peer.settimeout(10)
    yield peer
    peer.close()


CLONE_NEWNET = 0x40000000


@pytest.fixture
def own_network():
    """A network namespace with loopback alone for the rest of the test: the sockets that the
    test opens and the programs that it starts from then on are by themselves there, so that the
    agent can take its default port without meeting anything else on this machine."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        # Only this thread moves, and what it starts.
        assert libc.unshare(CLONE_NEWNET) == 0, os.strerror(ctypes.get_errno())
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        yield
    finally:
        assert libc.setns(home, CLONE_NEWNET) == 0, os.strerror(ctypes.get_errno())
        os.close(home)


def store(build, root, values):
    for key, value in values.items():
        subprocess.run([build / "bin" / "syscfg", "set", key, value], check=True,
                       env={"GATEWAY_ROOT": str(root)})


def phone_keys(server, port):
    return {"SIP_GROUP_NUM": "1", "SIP_CONTACT0_GROUP": "0", "SIP_CONTACT0_DIAL_DIGITS": "100",
            "SIP_CONTACT0_LOGIN": "100", "SIP_CONTACT0_PASSWD": SECRET,
            "SIP_CONTACT0_SERVER": server, "SIP_LOCAL_PORT": str(port),
            "SIP_LINE0_VOXD": "/tmp/voxd0"}


@pytest.mark.parametrize("source", ["command line", "store", "environment"])
def test_registers_with_digest_from_each_source_of_configuration(
        source, build, root, start, kamailio, media_gateway, port_peer):
    registrar = kamailio({"100": SECRET})
    port = free_udp_port()
    sipua = build / "bin" / "sipua"
    if source == "command line":
        p = start([sipua, "-s", registrar.address, "-u", "100", "-l", "100", "-p", SECRET,
                   "--lport", port, "--agent", "probe-agent"])
    elif source == "store":
        store(build, root, {**phone_keys(registrar.address, port), "VENID": "probe-agent"})
        p = start([sipua, "--syscfg", "--agent", "x"])
    else:
        p = start([sipua, "--envcfg", "--agent", "x"],
                  **phone_keys(registrar.address, port), VENID="probe-agent")
    registrar.expect(lambda line: line.startswith("KAM REGISTER challenged user=100"))
    line = registrar.expect(lambda line: line.startswith("KAM REGISTER user=100"))
    assert "auth=100" in line and "agent=probe-agent" in line, line
    assert f"127.0.0.1:{port}" in line, line
    assert port_peer.recv(200) == b"RSIP", "the link's greeting comes first"
    assert port_peer.recv(200).startswith(b"SVRD"), "the port hears of the registration"
    p.proc.terminate()
    text = p.finish(0)  # SIGTERM runs the exit path: every object is released, leaks show
    assert not any(SECRET in l for l in text), "the password is never logged"


# A local port that is no number, or no port, is named in one line with the port used instead,
# and the agent registers from that default port.
@pytest.mark.parametrize("source,value", [("command line", "abc"), ("command line", "0"),
                                          ("store", "abc"), ("environment", "x5070"),
                                          ("store", "70000")])
def test_a_bad_local_port_is_named_and_the_default_port_used(
        own_network, source, value, build, root, start, udp_listener, media_gateway, port_peer):
    registrar = udp_listener()
    sipua = build / "bin" / "sipua"
    if source == "command line":
        setting = "--lport"
        p = start([sipua, "-s", registrar.address, "-u", "100", "--lport", value])
    else:
        setting = "SIP_LOCAL_PORT"
        keys = phone_keys(registrar.address, value)
        if source == "store":
            store(build, root, keys)
            p = start([sipua, "--syscfg"])
        else:
            p = start([sipua, "--envcfg"], **keys)
    _, data = registrar.expect(lambda d: d.startswith(b"REGISTER "))
    assert b"Via: SIP/2.0/UDP 127.0.0.1:5060;" in data, data
    p.proc.terminate()
    lines = p.finish(0)
    named = [line for line in lines if setting in line]
    assert named == [f'{setting} "{value}" is not a port (1 to 65535): using 5060'], lines


# A server address whose port is no port is named in one line, and the agent registers with that
# host on the SIP port.
@pytest.mark.parametrize("source,value", [("command line", "127.0.0.1:abc"),
                                          ("store", "127.0.0.1:99999")])
def test_a_bad_port_in_the_server_address_is_named_and_5060_used(
        own_network, source, value, build, root, start, udp_listener, media_gateway, port_peer):
    registrar = udp_listener(5060)
    sipua = build / "bin" / "sipua"
    if source == "command line":
        setting = "-s"
        p = start([sipua, "-s", value, "-u", "100", "--lport", "5070"])
    else:
        setting = "SIP_CONTACT0_SERVER"
        store(build, root, phone_keys(value, 5070))
        p = start([sipua, "--syscfg"])
    _, data = registrar.expect(lambda d: d.startswith(b"REGISTER "))
    assert data.startswith(b"REGISTER sip:127.0.0.1:5060 SIP/2.0\r\n"), data
    p.proc.terminate()
    lines = p.finish(0)
    named = [line for line in lines if "is not a host" in line]
    assert named == [f'{setting} "{value}" is not a host and a port (1 to 65535): using port 5060'], lines


def blocked(p, seconds=2.0):
    """The program is still alive and has said nothing more after a while."""
    time.sleep(seconds)
    assert p.proc.poll() is None, "it ended instead of blocking"
    p.proc.kill()
    return p.finish(-9)


def test_a_rejected_command_line_blocks_without_serving(build, start):
    port = free_udp_port()
    p = start([build / "bin" / "sipua", "--lport", str(port), "-s"])
    blocked(p)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", port))  # nothing holds the SIP port


def test_no_server_anywhere_blocks_after_saying_so(build, root, start, media_gateway, port_peer):
    p = start([build / "bin" / "sipua", "-u", "100"])
    p.wait_for(lambda line: "App init error!" in line)
    lines = blocked(p)
    assert any("set addr error!" in line for line in lines) or \
        any("server not set" in line for line in lines), lines


def test_a_command_line_without_any_line_ends_with_255(build, start):
    p = start([build / "bin" / "sipua", "-s", "127.0.0.1:5060", "-u", "100"])
    lines = p.finish(255)
    assert any("no line created" in line for line in lines), lines


def test_help_lists_the_options_and_ends(build, start):
    p = start([build / "bin" / "sipua", "--help"])
    lines = p.finish(0)
    text = "\n".join(lines)
    assert lines and lines[0].startswith("usage: sipua"), text  # the usage and nothing before it
    for option in ("-s", "--syscfg", "--lport", "--xor-crypt"):
        assert option in text, text
    assert "server not set" not in text, text


def test_unknown_options_are_named_and_skipped(build, start):
    p = start([build / "bin" / "sipua", "--frobnicate", "-Z", "-u", "100"])
    p.wait_for(lambda line: "App init error!" in line)
    lines = blocked(p)
    for option in ("--frobnicate", "-Z"):
        assert sum(option in line and "unknown option" in line for line in lines) == 1, lines


@pytest.mark.xdist_group("name_server_port")  # dnsmasq takes 127.0.0.1:53
@pytest.mark.parametrize("server", ["nosuch.test", "300.1.1.1"])
def test_an_unresolvable_server_is_named_once_and_sigterm_ends_the_retries(
        server, build, start, name_server, media_gateway, port_peer):
    name_server({"sip.test": "127.0.0.1"})
    p = start([build / "bin" / "sipua", "-s", f"{server}:5070", "-u", "100"])
    p.wait_for(lambda line: "cannot reach SIP server" in line and f"{server}:5070" in line)
    time.sleep(5)  # two more tries, which say nothing new
    assert p.proc.poll() is None, "it ended instead of retrying"
    p.proc.send_signal(signal.SIGTERM)
    lines = p.finish(0)
    assert sum("cannot reach SIP server" in line for line in lines) == 1, lines


def test_a_refused_registration_is_logged_once_with_the_debug_switch_off(
        build, root, start, kamailio, media_gateway):
    registrar = kamailio({"100": SECRET}, refuse_wrong_password=True)
    link = port_link(root)
    p = start([build / "bin" / "sipua", "-s", registrar.address, "-u", "100", "-l", "100",
               "-p", "wrong", "--lport", free_udp_port()])
    assert link.recv() == b"RSIP"
    link.send("SIP_DEBUG 0")
    refusal = f"registration of 100 at {registrar.address} refused: 403 Forbidden"
    registrar.expect(lambda line: line.startswith("KAM REGISTER refused password user=100"))
    # The agent tries again and is refused again: nothing new to tell.
    registrar.expect(lambda line: line.startswith("KAM REGISTER refused password user=100"),
                     timeout=30)
    p.proc.terminate()
    lines = p.finish(0)
    link.close()
    assert sum(line == refusal for line in lines) == 1, lines


def test_a_registration_without_answer_is_logged_lost_once(
        build, root, start, udp_listener, media_gateway, port_peer):
    silent = udp_listener()
    store(build, root, {"NON_INVITE_TS_EXP": "2"})  # a REGISTER gives up after 2 s
    p = start([build / "bin" / "sipua", "-s", silent.address, "-u", "100", "--rereg-inval", "1",
               "--lport", free_udp_port()])
    lost = f"registration of 100 at {silent.address} lost: no answer"
    p.wait_for(lambda line: line == lost)
    told = time.monotonic()
    # It tries again, and is lost again (a try and its wait take 3 s): nothing new to tell.
    when = 0
    while when < told + 4:
        when, _ = silent.expect(lambda data: data.startswith(b"REGISTER"), timeout=15)
    p.proc.terminate()
    lines = p.finish(0)
    assert sum(line == lost for line in lines) == 1, lines
