"""A real NAT for the system tests, made of three network namespaces joined by veth pairs:

    inside (the gateway)  10.77.1.2 --- 10.77.1.1  router  198.51.100.1 --- 198.51.100.2  outside

The router forwards and masquerades everything that leaves on its outside link (nftables), so
the outside sees the gateway only as 198.51.100.1 and cannot reach 10.77.1.0/24 at all. The
servers of a test (Kamailio, SIPp, coturn and the small peers of nat_peers.py) run outside; the
gateway's programs run inside. Everything made is removed again when the module ends."""
import os
import pathlib
import queue
import subprocess
import sys
import threading
import time

import pytest

from launcher import command
from sipua_fixtures import (CALL_PROXY_CONFIG, KAMAILIO, MODULES, number_routes, registrar,
                            subscriber_db)

INSIDE_IP, ROUTER_INSIDE_IP = "10.77.1.2", "10.77.1.1"
PUBLIC_IP, OUTSIDE_IP = "198.51.100.1", "198.51.100.2"
PEERS = pathlib.Path(__file__).resolve().parent / "nat_peers.py"


def run(*argv):
    subprocess.run([str(a) for a in argv], check=True, capture_output=True)


class network:
    def __init__(self):
        tag = f"{os.getpid() % 100000}"
        self.inside_ns, self.router_ns, self.outside_ns = (f"nat{tag}in", f"nat{tag}rt",
                                                           f"nat{tag}out")
        self.made = []
        try:
            self._build(tag)
        except BaseException:
            self.remove()
            raise

    def _build(self, tag):
        for ns in (self.inside_ns, self.router_ns, self.outside_ns):
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            self.ns_run(ns, "ip", "link", "set", "lo", "up")
        a, b, c, d = (f"vn{tag}a", f"vn{tag}b", f"vn{tag}c", f"vn{tag}d")
        run("ip", "link", "add", a, "netns", self.inside_ns, "type", "veth", "peer", "name", b,
            "netns", self.router_ns)
        run("ip", "link", "add", c, "netns", self.router_ns, "type", "veth", "peer", "name", d,
            "netns", self.outside_ns)
        for ns, dev, address in ((self.inside_ns, a, INSIDE_IP), (self.router_ns, b, ROUTER_INSIDE_IP),
                                 (self.router_ns, c, PUBLIC_IP), (self.outside_ns, d, OUTSIDE_IP)):
            self.ns_run(ns, "ip", "addr", "add", f"{address}/24", "dev", dev)
            self.ns_run(ns, "ip", "link", "set", dev, "up")
        self.ns_run(self.inside_ns, "ip", "route", "add", "default", "via", ROUTER_INSIDE_IP)
        self.ns_run(self.router_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.ns_run(self.router_ns, "nft", "add table ip nat")
        self.ns_run(self.router_ns, "nft",
                    "add chain ip nat post { type nat hook postrouting priority 100 ; }")
        self.ns_run(self.router_ns, "nft", f"add rule ip nat post oifname {c} masquerade")

    def ns_run(self, ns, *argv):
        run("ip", "netns", "exec", ns, *argv)

    def inside(self, argv):
        return ["ip", "netns", "exec", self.inside_ns, *command(argv)]

    def outside(self, argv):
        return ["ip", "netns", "exec", self.outside_ns, *[str(a) for a in argv]]

    def remove(self):
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made = []


@pytest.fixture(scope="module")
def nat():
    net = network()
    yield net
    net.remove()


class peer:
    """One of nat_peers.py's peers, outside; `expect` waits for one of its event lines."""

    def __init__(self, net, role, port, *options):
        self.port = port
        self.address = f"{OUTSIDE_IP}:{port}"
        self.proc = subprocess.Popen(
            net.outside([sys.executable, PEERS, role, OUTSIDE_IP, port, *options]),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.expect(lambda line: line == "ready")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, predicate, timeout=15.0):
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            assert left > 0, "not seen; the peer said:\n" + "\n".join(self.seen)
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            assert line is not None, "the peer ended:\n" + "\n".join(self.seen)
            self.seen.append(line)
            if predicate(line):
                return line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def peers(nat):
    """peers(role, port, *options) -> peer, outside; all end with the test."""
    made = []

    def start(role, port, *options):
        made.append(peer(nat, role, port, *options))
        return made[-1]

    yield start
    for p in made:
        p.stop()


class outside_proxy(registrar):
    """Kamailio outside, record-routing, registrar of `users`; `numbers` sends a number to a
    peer that does not register (SIPp)."""

    def __init__(self, net, directory, port, users, numbers=None):
        self.port = port
        self.address = f"{OUTSIDE_IP}:{port}"
        self.lines = queue.Queue()
        self.seen = []
        db = subscriber_db(directory, users, OUTSIDE_IP)
        routes = number_routes(numbers)
        config = CALL_PROXY_CONFIG.format(port=port, modules=MODULES, db=db, name="out",
                                          next_hop="", numbers=routes)
        self.config = directory / "kamailio.cfg"
        self.config.write_text(config.replace("127.0.0.1", OUTSIDE_IP))
        self.proc = subprocess.Popen(
            net.outside([KAMAILIO, "-DD", "-E", "-f", self.config, "-P", directory / "kam.pid",
                         "-w", directory, "-Y", directory]),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        probe = net.outside([sys.executable, "-c", PROBE, OUTSIDE_IP, str(port)])
        subprocess.run(probe, check=True, timeout=20)


# The proxy serves once it answers OPTIONS; the probe runs outside, where the proxy listens.
PROBE = """
import socket, sys
host, port = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((host, 0))
s.settimeout(0.2)
here = s.getsockname()[1]
request = (f"OPTIONS sip:{host}:{port} SIP/2.0\\r\\nVia: SIP/2.0/UDP {host}:{here};branch=z9hG4bKp\\r\\n"
           f"From: <sip:probe@{host}>;tag=1\\r\\nTo: <sip:{host}:{port}>\\r\\nCall-ID: probe@{host}\\r\\n"
           f"CSeq: 1 OPTIONS\\r\\nMax-Forwards: 5\\r\\nContent-Length: 0\\r\\n\\r\\n").encode()
for _ in range(75):
    s.sendto(request, (host, port))
    try:
        if s.recv(4096).startswith(b"SIP/2.0 200"):
            sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
"""


@pytest.fixture
def outside_proxies(nat, tmp_path):
    made = []

    def start(port, users, **options):
        made.append(outside_proxy(nat, tmp_path / f"proxy{len(made)}", port, users, **options))
        return made[-1]

    yield start
    for p in made:
        p.stop()


# coturn serves once it answers a Binding Request.
STUN_PROBE = """
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.2)
request = bytes.fromhex("00010008") + os.urandom(16) + bytes.fromhex("0003000400000000")
for _ in range(75):
    s.sendto(request, (sys.argv[1], 3478))
    try:
        if s.recv(2048)[:2] == b"\\x01\\x01":
            sys.exit(0)
    except OSError:
        pass
sys.exit(1)
"""


class coturn:
    """coturn outside as a plain STUN server on port 3478."""

    def __init__(self, net, directory):
        directory.mkdir(parents=True, exist_ok=True)
        self.log = directory / "turn.log"
        self.proc = subprocess.Popen(
            net.outside(["turnserver", "-n", "--stun-only", "-L", OUTSIDE_IP, "-p", "3478",
                         "--no-cli", "--no-tls", "--no-dtls", "--simple-log", "-l", self.log,
                         "--pidfile", directory / "turn.pid"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(net.outside([sys.executable, "-c", STUN_PROBE, OUTSIDE_IP]), check=True,
                       timeout=20)
        assert self.proc.poll() is None, "turnserver ended"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
