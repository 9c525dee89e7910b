"""Registrations against a bare registrar that says unusual things: grants far beyond any
timer, and a home domain that the agent must look up, or must not."""
import queue
import re
import socket
import threading
import time

import pytest

from agent_fixtures import media_gateway, name_service  # noqa: F401


class bare_registrar:
    """A UDP peer on loopback that answers each request as the test's rule says (a status and
    extra header lines, or None for silence) and keeps every request with its arrival time."""

    def __init__(self, rule):
        self.rule = rule
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.address = f"127.0.0.1:{self.socket.getsockname()[1]}"
        self.requests = queue.Queue()
        self.seen = []
        self.running = True
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        self.socket.settimeout(0.1)
        while self.running:
            try:
                data, source = self.socket.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.decode("latin-1")
            method = text.split(" ", 1)[0]
            if not re.match(r"[A-Z]+$", method):
                continue  # a keepalive or an answer
            self.requests.put((time.monotonic(), method, text))
            answer = self.rule(method, text)
            if answer is not None:
                self.socket.sendto(self._response(text, *answer).encode(), source)

    @staticmethod
    def _response(request, status, extra):
        heads = [line for line in request.split("\r\n")
                 if re.match(r"(Via|From|To|Call-ID|CSeq):", line, re.I)]
        heads = [line + ";tag=bare1" if line.lower().startswith("to:") and "tag=" not in line
                 else line for line in heads]
        return "\r\n".join([f"SIP/2.0 {status} Answer", *heads, *extra,
                            "Content-Length: 0", "", ""])

    def expect(self, method, timeout=15.0):
        """(arrival time, text) of the next request of this method."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            assert left > 0, f"no {method} came; seen {[m for _, m, _ in self.seen]}"
            try:
                item = self.requests.get(timeout=left)
            except queue.Empty:
                continue
            self.seen.append(item)
            if item[1] == method:
                return item[0], item[2]

    def count_during(self, method, seconds):
        """How many requests of this method come in the next seconds."""
        end = time.monotonic() + seconds
        count = 0
        while (left := end - time.monotonic()) > 0:
            try:
                item = self.requests.get(timeout=left)
            except queue.Empty:
                break
            self.seen.append(item)
            count += item[1] == method
        return count

    def close(self):
        self.running = False
        self.socket.close()


@pytest.fixture
def registrar():
    made = []

    def run(rule):
        made.append(bare_registrar(rule))
        return made[-1]

    yield run
    for item in made:
        item.close()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def agent(build, start, server, *options):
    return start([build / "bin" / "sipua", "-s", server, "-u", "100", "-l", "100", "-p", "pw",
                  "--lport", free_port(), *options])


def stop(p):
    p.proc.terminate()
    return p.finish(0)


FOR_EVER = ["Expires: 99999999"]  # about three years: its half is far beyond a 32-bit count of ms


@pytest.mark.parametrize("options, answers, method", [
    # A refresh due at half the grant.
    ([], {"REGISTER": (200, FOR_EVER)}, "REGISTER"),
    # The subscription's refresh, at half its grant.
    (["--mwi", "1"], {"REGISTER": (200, ["Expires: 3600"]), "SUBSCRIBE": (200, FOR_EVER)},
     "SUBSCRIBE"),
    # A conflict that is waited out for half the configured expiry.
    (["-e", "99999999", "--reg_409_ignore"], {"REGISTER": (409, [])}, "REGISTER"),
])
def test_a_grant_beyond_any_timer_is_refreshed_late_not_at_once(
        options, answers, method, build, start, registrar, media_gateway, port):
    port(0)
    server = registrar(lambda m, _: answers.get(m))
    p = agent(build, start, server.address, *options)
    server.expect(method)
    again = server.count_during(method, 3.0)
    stop(p)  # fails on a sanitizer report or an early end
    assert again == 0, f"sent {again} more at once"


CHALLENGE = ['WWW-Authenticate: Digest realm="bare", nonce="n1"']


def challenged_once():
    """A rule that challenges the first REGISTER and takes every later one."""
    asked = []

    def rule(method, text):
        if method != "REGISTER":
            return None
        asked.append(text)
        return (401, CHALLENGE) if len(asked) == 1 else (200, ["Expires: 3600"])
    return rule


def to_host(register):
    return re.search(r"^To: .*?sip:100@([^>;\s]+)", register, re.M | re.I).group(1)


@pytest.mark.xdist_group("name_server_port")  # dnsmasq takes 127.0.0.1:53
@pytest.mark.parametrize("domain, names, host", [
    ("127.0.0.2", {}, "127.0.0.2"),                       # dotted: no lookup at all
    ("home.test", {"home.test": "127.0.0.3"}, "127.0.0.3"),
    ("missing.test", {"missing.test": ""}, "missing.test"),  # the name server says: no such name
])
def test_the_home_domain_is_looked_up_only_when_it_is_a_name(
        domain, names, host, build, start, registrar, name_server, media_gateway, port):
    port(0)
    if names:
        name_server(names)
    server = registrar(challenged_once())
    p = agent(build, start, server.address, "--reg-mode", "1", "--domain", domain)
    first, challenged = server.expect("REGISTER")
    answer, text = server.expect("REGISTER")
    stop(p)
    assert answer - first < 1.0, "the challenge was answered late"
    assert to_host(challenged) == host and to_host(text) == host, text
