"""Calls from behind a real NAT (nat_fixtures.py): the addresses the gateway announces by port
forwarding, by STUN against coturn and through a relay server, and media and SIP carried that
way, judged by what the outside servers and peers see."""
import signal
import struct
import subprocess
import time

import pytest

from agent_fixtures import media_gateway  # noqa: F401
from nat_fixtures import (INSIDE_IP, OUTSIDE_IP, PUBLIC_IP, coturn, nat,  # noqa: F401
                          outside_proxies, peers)
from sipua_fixtures import call_gateway, daemon, wait_until
from call_helpers import dial, hears_the_echo
from voxd_client import VoxdClient

SECRET = "s3cret-pw"
RELAY_USER, RELAY_PASSWORD = "gwuser", "relay-pw"


def wait_for_path(path, proc, limit=30.0):
    deadline = time.monotonic() + limit
    while not path.exists():
        assert proc.poll() is None, "the program ended"
        assert time.monotonic() < deadline, f"{path} never appeared"
        time.sleep(0.02)


@pytest.fixture
def inside_voxd(build, root, start, nat):
    """voxd on a file device inside the NAT, with the given options and environment."""
    started = []

    def run(*options, **env):
        (root / "in.pcm").write_bytes(struct.pack("<h", 4000) * 8000)
        p = start(nat.inside([build / "bin" / "voxd", "--audio", "file", "-l",
                              root / "tmp" / "vx%d", *options]),
                  AUFILE=str(root / "in.pcm"), AUFILEPAT0=str(root / "out%d.pcm"), **env)
        wait_for_path(root / "tmp" / "vx0", p.proc)
        started.append(p)
        return p, VoxdClient(root / "tmp" / "vx0")

    yield run
    for p in started:
        if p.proc.poll() is None:
            p.proc.send_signal(signal.SIGQUIT)
            p.finish(0)


def alaw_format(client):
    device = client.get_info()["devices"][0]
    return next(f for f in device["formats"] if f["name"] == "alaw")


def open_towards(client, far_port, channel_id=1):
    return client.open_channel(id=channel_id, key=channel_id, mode=3,
                               remote_rtp=(OUTSIDE_IP, far_port),
                               remote_rtcp=(OUTSIDE_IP, far_port + 1), format=alaw_format(client))


# ---------------------------------------------------------------------------------------------
# Port forwarding
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("how", ["configured", "echo", "probes"])
def test_port_forwarding_announces_the_outside_address(inside_voxd, peers, how):
    options, env, echo = [], {}, None
    if how == "configured":
        options = ["--portfwd-gwaddr", "203.0.113.9"]
    elif how == "echo":
        echo = peers("echo", 54210)
        env = {"ECHOSVR_ADDR": OUTSIDE_IP}
    else:
        # Nobody answers the echo request: the path probes find the router's outside address.
        env = {"ECHOSVR_ADDR": f"{OUTSIDE_IP}:54299", "GATE_TIMEOUT": "1500"}
    p, client = inside_voxd("--transport", "portfwd", *options, **env)
    channel = open_towards(client, 40000)
    wanted = "203.0.113.9" if how == "configured" else PUBLIC_IP
    assert channel["local_rtp"][0] == wanted, channel
    assert channel["local_rtcp"] == (wanted, channel["local_rtp"][1] + 1)
    if echo is not None:
        echo.expect(lambda line: line.startswith(f"echo-request {PUBLIC_IP} "))


# ---------------------------------------------------------------------------------------------
# STUN
# ---------------------------------------------------------------------------------------------

@pytest.fixture
def stun_server(nat, tmp_path):
    server = coturn(nat, tmp_path / "coturn")
    yield server
    server.stop()


def test_stun_sessions_for_32_channels_learn_the_mapped_address(inside_voxd, stun_server):
    p, client = inside_voxd("--transport", "stun", "--stun-server", OUTSIDE_IP, "--channels", "32")
    channel = open_towards(client, 40000)
    assert channel["local_rtp"][0] == PUBLIC_IP, channel
    assert channel["local_rtcp"][0] == PUBLIC_IP, channel


class inside_gateway(call_gateway):
    """The whole gateway (board, voxd on its DSP, portd, sipua) inside the NAT."""

    def __init__(self, net, build, root, server, voxd_options, *sipua_options):
        self.net, self.nat_voxd_options = net, voxd_options
        super().__init__(build, root, server, "100", SECRET, *sipua_options)

    def start(self, name, argv, ready):
        super().start(name, self.net.inside(argv), ready)

    def start_voxd(self):
        self.programs["voxd"] = daemon(
            "voxd", self.net.inside([self.build / "bin" / "voxd", *self.nat_voxd_options]), self.env,
            self.logs)
        wait_until(lambda: (self.root / "tmp" / "voxd0").exists(), 30, "voxd's socket")


@pytest.fixture
def inside_gateways(build, root, nat):
    made = []

    def run(*args, **options):
        made.append(inside_gateway(nat, build, root, *args, **options))
        return made[-1]

    yield run
    for gateway in made:
        gateway.stop()


class outside_sipp:
    def __init__(self, net, directory, port):
        directory.mkdir(parents=True, exist_ok=True)
        self.directory, self.address = directory, f"{OUTSIDE_IP}:{port}"
        self.proc = subprocess.Popen(
            net.outside(["sipp", "-sn", "uas", "-i", OUTSIDE_IP, "-p", port, "-mi", OUTSIDE_IP,
                         "-mp", port + 2, "-rtp_echo", "-nostdin", "-trace_msg", "-m", "1"]),
            cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def messages(self):
        return "".join(p.read_text(errors="replace") for p in self.directory.glob("*_messages.log"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def test_behind_nat_stun_gives_contact_and_sdp_the_mapped_addresses_and_a_call_sound(
        inside_gateways, outside_proxies, stun_server, root, nat, tmp_path):
    far = outside_sipp(nat, tmp_path / "sipp", 5090)
    try:
        proxy = outside_proxies(5070, {"100": SECRET}, numbers={"600": far.address})
        gateway = inside_gateways(proxy.address, ["--transport", "stun", "--stun-server", OUTSIDE_IP],
                                  "-x", OUTSIDE_IP)
        line = proxy.expect(lambda text: " REGISTER user=100 " in text, timeout=20)
        assert f"@{PUBLIC_IP}:" in line, line
        time.sleep(0.3)  # the port learns of the registration after the 200
        dial(gateway, "600")
        proxy.expect(lambda text: "reply 200 INVITE" in text)
        # The first 1.5 s go to opening the NAT's mapping towards the far end; then sound.
        hears_the_echo(gateway, root, seconds=4.0)
        assert f"c=IN IP4 {PUBLIC_IP}" in far.messages()
        assert INSIDE_IP not in far.messages()
        gateway.board.command("phone hangup")
        proxy.expect(lambda text: " BYE " in text)
    finally:
        far.stop()


# ---------------------------------------------------------------------------------------------
# Relay
# ---------------------------------------------------------------------------------------------

USERPASS = (["--method", "userpass", "--user", RELAY_USER, "--password", RELAY_PASSWORD],
            ["--relay-username", RELAY_USER, "--relay-password", RELAY_PASSWORD])
OMBRIX = (["--method", "ombrix", "--user", RELAY_USER, "--password", RELAY_PASSWORD],
          ["--relay-username", RELAY_USER, "--relay-password", RELAY_PASSWORD, "--relay-encrypt"])
RELAY_MODES = {
    "none": (["--method", "none"], []),
    "userpass": USERPASS,
    "ombrix": OMBRIX,
    "ombrix-ext1": (OMBRIX[0], OMBRIX[1] + ["--relay-udp-ext1", "--relay-bind-ext1"]),
    "udp-over-tcp": (USERPASS[0], USERPASS[1] + ["--relay-udp-over-tcp"]),
    "ombrix-udp-over-tcp": (OMBRIX[0], OMBRIX[1] + ["--relay-udp-over-tcp"]),
}


def open_when_ready(client, far_port, seconds=20.0):
    """The relay sessions are set up after start-up; a channel opens once one is idle."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return open_towards(client, far_port)
        except Exception:
            assert time.monotonic() < deadline, "no relay session became ready"
            time.sleep(0.2)


def played(root, level):
    """How many samples near `level` the file device has played."""
    values = []
    for f in root.glob("out*.pcm"):
        data = f.read_bytes()
        values += struct.unpack(f"<{len(data) // 2}h", data[:len(data) // 2 * 2])
    return sum(1 for v in values if abs(v - level) < 400)


@pytest.mark.parametrize("mode", list(RELAY_MODES))
def test_media_passes_through_the_relay_both_ways(inside_voxd, peers, root, mode):
    relay_options, voxd_options = RELAY_MODES[mode]
    relay = peers("relay", 1080, *relay_options)
    far = peers("udp", 41000)
    p, client = inside_voxd("--transport", "relay", "--relay-server", f"{OUTSIDE_IP}:1080",
                            "--channels", "1", *voxd_options)
    channel = open_when_ready(client, 41000)
    # The world reaches the gateway at the relay's address.
    assert channel["local_rtp"][0] == OUTSIDE_IP, channel
    client.enable(1, 3)
    far.expect(lambda line: line.startswith(f"udp {OUTSIDE_IP} "))
    deadline = time.monotonic() + 10
    while played(root, 4000) < 800:
        assert time.monotonic() < deadline, "the far end's echo was never played"
        time.sleep(0.05)
    relay.expect(lambda line: line.startswith("up-framed" if "tcp" in mode else "up "))
    if mode == "ombrix-ext1":
        relay.expect(lambda line: line.startswith("up 12345679 "))
    # Both paths are kept alive: a ping on the control connection, answered.
    relay.expect(lambda line: line == "control-keepalive 0", timeout=10)


def test_a_refusing_or_dying_relay_server_fails_over_to_the_next(inside_voxd, peers, root):
    first = peers("relay", 1082, *USERPASS[0])
    second = peers("relay", 1080, *USERPASS[0])
    p, client = inside_voxd("--transport", "relay", "--channels", "1", "--relay-server",
                            f"{OUTSIDE_IP}:1081,{OUTSIDE_IP}:1082,{OUTSIDE_IP}:1080",
                            *USERPASS[1])
    # 1081 refuses: the sessions move on to 1082.
    open_when_ready(client, 41000)
    first.expect(lambda line: line.startswith("command "))
    first.expect(lambda line: line == "control-keepalive 0", timeout=10)
    client.close_channel(1)
    first.stop()  # the server dies: its relays fail and are rebuilt on the next one
    second.expect(lambda line: line.startswith("command "), timeout=30)
    open_when_ready(client, 41000)


def inside_agent(nat, build, root, start, server, *options):
    """sipua inside, account 100 on server, with a media gateway and a port side to make its
    line of; the resolver files the board would give."""
    (root / "etc" / "resolv.conf").write_text("nameserver 127.0.0.1\n")
    (root / "etc" / "hosts").write_text("127.0.0.1 localhost\n")
    return start(nat.inside([build / "bin" / "sipua", "-s", server, "-u", "100", "-l", "100",
                             "-p", SECRET, "--lport", 5062, *options]))


@pytest.mark.parametrize("mode", ["userpass", "ombrix-ext1", "refusing-first"])
def test_sip_registers_through_the_relay(nat, build, root, start, peers, outside_proxies,
                                        media_gateway, port, mode):
    port(0)
    relay_options = OMBRIX[0] if mode == "ombrix-ext1" else USERPASS[0]
    relay = peers("relay", 1080, *relay_options)
    proxy = outside_proxies(5070, {"100": SECRET})
    servers = f"{OUTSIDE_IP}:1080" if mode != "refusing-first" else f"{OUTSIDE_IP}:1081,{OUTSIDE_IP}"
    extra = ["--relay-encrypt", "--relay-udp-ext1", "--relay-bind-ext1"] if mode == "ombrix-ext1" else []
    p = inside_agent(nat, build, root, start, proxy.address, "--relay-server", servers, "--relay-port",
                     "1080", "--relay-user", RELAY_USER, "--relay-passwd", RELAY_PASSWORD, *extra)
    public = relay.expect(lambda line: line.startswith("public ")).split()[1]
    # The challenge and the answer both crossed the relay; Contact names the relay's side.
    line = proxy.expect(lambda text: " REGISTER user=100 " in text, timeout=20)
    assert f"@{OUTSIDE_IP}:{public}" in line, line
    relay.expect(lambda text: text.startswith("up 12345679 " if mode == "ombrix-ext1" else "up "))
    p.proc.terminate()
    lines = p.finish(0)
    assert RELAY_PASSWORD not in "\n".join(lines)


def test_stun_answers_that_are_forged_or_malformed_change_nothing(
        nat, build, root, start, peers, outside_proxies, media_gateway, port):
    port(0)
    liar = peers("stun-liar", 3478)
    proxy = outside_proxies(5070, {"100": SECRET})
    p = inside_agent(nat, build, root, start, proxy.address, "-x", OUTSIDE_IP)
    # Two requests (3 s apart), each answered twice falsely: no registration follows.
    liar.expect(lambda line: line.startswith(f"stun-request {PUBLIC_IP} "))
    liar.expect(lambda line: line.startswith(f"stun-request {PUBLIC_IP} "), timeout=8)
    with pytest.raises(AssertionError):
        proxy.expect(lambda text: " REGISTER " in text, timeout=1.0)
    liar.stop()
    server = coturn(nat, root / "coturn")
    try:
        line = proxy.expect(lambda text: " REGISTER user=100 " in text, timeout=10)
        assert f"@{PUBLIC_IP}:" in line and "203.0.113.66" not in line, line
    finally:
        server.stop()
    p.proc.terminate()
    p.finish(0)
