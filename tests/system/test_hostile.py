"""Hostile fields from every side at once: SIP requests straight to the agent, an SMS and SMS-server
datagrams whose fields carry line ends, Ctrl-Z, ';', quotes and AT texts. The whole gateway
(board, voxd, portd, sipua behind Kamailio) must turn none of it into an AT command of its own
or a port text of its own, and no secret that it was given may appear in any of its logs."""
import binascii
import datetime
import fcntl
import pathlib
import re
import socket
import tempfile
import time

import gammu
import pytest

from call_helpers import registered
from sipua_fixtures import store
from sms_server import sms_server

SIP_SECRET = "sipPw-Kq7x"
ADMIN = "admPw-Zr4m"
SERVER_SECRET = "srvPw-Lw9c"
ECM_PHRASE = "ecmPhrase-Tn2v"
FAST_KEY = "5e7a1c09d3b8f2e4a6c0917b3d5f8e21"
PSTN_PASSWORD = "73915548"
SECRETS = (SIP_SECRET, ADMIN, SERVER_SECRET, ECM_PHRASE, FAST_KEY, PSTN_PASSWORD)

# What an injection would leave behind: a command or a port text of the attacker's. Each hostile
# field ends its line and starts one of these.
MARK = "INJ"
PAYLOAD = f"\r\nAT+CFUN=0;{MARK}\x1a\r\nhu {MARK}\n\"';ATH{MARK}"

PORT_TEXT = re.compile(r": (?:fxs|channel) \d+: (.*)$")

# The device's SMS-server client has a fixed UDP port, which test_sms uses too.
pytestmark = pytest.mark.xdist_group("sms_client_port")
PORT_LOCK = pathlib.Path(tempfile.gettempdir()) / "gateway-sms-client-port.lock"


def deliver(number, text):
    """An SMS-DELIVER PDU in UCS2 (so that control characters survive), in hexadecimal."""
    when = datetime.datetime(2026, 12, 29, 8, 0, 0)
    sms = {"SMSC": {"Location": 0, "Number": "+31624000000", "Validity": "NA"}, "Class": -1,
           "Type": "Deliver", "Folder": 1, "InboxFolder": True, "Memory": "SM", "Location": 0,
           "Name": "", "State": "Read", "DateTime": when, "SMSCDateTime": when,
           "DeliveryStatus": 0, "ReplyViaSameSMSC": 0, "MessageReference": 0,
           "ReplaceMessage": 0, "RejectDuplicates": 0, "Number": number, "Text": text,
           "Length": len(text), "Coding": "Unicode_No_Compression"}
    return binascii.hexlify(gammu.EncodePDU(sms, "Deliver")).decode()


def sip_request(method, user, port, body="", branch=None):
    """A request to the agent from 127.0.0.1:port whose user and display name are hostile."""
    display = 'Mal\\"lory' + PAYLOAD.replace("\r", "").replace("\n", " ").replace('"', "'")
    text = (f"{method} sip:{user}@127.0.0.1 SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{port};rport;branch=z9hG4bK{branch or method}{port}\r\n"
            f"From: \"{display}\" <sip:555%0D%0Ahu%20{MARK}@127.0.0.1>;tag=h1\r\n"
            f"To: <sip:{user}@127.0.0.1>\r\nCall-ID: {branch or method}-{port}@127.0.0.1\r\n"
            f"CSeq: 1 {method}\r\nContact: <sip:555@127.0.0.1:{port}>\r\nMax-Forwards: 70\r\n"
            f"Subject: {MARK}%0D%0AATH\r\n")
    return with_body(text, body, "text/plain")


def in_dialog(response, method, cseq, port, body=""):
    """A request of the caller's in the dialog that the agent's 2xx response set up."""
    headers = dict(line.split(": ", 1) for line in response.split("\r\n")[1:] if ": " in line)
    target = re.search(r"<([^>]+)>", headers["Contact"]).group(1)
    text = (f"{method} {target} SIP/2.0\r\n"
            f"Via: SIP/2.0/UDP 127.0.0.1:{port};rport;branch=z9hG4bK{method}{cseq}x{port}\r\n"
            f"From: {headers['From']}\r\nTo: {headers['To']}\r\n"
            f"Call-ID: {headers['Call-ID']}\r\nCSeq: {cseq} {method}\r\nMax-Forwards: 70\r\n")
    return with_body(text, body, "application/dtmf-relay")


def with_body(head, body, content_type):
    """The request's headers ended with its body, if any, and the body's type and length."""
    if body:
        head += f"Content-Type: {content_type}\r\n"
    return (head + f"Content-Length: {len(body.encode())}\r\n\r\n{body}").encode()


def answered(sock, method, least="200"):
    """The agent's first response of at least that status to the request."""
    deadline = time.monotonic() + 15
    heard = []
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            heard.append(sock.recv(65535).decode(errors="replace"))
        except socket.timeout:
            break
        status = heard[-1].split(" ", 2)[1] if heard[-1].startswith("SIP/2.0 ") else ""
        if f" {method}\r\n" in heard[-1] and status >= least:
            return heard[-1]
    raise AssertionError(f"no answer to the {method}; heard {heard}")


def quiet_events(board, seconds):
    """Every board event from now until it has been silent for the time given."""
    board.sock.settimeout(seconds)
    try:
        while True:
            board.events.append(board._line())
    except socket.timeout:
        pass
    return board.events


def test_hostile_fields_add_no_command_or_port_text_and_no_secret_is_logged(
        build, root, call_proxies, call_gateways):
    with open(PORT_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        server = sms_server()
        try:
            store(build, root, SMS_SENDER="1", SMS_SERVER="127.0.0.1", SMS_PORT=str(server.port),
                  SMS_CLI_ID="dev1", SMS_CLI_PASSWD=SERVER_SECRET, ADMIN_PASSWORD=ADMIN,
                  SMS_MODE="RELAY", SMS_FW_NUM="600", ECM_CRYPT_KEY=ECM_PHRASE,
                  FAST_CRYPT_KEY=FAST_KEY, L1_FW2PSTN_AUTH_MODE="PASSWD",
                  L1_FW_TO_PSTN_PASSWD=PSTN_PASSWORD)
            proxy = call_proxies("p", {"100": SIP_SECRET})
            gateway = call_gateways(proxy.address, "100", SIP_SECRET, "--gateway", "1",
                                    gsm_line=True)
            registered(proxy)
            server.expect(lambda t: t.startswith("req:1;"), timeout=20)
            board = gateway.board
            # The module is registered and through its one-time settings.
            board.wait_event_starting("gsm at AT+CCFC=3", seconds=60)
            time.sleep(1.0)
            quiet_events(board, 0.5)
            board.events.clear()

            # The SMS server: every command with hostile fields, with the right password and
            # without.
            for number, command in enumerate([
                    f"USSD 31 {SERVER_SECRET} *100#{PAYLOAD}",
                    f"CF 32 {SERVER_SECRET} 0 3 5551234{PAYLOAD}",
                    f"CW 33 {SERVER_SECRET} 1{PAYLOAD}",
                    f"set_gsm_num 34 555{PAYLOAD} {SERVER_SECRET}",
                    f"SMS 35 {SERVER_SECRET} 5551234{PAYLOAD} text{PAYLOAD}",
                    f"USSD 36 {SERVER_SECRET}x *100#{PAYLOAD}",
                    f"svr_drop_call 37 {SERVER_SECRET}{PAYLOAD}"]):
                server.send(command)
            server.expect(lambda t: " 36 " in t, timeout=15)

            # An SMS from the GSM network, relayed to VoIP: its text and its admin command.
            board.command(f"gsm pdu {deliver('+4917123', 'hello' + PAYLOAD)}")
            board.command(f"gsm pdu {deliver('+4917124', f'REBOOT {ADMIN}x' + PAYLOAD)}")
            for sender in ("+4917123", "+4917124"):
                report = server.expect(lambda t: t.startswith("RECEIVE:") and sender in t)
                server.ack_report(report)

            # SIP from the network straight to the agent: a call to a GSM number whose user part
            # carries the payload, and a MESSAGE whose body does. The telephone is off the hook,
            # so that the call takes the GSM line.
            board.command("phone lift")
            board.wait_event("phone tone dial", seconds=10)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
                peer.bind(("127.0.0.1", 0))
                port = peer.getsockname()[1]
                to = ("127.0.0.1", gateway.sip_port)
                hostile_user = "5550123;%0D%0AAT+CFUN=0;" + MARK
                peer.sendto(sip_request("INVITE", hostile_user, port), to)
                # Answered for the caller's GSM password; once it is keyed, the GSM line dials.
                ok = answered(peer, "INVITE")
                assert ok.startswith("SIP/2.0 200 "), ok
                cseq = iter(range(2, 100))
                peer.sendto(in_dialog(ok, "ACK", 1, port), to)
                for key in PSTN_PASSWORD + "#":
                    body = f"Signal={key}\r\nDuration=160\r\n"
                    peer.sendto(in_dialog(ok, "INFO", next(cseq), port, body), to)
                    answered(peer, "INFO")
                # The number carries a command, so nothing is dialled and the call ends.
                peer.settimeout(10)
                while not peer.recv(65535).startswith(b"BYE "):
                    pass
                peer.sendto(sip_request("MESSAGE", "100", port, body="5550188" + PAYLOAD), to)
                answered(peer, "MESSAGE")

            events = quiet_events(board, 3.0)
        finally:
            server.close()

    commands = [e[len("gsm at "):] for e in events if e.startswith("gsm at ")]
    assert commands, events  # the module was heard from all along
    assert not [c for c in commands if MARK in c or "CFUN" in c], commands
    assert not [e for e in events if e.startswith("gsm dialled") and MARK in e], events

    # portd logs every port text it gets from the agent: "fxs 0: TEXT" and "channel N: TEXT".
    portd_log = gateway.programs["portd"].output().splitlines()
    texts = [found.group(1) for found in map(PORT_TEXT.search, portd_log) if found]
    assert texts
    assert not [t for t in texts if t.startswith(("hu " + MARK, "AT", MARK))], texts
    # The password was taken and the GSM line refused the number itself.
    assert [line for line in portd_log if "refused to dial a number" in line], portd_log

    logs = [path for path in root.rglob("*") if path.is_file() and path.suffix == ".log"]
    assert logs
    for path in logs:
        text = path.read_text(errors="replace")
        for secret in SECRETS:
            assert secret not in text, f"{secret} in {path}"
