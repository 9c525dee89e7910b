"""SMS, USSD, the SMS server and SIM talk time on the gateway: board, voxd and portd as the
device starts them, a small SMS server of the tests' own, and a stand-in for sipua's end of the
GSM line's port link; the last two tests put the real sipua behind Kamailio instead. python3-gammu
judges every PDU: it decodes what we send, and what it encodes is what the module delivers to
us."""
import binascii
import datetime
import fcntl
import os
import pathlib
import socket
import subprocess
import tempfile
import time

import gammu
import pytest

from sipua_fixtures import board_link, daemon, wait_until
from sms_server import sms_server

SERVER_PASSWORD = "pw-7"
ADMIN = "adm1n"
BUDGET_MINUTES = "1"


class agent_line:
    """sipua's end of the GSM line's port link: the texts portd sends, and texts sent to it."""

    def __init__(self, root):
        self.path = root / "tmp" / ".zelui_cli1"
        self.port_side = root / "tmp" / ".zelui1"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(self.path))
        self.texts = []

    def send(self, text):
        self.sock.sendto(text.encode() + b"\0", str(self.port_side))

    def expect(self, wanted, seconds=10.0):
        """Waits for the text; returns the texts that came before it."""
        deadline = time.monotonic() + seconds
        seen = []
        while True:
            for i, text in enumerate(self.texts):
                if text == wanted:
                    seen, self.texts = self.texts[:i], self.texts[i + 1:]
                    return seen
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {wanted!r}; texts: {self.texts}")
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            # The link ends each text with one newline, which is no part of the text.
            assert data.endswith(b"\n"), data
            self.texts.append(data[:-1].decode())

    def clear(self):
        self.sock.settimeout(0.01)
        try:
            while True:
                self.sock.recv(4096)
        except (socket.timeout, BlockingIOError):
            pass
        self.texts = []


def decoded(hex_pdu):
    """A PDU that we sent, as gammu reads it."""
    return gammu.DecodePDU(binascii.unhexlify(hex_pdu), SMSC=True)


class sms_gateway:
    def __init__(self, build, root):
        self.build, self.root = build, root
        self.logs = root / "log"
        for sub in ("etc", "tmp", "home", "log"):
            (root / sub).mkdir(exist_ok=True)
        self.env = dict(os.environ, GATEWAY_ROOT=str(root), HOME=str(root / "home"),
                        ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")
        self.server = sms_server()
        self.programs = {}
        self.set(SMS_SENDER="1", SMS_SERVER="127.0.0.1", SMS_PORT=str(self.server.port),
                 SMS_CLI_ID="dev1", SMS_CLI_PASSWD=SERVER_PASSWORD, ADMIN_PASSWORD=ADMIN,
                 KEEP_ME="yes", L1_SIM_EXP=BUDGET_MINUTES, L1_SIM_EXP_UNIT="60")
        subprocess.run([str(build / "bin" / "syscfg"), "save"], env=self.env, check=True)
        self.agent = agent_line(root)
        try:
            self.start("board", [build / "bin" / "board"], root / "board.sock")
            self.programs["voxd"] = daemon("voxd", [build / "bin" / "voxd"], self.env, self.logs)
            wait_until(lambda: "using audio device:" in self.programs["voxd"].output())
            self.board = board_link(root / "board.sock")
            self.board.command("help")
            self.start_portd()
        except BaseException:
            for program in self.programs.values():
                program.kill()
            self.server.close()
            raise

    def start_portd(self, settle=True):
        self.portd_starts = getattr(self, "portd_starts", 0) + 1
        self.programs["portd"] = daemon(f"portd{self.portd_starts}", [self.build / "bin" / "portd"],
                                        self.env, self.logs)
        self.server.expect(lambda t: t.startswith("req:1;"))
        # Every AT line in the log, for whoever reads a failure.
        with open(self.root / "etc" / "ipin", "w") as fifo:
            fifo.write("GSM_DEBUG\n")
        self.agent.expect("HWS", seconds=30)  # the module registered on the network
        # After registration the module is set up (call waiting, then the four forwarding
        # reasons); what the tests queue goes out after that.
        if settle:
            self.wait_prefix("gsm at AT+CCFC=3", seconds=60)

    def start(self, name, argv, ready):
        self.programs[name] = daemon(name, argv, self.env, self.logs)
        wait_until(lambda: ready.exists() or not self.programs[name].alive(), what=str(ready))

    def set(self, **settings):
        for key, value in settings.items():
            subprocess.run([str(self.build / "bin" / "syscfg"), "set", key, value],
                           env=self.env, check=True, capture_output=True)

    def get(self, key):
        done = subprocess.run([str(self.build / "bin" / "syscfg"), "get", key], env=self.env,
                              capture_output=True, text=True)
        return done.stdout.rstrip("\n") if done.returncode == 0 else None

    def wait_prefix(self, prefix, seconds=15.0):
        return self.board.wait_event_starting(prefix, seconds)

    def sent_sms(self, seconds=15.0):
        """What the module accepted next, as gammu decodes it."""
        return decoded(self.wait_prefix("gsm sent ", seconds))

    def stop_portd(self):
        self.programs["portd"].stop(15, None)

    def stop(self):
        self.board.close()
        self.server.close()
        failures = []
        for name in ("portd", "voxd", "board"):
            try:
                self.programs[name].stop(15 if name != "voxd" else 3,
                                         None if name == "portd" else 0)
            except AssertionError as error:
                failures.append(str(error))
            finally:
                self.programs[name].kill()
        assert not failures, "\n".join(failures)


# The device's SMS-server client has a fixed UDP port: parallel runners take turns with it.
pytestmark = pytest.mark.xdist_group("sms_client_port")
PORT_LOCK = pathlib.Path(tempfile.gettempdir()) / "gateway-sms-client-port.lock"


@pytest.fixture(scope="module")
def gateway(tmp_path_factory):
    with open(PORT_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        made = sms_gateway(gateway_build(), tmp_path_factory.mktemp("sms"))
        try:
            yield made
        finally:
            made.stop()


def gateway_build():
    path = pathlib.Path(os.environ.get("GATEWAY_BUILD", "build/asan")).resolve()
    assert (path / "bin").is_dir(), f"no build at {path}"
    return path


# What an SMS-DELIVER needs besides its number and text, for gammu's encoder.
DELIVER_FIELDS = {
    "SMSC": {"Location": 0, "Number": "+31624000000", "Validity": "NA"}, "Class": -1,
    "Type": "Deliver", "Folder": 1, "InboxFolder": True, "Memory": "SM", "Location": 0,
    "Name": "", "State": "Read", "DateTime": datetime.datetime(2026, 12, 29, 8, 0, 0),
    "SMSCDateTime": datetime.datetime(2026, 12, 29, 8, 0, 0), "DeliveryStatus": 0,
    "ReplyViaSameSMSC": 0, "MessageReference": 0, "ReplaceMessage": 0, "RejectDuplicates": 0}


def deliver_hex(sms):
    return binascii.hexlify(gammu.EncodePDU(dict(DELIVER_FIELDS, **sms), "Deliver")).decode()


def deliver(number, text, unicode=False):
    """An SMS-DELIVER PDU as gammu encodes it, in hexadecimal."""
    return deliver_hex({"Number": number, "Text": text, "Length": len(text),
                        "Coding": "Unicode_No_Compression" if unicode
                        else "Default_No_Compression"})


def report_of(server, text):
    """The RECEIVE report of an SMS with this text, acknowledged."""
    report = server.expect(lambda t: t.startswith("RECEIVE:") and t.endswith(";msg:" + text))
    server.ack_report(report)
    return report


def send_message(server, message_id, text, numbers):
    """MSG, PASSWORD and one SEND per number; the WAIT replies."""
    server.drain()
    assert server.ask(f"MSG {message_id} 0 {text}", "PASSWORD") == f"PASSWORD {message_id}\n"
    assert server.ask(f"PASSWORD {message_id} {SERVER_PASSWORD}", "SEND") == \
        f"SEND {message_id}\n"
    return [server.ask(f"SEND {message_id} {telid} {number}", "") for telid, number in numbers]


def test_received_sms_are_reported_until_acknowledged_and_gammu_agrees(gateway):
    server = gateway.server
    server.drain()
    gateway.board.command("gsm sms +4917123 hello there")
    first = server.expect(lambda t: t.startswith("RECEIVE:"))
    assert first.endswith(";id:dev1;password:" + SERVER_PASSWORD + ";srcnum:+4917123;msg:hello there")
    # Not acknowledged: sent again with the same id 3 s later; acknowledged: no more.
    again = server.expect(lambda t: t.startswith("RECEIVE:"), timeout=5)
    assert again == first
    server.ack_report(first)

    # What gammu encodes arrives as it was written: 7-bit with '@', UCS2 (Thai), and a part of
    # a concatenated message, whose header is skipped.
    for number, text, unicode in [("+4930123", "mail a@b.de $5", False),
                                  ("5550100", "\u0e01\u0e32\u0e23 ok", True)]:
        gateway.board.command("gsm pdu " + deliver(number, text, unicode))
        report = report_of(server, text)
        assert f";srcnum:{number};" in report
    parts = gammu.EncodeSMS({"Class": -1, "Unicode": False,
                             "Entries": [{"ID": "ConcatenatedTextLong", "Buffer": "x" * 150 + "y" * 20}]})
    for part in parts:
        gateway.board.command("gsm pdu " + deliver_hex(dict(part, **DELIVER_FIELDS,
                                                            Number="+4917123")))
    report_of(server, "x" * 150 + "y" * 3)
    report_of(server, "y" * 17)

    # A PDU that is not one is dropped, and the next SMS is served.
    gateway.board.command("gsm pdu 0004FF91")
    gateway.board.command("gsm sms 555 after the bad one")
    report_of(server, "after the bad one")
    assert not any("0004FF91" in t or "msg:\x00" in t for t in server.seen)


def test_escapes_and_odd_digit_counts_read_as_gammu_wrote_them(gateway):
    server = gateway.server
    server.drain()
    # Every character of the extension table, behind its escape, from senders whose digit count
    # is odd, so that their last octet holds the filler.
    for number, text in [("+4930123", "{a} [b] ~c^ \\d| 5\u20ac"), ("5550100", "x\fy")]:
        gateway.board.command("gsm pdu " + deliver(number, text))
        report = report_of(server, text)
        assert f";srcnum:{number};" in report
    # An escape before a septet that the extension table lacks shows that septet alone, and the
    # digit count ends a number whose filler is not F. gammu writes no such PDU: this is its
    # "AAB" from 12345 with the filler made 0 and the septets A, escape, A, B in place.
    pdu = deliver("12345", "AAB")
    assert "812143f5" in pdu and pdu.endswith("03c1a010")
    gateway.board.command("gsm pdu " + pdu.replace("812143f5", "81214305")[:-8] + "04c14d5008")
    assert ";srcnum:12345;" in report_of(server, "AAB")


def test_the_send_queue_sends_each_number_once_and_gammu_reads_what_we_send(gateway):
    server = gateway.server
    waits = send_message(server, 41, "plain text to two", [(0, "+4930111")])
    assert waits == ["WAIT 41 0 \n"]
    sms = gateway.sent_sms()
    assert (sms["Number"], sms["Text"]) == ("+4930111", "plain text to two")
    assert server.expect(lambda t: t.startswith("OK 41")) == "OK 41 0 \n"
    # The same datagram again sends no second SMS; an earlier id gets the other "OK".
    assert server.ask("SEND 41 0 +4930111", "") == "OK 41 0 \n"
    assert server.ask("SEND 41 1 5550122", "") == "WAIT 41 1 \n"
    assert gateway.sent_sms()["Number"] == "5550122"
    assert server.expect(lambda t: t.startswith("OK 41")) == "OK 41 1 \n"
    assert server.ask("SEND 41 0 +4930111", "") == "OK 41 0\n"
    assert server.ask("SEND 41 2 555;ATD1", "") == "ERROR 41 2 errorstatus:304\n"
    assert server.ask("DONE 41", "") == "DONE 41\n"
    assert server.ask("SEND 41 3 5550123", "") == "ERROR 41 SENDID\n"

    # UCS2 and a message in parts: gammu joins the parts to the text that was asked for.
    thai = "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35 \u0939\u093f\u0928\u094d\u0926\u0940"
    send_message(server, 42, thai, [(5, "5550142")])
    sms = gateway.sent_sms()
    assert (sms["Number"], sms["Text"], sms["Coding"]) == ("5550142", thai, "Unicode_No_Compression")
    server.expect(lambda t: t.startswith("OK 42"))
    long_text = "".join(chr(ord("a") + i % 26) for i in range(200))
    send_message(server, 43, long_text, [(7, "+4930143")])
    parts = [[gateway.sent_sms()], [gateway.sent_sms()]]
    assert server.expect(lambda t: t.startswith("OK 43")) == "OK 43 7 \n"
    joined = gammu.LinkSMS(parts)
    assert gammu.DecodeSMS(joined[0])["Entries"][0]["Buffer"] == long_text
    assert parts[0][0]["Number"] == "+4930143"

    # Wrong password, and the password of another message.
    server.drain()
    assert server.ask("MSG 44 0 x", "") == "PASSWORD 44\n"
    assert server.ask(f"PASSWORD 44 {SERVER_PASSWORD}x", "") == "ERROR 44 PASSWORD\n"
    assert server.ask("SEND 44 1 555", "") == "ERROR 44 SENDID\n"
    assert server.ask("DONE 44", "") == "DONE 44\n"


def test_server_commands_ussd_and_strangers(gateway):
    server = gateway.server
    server.drain()
    assert server.ask(f"USSD 10 {SERVER_PASSWORD} *100#", "USSD 10") == \
        "USSD 10 Your balance is 10.00"
    assert server.ask(f"USSD 10 {SERVER_PASSWORD} *100#", "USSD 10") == \
        "USSD 10 Your balance is 10.00"
    assert server.ask("USSD 11 wrong *100#", "USSDERROR") == "USSDERROR 11 PasswordError"
    server.send(f"USSDEXIT 12 {SERVER_PASSWORD}")
    assert server.expect(lambda t: t.startswith("USSDEXIT")) == "USSDEXIT 12"
    server.send(f"CW 13 {SERVER_PASSWORD} 1 0")
    assert server.expect(lambda t: t.startswith("CW")) == "CWOK 13"
    # A forwarding number that the module's command builder refuses is answered at once, and
    # the next result goes to the command it belongs to.
    assert server.ask(f"CF 13 {SERVER_PASSWORD} 0 3 555;ATD1 0", "C") == "CFERROR 13"
    server.send(f"CW 13 {SERVER_PASSWORD} 1 0")
    assert server.expect(lambda t: t.startswith("C")) == "CWOK 13"
    assert not [e for e in gateway.board.events if e.startswith("gsm at AT+CCFC")]

    gateway.set(LINE1_STATE="IDLE")
    assert server.ask(f"set_gsm_num 14 5550199 {SERVER_PASSWORD}", "set_gsm_num") == \
        "set_gsm_num 14 5550199 ok"
    assert server.ask(f"GSM 15 {SERVER_PASSWORD}", "GSM") == \
        "GSM:15;get_gsm_num:5550199;get_exp_time:1;get_remain_time:1;get_gsm_state:IDLE"
    assert server.ask(f"get_gsm_state 16 {SERVER_PASSWORD}", "get_") == "get_remain_time 16 IDLE"
    assert server.ask("get_gsm_num 17 nope", "ERROR") == "ERROR 17 PasswordError"

    # A datagram from another address is not served; garbage is ignored and the next served.
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.2", 0))
    stranger.settimeout(1.5)
    stranger.sendto(f"svr_reboot_dev 18 {SERVER_PASSWORD}".encode(), ("127.0.0.1", 9991))
    with pytest.raises(socket.timeout):
        stranger.recv(100)
    stranger.close()
    server.send("\x00\xff garbage")
    assert server.ask("SEND", "ERROR") == "ERROR 0 SENDID\n"
    assert server.ask(f"get_exp_time 19 {SERVER_PASSWORD}", "get_exp") == "get_exp_time 19 1"
    assert not [e for e in gateway.board.events if e == "system reboot"]


def test_info_and_reboot_by_sms_with_the_admin_password(gateway):
    server = gateway.server
    gateway.set(**{"@version": "gw-1.0 ", "@eth0_ip": "192.0.2.7"})
    gateway.board.command("gsm sms +4917555 info")
    sms = gateway.sent_sms()
    assert sms["Number"] == "+4917555"
    assert sms["Text"] == "gw-1.0 LAN=192.0.2.7\nPC=\n"
    report_of(server, "info")

    gateway.board.command(f"gsm sms +4917555 REBOOT {ADMIN}x")
    report_of(server, "REBOOT ***")
    gateway.board.command(f"gsm sms +4917555 reboot {ADMIN}")
    gateway.wait_prefix("system reboot", seconds=5)
    # The password never reaches the server.
    report_of(server, "reboot ***")
    assert not any(ADMIN in t for t in server.seen)


def test_sms_dial_modes_and_relay_both_ways(gateway):
    agent = gateway.agent
    gateway.set(SMS_MODE="DIAL", SMS_PREFIX="9")
    for mode, sender, text, texts in [
            ("3", "555", "123 ", ["hd", "9123*555"]),
            ("1", "+4917", "+(49)301#", ["PNUM +4917", "hd", "949301"]),
            ("2", "556", "777", ["hd", "9777"])]:
        gateway.set(SMS_DIAL_ENABLE=mode)
        agent.clear()
        gateway.board.command(f"gsm sms {sender} {text}")
        got = agent.expect(texts[-1])
        assert got[len(got) - len(texts) + 1:] == texts[:-1], got
        if mode == "3":
            # Nobody answers: the line goes back on hook after its 6 s.
            started = time.monotonic()
            agent.expect("hu", seconds=10)
            assert 5 < time.monotonic() - started < 8
        else:
            agent.send("idle")  # sipua gave up on the call
            agent.expect("hu")
    assert gateway.get("L1_T_FW_NUM_TO_PSTN") == "556"
    # A text that is no dial string never reaches sipua.
    agent.clear()
    gateway.board.command("gsm sms 555 12;hu")
    report_of(gateway.server, "12;hu")
    gateway.board.command("gsm sms 555 88")
    assert agent.expect("988")[-1] == "hd"
    agent.send("idle")
    agent.expect("hu")

    gateway.set(SMS_MODE="RELAY", SMS_FW_NUM="200")
    agent.clear()
    gateway.board.command("gsm sms +4917 see you at 8")
    agent.expect("MSG 200\n+4917\nsee you at 8")
    # A SIP MESSAGE handed down by sipua goes out as an SMS.
    agent.send("MSG alice 7f3a 5550177\nhello from SIP")
    sms = gateway.sent_sms()
    assert (sms["Number"], sms["Text"]) == ("5550177", "hello from SIP")
    gateway.set(SMS_MODE="NONE")


def test_talk_time_is_charged_survives_a_restart_and_a_spent_budget_refuses(gateway):
    agent, board = gateway.agent, gateway.board
    assert gateway.get("L1_SIM_REMAIN_M") == BUDGET_MINUTES
    agent.clear()
    agent.send("PDIAL 5550100")
    agent.send("rg")
    agent.expect("hd")  # the GSM line takes the VoIP call
    gateway.wait_prefix("gsm dialled 5550100")
    board.command("gsm answer")
    agent.expect("hd", seconds=15)  # the far GSM party answered: talk time counts from here
    time.sleep(1.2)  # a call of a second and more: one unit of 60 s
    agent.send("idle")
    agent.expect("hu")
    wait_until(lambda: gateway.get("L1_SIM_REMAIN") == "0", what="the charge")
    assert gateway.get("L1_SIM_REMAIN_M") == "0"

    gateway.stop_portd()
    agent.clear()
    gateway.server.drain()
    gateway.start_portd(settle=False)
    assert gateway.get("L1_SIM_REMAIN_M") == "0"
    agent.clear()
    agent.send("PDIAL 5550100")
    agent.send("rg")
    # Refused at once although the module is on the network: nothing is dialled.
    assert agent.expect("hu") == []
    gateway.board.command("help")
    assert not any(e.startswith("gsm dialled") for e in gateway.board.events)
    # The server resets the budget, and a VoIP call may go out again.
    assert gateway.server.ask(f"reset_remain_time 30 {SERVER_PASSWORD}", "reset") == \
        "reset_remain_time 30 ok"
    assert gateway.get("L1_SIM_REMAIN_M") == BUDGET_MINUTES


def test_reset_by_sms_restores_the_defaults_then_reboots(gateway):
    gateway.set(ADMIN_PASSWORD="")
    gateway.board.command("gsm sms 555 RESET x")
    report_of(gateway.server, "RESET ***")
    assert gateway.get("KEEP_ME") == "yes"
    gateway.set(ADMIN_PASSWORD=ADMIN)
    gateway.board.command(f"gsm sms 555 RESET {ADMIN}")
    report_of(gateway.server, "RESET ***")
    gateway.wait_prefix("system reboot", seconds=5)
    assert gateway.get("KEEP_ME") is None


def test_an_sms_reaches_a_sip_phone_as_a_message_through_the_proxy(
        build, root, call_proxies, call_gateways, sipp_run):
    from call_helpers import SCENARIOS, SECRET, registered
    env = dict(os.environ, GATEWAY_ROOT=str(root))
    for key, value in {"SMS_MODE": "RELAY", "SMS_FW_NUM": "600"}.items():
        subprocess.run([str(build / "bin" / "syscfg"), "set", key, value], env=env, check=True)
    far = sipp_run(SCENARIOS / "message_challenged.xml", "-key", "auth_secret", SECRET, "-m", "1")
    proxy = call_proxies("p", {"100": SECRET}, numbers={"600": far.address})
    gateway = call_gateways(proxy.address, "100", SECRET, gsm_line=True)
    registered(proxy)
    # The SMS arrives once the module is up and on the network.
    gateway.board.wait_event("gsm at AT+CREG?", seconds=30)
    gateway.board.command("gsm sms +4917123 relayed-sms-text")
    status, out = far.finish()
    assert status == 0, out


def test_a_sip_message_to_the_gsm_lines_account_goes_out_as_an_sms(
        build, root, call_proxies, call_gateways, sipp_run):
    from call_helpers import SCENARIOS, SECRET, registered
    proxy = call_proxies("p", {"100": SECRET, "101": SECRET})
    # Two groups from the store: the telephone is account 100, the GSM line account 101.
    settings = {"SMS_MODE": "RELAY", "SIP_REGISTRAR": proxy.address, "SIP_GROUP_NUM": "2",
                "SIP_LINE0_GROUP": "0", "SIP_LINE1_GROUP": "1"}
    for account, number in ((0, "100"), (1, "101")):
        settings.update({f"SIP_CONTACT{account}_GROUP": str(account),
                         f"SIP_CONTACT{account}_DIAL_DIGITS": number,
                         f"SIP_CONTACT{account}_LOGIN": number,
                         f"SIP_CONTACT{account}_PASSWD": SECRET})
    env = dict(os.environ, GATEWAY_ROOT=str(root))
    for key, value in settings.items():
        subprocess.run([str(build / "bin" / "syscfg"), "set", key, value], env=env, check=True)
    gateway = call_gateways(proxy.address, "100", SECRET, "--syscfg")
    registered(proxy, "101")
    gateway.board.wait_event("gsm at AT+CREG?", seconds=30)
    sender = sipp_run(SCENARIOS / "send_message.xml", proxy.address, "-s", "101",
                      "-key", "text", "5550188\nfrom a SIP phone", "-m", "1")
    status, out = sender.finish()
    assert status == 0, out
    sms = decoded(gateway.board.wait_event_starting("gsm sent ", seconds=30))
    assert (sms["Number"], sms["Text"]) == ("5550188", "from a SIP phone")
