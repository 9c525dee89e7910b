"""Strangers on the network: a host that is not our SIP server sends straight to the agent. The
GSM line spends the owner's money, so neither its calls nor its SMS relay may be theirs; a
MESSAGE that is no plain text never reaches a port; and only neighbours may register a name
with the gateway's own registrar. The stranger is a bare UDP peer on 127.0.0.2, the server
Kamailio on 127.0.0.1."""
import binascii
import socket
import time

import gammu

from agent_fixtures import name_service  # noqa: F401
from call_helpers import SECRET, registered
from sipua_fixtures import free_udp_port, store

STRANGER = "127.0.0.2"
SERVER_HOST = "127.0.0.1"  # where the proxy runs: any port of it is the server


class sip_peer:
    """A UDP SIP peer on one address: sends requests to the agent and reads its answers."""

    def __init__(self, host, agent_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.host, self.port = host, self.sock.getsockname()[1]
        self.agent = ("127.0.0.1", agent_port)
        self.sent = 0

    def send(self, method, user, body="", headers=(), caller="4917123"):
        """Sends the request from `caller` (a REGISTER binds that name) and returns its
        Call-ID."""
        self.sent += 1
        call_id = f"{method}-{self.sent}-{self.port}@{self.host}"
        text = (f"{method} sip:{user}@127.0.0.1 SIP/2.0\r\n"
                f"Via: SIP/2.0/UDP {self.host}:{self.port};rport;branch=z9hG4bK{self.sent}x{self.port}\r\n"
                f"From: <sip:{caller}@{self.host}>;tag=s{self.sent}\r\n"
                f"To: <sip:{user}@127.0.0.1>\r\nCall-ID: {call_id}\r\n"
                f"CSeq: 1 {method}\r\nContact: <sip:{caller}@{self.host}:{self.port}>\r\n"
                f"Max-Forwards: 70\r\n" + "".join(f"{h}\r\n" for h in headers) +
                f"Content-Length: {len(body.encode())}\r\n\r\n{body}")
        self.sock.sendto(text.encode(), self.agent)
        return call_id

    def final(self, call_id, seconds=15.0):
        """The agent's final answer to the request with that Call-ID."""
        deadline = time.monotonic() + seconds
        heard = []
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"no final answer for {call_id}; heard {heard}"
            self.sock.settimeout(left)
            try:
                text = self.sock.recv(65535).decode(errors="replace")
            except socket.timeout:
                continue
            heard.append(text)
            if text.startswith("SIP/2.0 ") and call_id in text and int(text.split()[1]) >= 200:
                return text

    def close(self):
        self.sock.close()


def status(answer):
    return int(answer.split()[1])


def sms_to(event_hex):
    sms = gammu.DecodePDU(binascii.unhexlify(event_hex), SMSC=True)
    return sms["Number"], sms["Text"]


def test_only_the_server_may_call_out_or_send_sms_on_the_gsm_line_and_only_text_is_relayed(
        build, root, call_proxies, call_gateways):
    store(build, root, SMS_MODE="RELAY")
    proxy = call_proxies("p", {"100": SECRET})
    gateway = call_gateways(proxy.address, "100", SECRET, "--gateway", "1", gsm_line=True)
    registered(proxy)
    board = gateway.board
    board.wait_event_starting("gsm at AT+CCFC=3", seconds=60)  # the module is through its start
    stranger = sip_peer(STRANGER, gateway.sip_port)
    server = sip_peer(SERVER_HOST, gateway.sip_port)  # another port of the server's host
    try:
        # A MESSAGE to the GSM line's account becomes a paid SMS: not for a stranger.
        refused = stranger.final(stranger.send("MESSAGE", "100", "5550177\nfrom a stranger",
                                               ["Content-Type: text/plain"]))
        assert status(refused) == 403, refused

        # A compressed delivery receipt is no text for an SMS, whoever sends it.
        receipt = server.final(server.send("MESSAGE", "100", "x\x9c\x01binary",
                                           ["Content-Type: message/imdn+xml",
                                            "Content-Encoding: deflate"]))
        assert status(receipt) == 415, receipt
        assert "Accept: text/plain" in receipt, receipt

        accepted = server.final(server.send("MESSAGE", "100", "5550178\nfrom the server",
                                            ["Content-Type: text/plain"]))
        assert status(accepted) == 200, accepted
        # The first SMS that leaves is the server's: neither the stranger's nor the receipt.
        assert sms_to(board.wait_event_starting("gsm sent ", seconds=30)) == \
            ("5550178", "from the server")

        # A call for the GSM line (the telephone is busy, so calls take the GSM line): the
        # stranger is refused before anything is dialled, the server's call is dialled.
        board.command("phone lift")
        board.wait_event("phone tone dial", seconds=10)
        refused = stranger.final(stranger.send("INVITE", "5559999"))
        assert status(refused) == 403, refused
        server.send("INVITE", "5550101")
        dialled = board.wait_event_starting("gsm dialled ", seconds=20)
        assert dialled == "5550101", (dialled, board.events)
        assert "gsm dialled 5559999" not in board.events
    finally:
        stranger.close()
        server.close()
    log = gateway.sipua.output()
    assert log.count(f"refused {STRANGER}:") == 1, "once a minute per address"


def test_only_a_listed_trunk_may_register_a_name_with_the_gateway(call_proxies, call_gateways):
    proxy = call_proxies("p", {"100": SECRET})
    gateway = call_gateways(proxy.address, "100", SECRET, "--gateway", "2",
                            "--trunk-gw", SERVER_HOST)
    registered(proxy)
    stranger = sip_peer(STRANGER, gateway.sip_port)
    neighbour = sip_peer(SERVER_HOST, gateway.sip_port)
    try:
        refused = stranger.final(stranger.send("REGISTER", "700", caller="700"))
        assert status(refused) == 403, refused
        taken = neighbour.final(neighbour.send("REGISTER", "700", caller="700"))
        assert status(taken) == 200, taken
        assert "Expires: 300" in taken, taken
    finally:
        stranger.close()
        neighbour.close()


def test_without_a_server_the_start_says_that_only_listed_trunks_reach_the_gsm_line(
        build, root, start, port, fake_voxd):
    for index in (0, 1):  # the telephone's line and the GSM line
        port(index)
        fake_voxd(index)
    p = start([build / "bin" / "sipua", "--gateway", "1", "--lport", free_udp_port()])
    p.wait_for(lambda line: "no SIP server and no trunk gateway (--trunk-gw): the GSM line "
                            "takes no call or message from the network" in line)
    p.proc.terminate()
