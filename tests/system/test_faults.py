"""The gateway under faults: each program killed in a call and started again by scripts/run, a
fifth of the SIP datagrams lost, and the wall clock stepped by a year either way. Each is judged
as a peer would: the next call and its echo, SIPp's count of complete calls, the registrar's
refreshes, the answers and RTP packets that arrive."""
import os
import pathlib
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from call_helpers import ON_HOOK, SCENARIOS, SECRET, hears_the_echo, registered_gateway
from conftest import SANITIZER_MARKS
from nat_fixtures import PROBE
from sipua_fixtures import (CALL_PROXY_CONFIG, KAMAILIO, MODULES, SIPP, board_link,
                            free_udp_port, number_routes, registrar, subscriber_db, wait_until)
from test_run import script
from test_voxd_file import far_end, tone
from test_voxd_file import gateway as file_gateway
from voxd_helpers import wait_for_path

BACK_WITHIN = 10.0  # seconds from a program's restart to the next call's answer
YEAR = 365


class on_the_board:
    """The board's control socket beside the terminal of scripts/run, in the shape the call
    helpers take (`gateway.board`)."""

    def __init__(self, root):
        self.board = board_link(root / "board.sock")


GSM_SET_UP = "gsm at AT+CCFC=3,4"  # the last setting after each registration of the module


def fresh(gateway):
    """Forgets the board's events so far, so that a wait sees only what follows; only that the
    GSM module was set up is kept."""
    gateway.board.command("help")
    if GSM_SET_UP in gateway.board.events:
        gateway.gsm_set_up = True
    gateway.board.events.clear()


def gsm_set_up(gateway):
    """Waits until the module has registered and taken its settings, after which it takes
    calls; that is then forgotten, for the next registration."""
    if not getattr(gateway, "gsm_set_up", False):
        gateway.board.wait_event(GSM_SET_UP, seconds=60)
    gateway.gsm_set_up = False


def started(run, name):
    return int(run.expect(rf"run: started {name} \(pid (\d+)\)", seconds=30).group(1))


def phone_call(gateway, number="600"):
    """The telephone calls the number; returns when the call is answered."""
    fresh(gateway)
    gateway.board.command("phone lift")
    gateway.board.wait_event("phone tone dial")
    gateway.board.command(f"phone keys {number}#")
    gateway.board.wait_event("phone polarity reversed", seconds=15)


def phone_hangup(gateway):
    gateway.board.command("phone hangup")
    time.sleep(ON_HOOK)  # a shorter time on hook before the next lift would be a flash


def gsm_call(gateway):
    """A GSM caller, forwarded to the echo; returns when the module has answered."""
    fresh(gateway)
    gateway.board.command("gsm call 5551234")
    gateway.board.wait_event("gsm connected", seconds=15)


def kill(run, name, pid, *restarted):
    """SIGKILL by pid; the time at which scripts/run started the last of `restarted` again."""
    os.kill(pid, signal.SIGKILL)
    pids = {again: started(run, again) for again in restarted}
    return time.monotonic(), pids


def test_each_program_killed_in_a_call_is_back_for_the_next_call(build, tmp_path):
    root = tmp_path / "gw"
    run = script(build, root, "L1_FW_NUM_TO_VOIP=600", "SIP_LINE1_GROUP=0")
    try:
        pids = {name: started(run, name) for name in ("board", "voxd")}
        gateway = on_the_board(root)  # the board is ready before voxd starts
        pids.update({name: started(run, name) for name in ("portd", "sipua")})
        run.expect(r"run: the gateway runs in .*")
        saved = (root / "etc" / "syscfg").read_bytes()

        for victim in ("sipua", "voxd"):
            phone_call(gateway)
            hears_the_echo(gateway, root)
            back, new = kill(run, victim, pids[victim], victim)
            pids.update(new)
            phone_hangup(gateway)
            phone_call(gateway)
            assert time.monotonic() - back < BACK_WITHIN, f"the call after {victim}'s restart"
            hears_the_echo(gateway, root)
            phone_hangup(gateway)

        # portd owns the GSM port: killed in a GSM call, it sets the module up again, and sipua
        # starts again with it.
        gsm_set_up(gateway)
        gsm_call(gateway)
        hears_the_echo(gateway, root, end="gsm")
        back, new = kill(run, "portd", pids["portd"], "portd", "sipua")
        pids.update(new)
        gateway.board.command("gsm hangup")  # the far party gives up on the silent call
        phone_call(gateway)
        assert time.monotonic() - back < BACK_WITHIN, "the call after portd's restart"
        hears_the_echo(gateway, root)
        phone_hangup(gateway)
        gsm_set_up(gateway)
        registered_again = time.monotonic()
        gsm_call(gateway)
        assert time.monotonic() - registered_again < BACK_WITHIN, "the GSM call after a restart"
        hears_the_echo(gateway, root, end="gsm")
        gateway.board.command("gsm hangup")
        gateway.board.wait_event("gsm ended")

        assert (root / "etc" / "syscfg").read_bytes() == saved
        run.proc.stdin.close()
        assert run.proc.wait(timeout=60) == 0, "\n".join(run.seen)
    finally:
        run.end()
    no_sanitizer_reports(root)


def no_sanitizer_reports(root):
    for log in (root / "log").glob("*.log"):
        text = log.read_text(errors="replace")
        for mark in SANITIZER_MARKS:
            assert mark not in text, f"{log.name}:\n{text[-8000:]}"


# ---- a fifth of the SIP datagrams lost

PROXY_PORT, ECHO_PORT, ECHO_MEDIA_PORT, GATEWAY_PORT = 5060, 5070, 6000, 5062
CALLS = 4


class lossy_network:
    """A network namespace of the test's own, with loopback only, that drops one in five of the
    gateway's SIP datagrams, sent or received, where they arrive: each datagram from or to its
    SIP port whose payload begins with a capital letter, as every SIP request and response does
    and no RTP, RTCP or STUN packet does. Every fifth one goes, counted apart each way, so that
    the loss is the same on every run: a random fifth now and then dropped too few to prove
    anything. The sender sees no error, as on a real network. The proxy and the far end talk
    without loss, as a carrier's servers would."""

    def __init__(self):
        self.name = f"loss{os.getpid()}"
        subprocess.run(["ip", "netns", "add", self.name], check=True, capture_output=True)
        try:
            for command in (["ip", "link", "set", "lo", "up"],
                            ["nft", "add table inet loss"],
                            ["nft", "add chain inet loss in "
                                    "{ type filter hook input priority 0 ; }"],
                            *[["nft", f"add rule inet loss in udp {side} {GATEWAY_PORT} "
                                      "udp length > 8 @th,64,8 0x41-0x5a "
                                      "numgen inc mod 5 == 4 counter drop"]
                              for side in ("sport", "dport")]):
                subprocess.run(self.prefix + command, check=True, capture_output=True)
        except BaseException:
            self.remove()
            raise

    @property
    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def dropped(self):
        rules = subprocess.run(self.prefix + ["nft", "list", "table", "inet", "loss"],
                               check=True, capture_output=True, text=True).stdout
        return sum(int(n) for n in re.findall(r"counter packets (\d+)", rules))

    def remove(self):
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


class lossy_proxy(registrar):
    """The record-routing Kamailio of the call tests, inside the namespace: registrar of 100,
    and 600 goes to SIPp's echo."""

    def __init__(self, net, directory):
        self.port, self.address = PROXY_PORT, f"127.0.0.1:{PROXY_PORT}"
        self.lines, self.seen = queue.Queue(), []
        db = subscriber_db(directory, {"100": SECRET})
        self.config = directory / "kamailio.cfg"
        self.config.write_text(CALL_PROXY_CONFIG.format(
            port=self.port, modules=MODULES, db=db, name="lossy", next_hop="",
            numbers=number_routes({"600": f"127.0.0.1:{ECHO_PORT}"})))
        self.proc = subprocess.Popen(
            net.prefix + [KAMAILIO, "-DD", "-E", "-f", str(self.config), "-P",
                          str(directory / "kam.pid"), "-w", str(directory), "-Y", str(directory)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        subprocess.run(net.prefix + [sys.executable, "-c", PROBE, "127.0.0.1", str(self.port)],
                       check=True, timeout=30)


@pytest.fixture
def lossy():
    net = lossy_network()
    yield net
    net.remove()


def test_calls_complete_with_a_fifth_of_the_sip_datagrams_lost(build, tmp_path, lossy):
    work = tmp_path / "proxy"
    work.mkdir()
    proxy = lossy_proxy(lossy, work)
    screen = work / "sipp.out"  # redrawn every second: a pipe would fill and stop SIPp
    with open(screen, "w") as out:
        echo = subprocess.Popen(
            lossy.prefix + [SIPP, "-sf", str(SCENARIOS / "echo_through_loss.xml"),
                            "-i", "127.0.0.1", "-p", str(ECHO_PORT),
                            "-mi", "127.0.0.1", "-mp", str(ECHO_MEDIA_PORT), "-rtp_echo",
                            "-nostdin", "-m", str(CALLS)],
            cwd=work, stdout=out, stderr=subprocess.STDOUT)
    root = tmp_path / "gw"
    account = {"SIP_GROUP_NUM": "1", "SIP_CONTACT0_GROUP": "0", "SIP_CONTACT0_DIAL_DIGITS": "100",
               "SIP_CONTACT0_LOGIN": "100", "SIP_CONTACT0_PASSWD": SECRET,
               "SIP_CONTACT0_SERVER": proxy.address, "SIP_LOCAL_PORT": str(GATEWAY_PORT)}
    run = script(build, root, *[f"{k}={v}" for k, v in account.items()], prefix=lossy.prefix)
    try:
        run.expect(r"run: the gateway runs in .*", seconds=60)
        proxy.expect(lambda line: " REGISTER user=100 " in line, timeout=30)
        # Its answer may be lost too: the line is ready once the port has heard of it.
        wait_until(lambda: "fxs 0: SVRD" in (root / "log" / "portd.log").read_text(),
                   what="the registration at the port")
        gateway = on_the_board(root)
        for _ in range(CALLS):
            phone_call(gateway)
            hears_the_echo(gateway, root, seconds=1.0)
            phone_hangup(gateway)
        # SIPp counts a call only once its BYE is answered; it ends after the last one.
        assert echo.wait(timeout=60) == 0, screen.read_text(errors="replace")[-4000:]
        # Some sixty SIP datagrams make a dozen dropped; a few prove the point.
        assert lossy.dropped() >= 3, "too few datagrams were lost to prove anything"
    finally:
        run.end()
        if echo.poll() is None:
            echo.kill()
            echo.wait()
        proxy.stop()
    no_sanitizer_reports(root)


# ---- the wall clock stepped by a year, forwards and back

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
EXPIRY = 60  # the registrar's least: the agent refreshes at half of it
REFRESH_SLACK = 5.0
DAY = 86400


class stepped_clock:
    """The wall clock of the programs given `env`, stepped by a number of days at will; their
    monotonic clock, and the host's clocks, stay as they are."""

    def __init__(self, root):
        self.offset = root / "clock"
        self.offset.write_text("+0\n")
        self.env = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": str(self.offset),
                    "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
                    "ASAN_OPTIONS": "detect_leaks=1:verify_asan_link_order=0:handle_segv=0:"
                                    "allow_user_segv_handler=1"}

    def step(self, days):
        self.offset.write_text(f"{days:+d}d\n")
        shown = subprocess.run(["date", "+%s"], env=dict(os.environ, **self.env),
                               capture_output=True, text=True, check=True).stdout
        assert abs(int(shown) - time.time() - days * DAY) < 60, "the clock did not move"

    def carries(self, pid):
        return "libfaketime" in pathlib.Path(f"/proc/{pid}/maps").read_text()


def keepalives(gateway):
    return gateway.sipua.output().count("UDP keepalive!")


def refresh_after(proxy, since):
    """Waits for the next registration and checks it came half an expiry after `since`."""
    proxy.expect(lambda line: " REGISTER user=100 " in line, timeout=EXPIRY)
    now = time.monotonic()
    assert abs(now - since - EXPIRY / 2) < REFRESH_SLACK, f"refreshed after {now - since:.1f} s"
    return now


def test_a_clock_stepped_by_a_year_disturbs_neither_a_call_nor_the_registration(
        build, root, call_proxies, call_gateways, sipp_run):
    clock = stepped_clock(root)
    echo = sipp_run("uas", "-m", "1", "-rtp_echo")
    proxy, gateway = registered_gateway(call_proxies, call_gateways, "-e", str(EXPIRY),
                                        numbers={"600": echo.address}, program_env=clock.env)
    last = time.monotonic()
    for name in ("voxd", "portd", "sipua"):
        assert clock.carries(gateway.programs[name].proc.pid), f"{name} has the host's clock"
    clock.step(+YEAR)
    last = refresh_after(proxy, last)

    phone_call(gateway)
    answered = time.monotonic()
    hears_the_echo(gateway, root)
    clock.step(-YEAR)
    sent = keepalives(gateway)
    hears_the_echo(gateway, root)
    # The call's signalling was the last activity: the idle link is kept alive within two
    # keepalive periods (10 s), long before the next registration would wake it.
    wait_until(lambda: keepalives(gateway) > sent, seconds=17, what="a keepalive")
    last = refresh_after(proxy, last)
    hears_the_echo(gateway, root)
    gateway.board.command("phone hangup")
    lasted = time.monotonic() - answered
    status, out = echo.finish()
    assert status == 0, out
    # The call's record tells how long it really lasted, not a year more or less.
    record = wait_until(lambda: re.search(r"fxs 0: CDR O 600 \S+ \d+ (-?\d+)",
                                          gateway.programs["portd"].output()), what="the record")
    assert abs(int(record.group(1)) - lasted) <= 2, record.group(0)
    clock.step(0)
    refresh_after(proxy, last)


class caller:
    """A SIP caller of our own on loopback that calls the telephone straight at the agent, so
    that the test decides when the answer is acknowledged."""

    def __init__(self, gateway_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.gateway = ("127.0.0.1", gateway_port)
        self.uri = f"sip:100@127.0.0.1:{gateway_port}"
        self.call_id = f"faults{self.port}@127.0.0.1"
        self.to = f"<{self.uri}>"

    def request(self, method, cseq, body=""):
        kind = "Content-Type: application/sdp\r\n" if body else ""
        text = (f"{method} {self.uri} SIP/2.0\r\n"
                f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};branch=z9hG4bK{method}{cseq}\r\n"
                f"From: <sip:5551234@127.0.0.1:{self.port}>;tag=faults\r\nTo: {self.to}\r\n"
                f"Call-ID: {self.call_id}\r\nCSeq: {cseq} {method}\r\n"
                f"Contact: <sip:5551234@127.0.0.1:{self.port}>\r\nMax-Forwards: 70\r\n"
                f"{kind}Content-Length: {len(body)}\r\n\r\n{body}")
        self.sock.sendto(text.encode(), self.gateway)

    def invite(self, media_port):
        self.request("INVITE", 1, "v=0\r\no=faults 1 1 IN IP4 127.0.0.1\r\ns=-\r\n"
                                  "c=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                  f"m=audio {media_port} RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n")

    def answers(self, seconds, method="INVITE"):
        """The 200 answers to `method` that arrive within the time; the dialog's tag is kept."""
        count, end = 0, time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            self.sock.settimeout(left)
            try:
                text = self.sock.recv(65536).decode(errors="replace")
            except socket.timeout:
                break
            cseq = re.search(r"^CSeq: *\d+ (\w+)", text, re.M | re.I)
            if text.startswith("SIP/2.0 200") and cseq and cseq.group(1) == method:
                count += 1
                self.to = re.search(r"^To: *(.*?)\r$", text, re.M | re.I).group(1)
        return count


def test_an_answer_is_repeated_until_acknowledged_through_a_stepped_clock(
        root, call_proxies, call_gateways):
    clock = stepped_clock(root)
    _, gateway = registered_gateway(call_proxies, call_gateways, program_env=clock.env)
    far = caller(gateway.sip_port)
    far.invite(media_port=free_udp_port())
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    assert far.answers(1.8) >= 3  # the answer, and again every half second
    clock.step(+YEAR)  # the answer keeps coming until its ACK, not a year less
    assert far.answers(1.6) >= 3
    far.request("ACK", 1)
    far.answers(0.6)
    assert far.answers(1.2) == 0, "the answer was repeated after its ACK"
    far.request("BYE", 2)
    assert far.answers(2.0, "BYE") >= 1
    gateway.board.command("phone hangup")


def rtp_rate(peer, seconds=1.0):
    """RTP packets a second that reach the far end."""
    peer.rtp.settimeout(0.05)
    count, end = 0, time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            peer.rtp.recv(2048)
            count += 1
        except socket.timeout:
            pass
    return count / seconds


def test_a_device_paced_by_the_program_keeps_its_rate_through_a_stepped_clock(build, root, start):
    """voxd's file device has no hardware clock: it paces its frames itself."""
    clock = stepped_clock(root)
    (root / "in.pcm").write_bytes(tone(1000, 8000))
    address = root / "tmp" / "vx0"
    voxd = start([build / "bin" / "voxd", "--audio", "file", "-l", root / "tmp" / "vx%d"],
                 AUFILE=str(root / "in.pcm"), AUFILEPAT0=str(root / "out%d.pcm"), **clock.env)
    wait_for_path(address, voxd.proc)
    assert clock.carries(voxd.proc.pid)
    media = file_gateway(voxd, address, root)
    peer = far_end()
    try:
        media.open(peer, "alaw")
        for days in (0, +YEAR, -YEAR):
            clock.step(days)
            rtp_rate(peer, 0.2)  # what was sent before the step
            rate = rtp_rate(peer)
            assert 40 <= rate <= 60, f"{rate} packets a second after a step of {days} days"
    finally:
        peer.close()
        media.client.close()
    voxd.proc.send_signal(signal.SIGQUIT)
    voxd.finish(0)
