"""Fixtures that the agent's system tests share: a SIP registrar with digest authentication
(Kamailio) on loopback, whose log lines tell the test what it received; a UDP listener that
records what reaches it; and a name server (dnsmasq) on 127.0.0.1."""
import os
import pathlib
import queue
import random
import socket
import struct
import subprocess
import threading
import time

import pytest

from launcher import command

KAMAILIO = "/usr/sbin/kamailio"
MODULES = "/usr/lib/x86_64-linux-gnu/kamailio/modules/"
SUBSCRIBER_VERSION = 7


def stop_process(proc, seconds=5):
    """Ends a peer program: politely first, then for certain."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_media_ports():
    """The first of four free UDP ports in a row, for SIPp, which binds its audio on the port it
    is given and its video two above. They are drawn below the range that the kernel hands out
    for port 0, where every other socket of the tests lands, so that none takes one meanwhile."""
    while True:
        first = random.randrange(20000, 32000, 2)
        taken = []
        try:
            for port in range(first, first + 4):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                taken.append(s)
                s.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue
        finally:
            for s in taken:
                s.close()


CONFIG = """#!KAMAILIO
debug=1
log_stderror=yes
children=1
auto_aliases=no
listen=udp:127.0.0.1:{port}
mpath="{modules}"
loadmodule "kex.so"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "db_text.so"
loadmodule "auth.so"
loadmodule "auth_db.so"
modparam("usrloc", "db_mode", 0)
modparam("registrar", "min_expires", {min_expires})
modparam("registrar", "max_expires", {max_expires})
modparam("registrar", "default_expires", {max_expires})
modparam("registrar", "min_expires_mode", {min_expires_mode})
modparam("auth_db", "db_url", "text://{db}")
modparam("auth_db", "calculate_ha1", yes)
modparam("auth_db", "password_column", "password")
modparam("auth_db", "load_credentials", "")

request_route {{
    if ($rm == "REGISTER") {{
        if (!auth_check("$fd", "subscriber", "1")) {{
            if ($rc == -2 && {refuse_wrong_password}) {{
                xlog("L_ALERT", "KAM REGISTER refused password user=$fU\\n");
                sl_send_reply("403", "Forbidden");
                exit;
            }}
            xlog("L_ALERT", "KAM REGISTER challenged user=$fU\\n");
            auth_challenge("$fd", "0");
            exit;
        }}
        xlog("L_ALERT", "KAM REGISTER user=$fU auth=$au expires=$hdr(Expires) contact=$ct agent=$ua callid=$ci cseq=$cs\\n");
        if (!save("location")) {{
            xlog("L_ALERT", "KAM REGISTER refused user=$fU\\n");
            sl_reply_error();
        }}
        exit;
    }}
    if ($rm == "SUBSCRIBE") {{
        xlog("L_ALERT", "KAM SUBSCRIBE user=$fU event=$hdr(Event)\\n");
        append_to_reply("Expires: {subscribe_expires}\\r\\n");
        sl_send_reply("200", "OK");
        exit;
    }}
    xlog("L_ALERT", "KAM $rm user=$fU\\n");
    sl_send_reply("200", "OK");
}}
"""


def subscriber_db(directory, users, domain="127.0.0.1"):
    """Kamailio's text database of accounts (user -> password) in `domain`, at DIRECTORY/db."""
    db = directory / "db"
    db.mkdir(parents=True, exist_ok=True)
    (db / "version").write_text(
        f"table_name(string) table_version(int)\nsubscriber:{SUBSCRIBER_VERSION}\n")
    (db / "subscriber").write_text(
        "id(int,auto) username(string) domain(string) password(string) "
        "ha1(string,null) ha1b(string,null)\n" +
        "".join(f"{i}:{user}:{domain}:{password}::\n"
                for i, (user, password) in enumerate(users.items(), start=1)))
    return db


def number_routes(numbers):
    """The proxy's routes that send each number (number -> address) straight to its peer."""
    return " else ".join(f'if ($rU == "{number}") {{ $du = "sip:{address}"; t_relay(); '
                         f'exit; }}' for number, address in (numbers or {}).items())


class registrar:
    """A running Kamailio on 127.0.0.1; `expect` waits for one of its "KAM ..." log lines."""

    def __init__(self, directory, users, min_expires=10, max_expires=3600,
                 subscribe_expires=3600, port=None, interval_too_brief=False,
                 refuse_wrong_password=False):
        self.port = port or free_udp_port()
        self.address = f"127.0.0.1:{self.port}"
        self.lines = queue.Queue()
        self.seen = []
        db = subscriber_db(directory, users)
        self.config = directory / "kamailio.cfg"
        self.config.write_text(CONFIG.format(
            port=self.port, modules=MODULES, db=db, min_expires=min_expires,
            max_expires=max_expires, subscribe_expires=subscribe_expires,
            min_expires_mode=int(interval_too_brief),
            refuse_wrong_password=int(refuse_wrong_password)))
        self.proc = subprocess.Popen(
            [KAMAILIO, "-DD", "-E", "-f", str(self.config), "-P", str(directory / "kam.pid"),
             "-w", str(directory), "-Y", str(directory)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self._wait_listening()

    def _read(self):
        for line in self.proc.stderr:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _wait_listening(self):
        # OPTIONS is answered 200 by the route once the server serves.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        probe.settimeout(0.2)
        here = probe.getsockname()[1]
        request = (f"OPTIONS sip:{self.address} SIP/2.0\r\n"
                   f"Via: SIP/2.0/UDP 127.0.0.1:{here};branch=z9hG4bKprobe\r\n"
                   f"From: <sip:probe@127.0.0.1>;tag=1\r\nTo: <sip:{self.address}>\r\n"
                   f"Call-ID: probe@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 5\r\n"
                   f"Content-Length: 0\r\n\r\n").encode()
        try:
            for _ in range(50):
                assert self.proc.poll() is None, "kamailio ended at start"
                probe.sendto(request, ("127.0.0.1", self.port))
                try:
                    if probe.recv(4096).startswith(b"SIP/2.0 200"):
                        return
                except socket.timeout:
                    pass
            raise AssertionError("kamailio never answered")
        finally:
            probe.close()

    def expect(self, predicate, timeout=10.0):
        """The first new "KAM" line for which predicate holds; fails after the time-out."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            assert left > 0, "not seen; kamailio said:\n" + "\n".join(self.seen)
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            assert line is not None, "kamailio ended:\n" + "\n".join(self.seen)
            if "KAM " not in line:
                continue
            text = line[line.index("KAM "):]
            self.seen.append(text)
            if predicate(text):
                return text

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def kamailio(tmp_path):
    """Starts registrars: kamailio({"100": "secret"}, min_expires=...) -> registrar. Every one
    started is stopped at the end of the test."""
    started = []

    def run(users, **options):
        server = registrar(tmp_path / f"kamailio{len(started)}", users, **options)
        started.append(server)
        return server

    yield run
    for server in started:
        server.stop()


class listener:
    """A UDP socket on 127.0.0.1 that never answers; it keeps each datagram with its arrival
    time, so a test can read what was sent and when."""

    def __init__(self, port=None):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", port or 0))
        self.port = self.socket.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self.datagrams = queue.Queue()
        self.running = True
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        self.socket.settimeout(0.1)
        while self.running:
            try:
                data, _ = self.socket.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            self.datagrams.put((time.monotonic(), data))

    def expect(self, predicate, timeout=10.0):
        """(arrival time, bytes) of the first new datagram for which predicate holds."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            assert left > 0, "no such datagram arrived"
            try:
                when, data = self.datagrams.get(timeout=left)
            except queue.Empty:
                continue
            if predicate(data):
                return when, data

    def close(self):
        self.running = False
        self.socket.close()


@pytest.fixture
def udp_listener():
    """Starts listeners: udp_listener() -> listener; all are closed at the end of the test."""
    made = []

    def run(port=None):
        made.append(listener(port))
        return made[-1]

    yield run
    for item in made:
        item.close()


DNSMASQ = "/usr/sbin/dnsmasq"


@pytest.fixture
def name_server(tmp_path):
    """dnsmasq on 127.0.0.1:53 that answers only the names given (name -> dotted address):
    name_server({"sip.test": "127.0.0.1"}). It reads no host file and asks no one else."""
    started = []

    def run(names):
        argv = [DNSMASQ, "--keep-in-foreground", "--no-daemon", "--port=53",
                "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                "--no-poll", "--conf-file=/dev/null", "--log-queries", "--log-facility=-",
                f"--pid-file={tmp_path / 'dnsmasq.pid'}", "--user=root"]
        argv += [f"--address=/{name}/{address}" for name, address in names.items()]
        proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        started.append(proc)
        lines = queue.Queue()

        def read():
            for line in proc.stderr:
                lines.put(line.rstrip("\n"))
        threading.Thread(target=read, daemon=True).start()
        end = time.monotonic() + 10
        while True:
            assert proc.poll() is None, "dnsmasq ended at start"
            assert time.monotonic() < end, "dnsmasq never listened"
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                try:
                    probe.bind(("127.0.0.1", 53))
                except OSError:
                    break  # dnsmasq holds the port
            time.sleep(0.05)
        proc.log = lines
        return proc

    yield run
    for proc in started:
        stop_process(proc, seconds=10)


# ---------------------------------------------------------------------------------------------
# The agent's local neighbours: the port controller's side of a port link, and a media gateway
# that answers the control protocol's information request and can die and return.
# ---------------------------------------------------------------------------------------------

class port_peer:
    """The port controller's socket of one port, bound at ROOT/tmp/.zelui<index>: it reads the
    agent's texts (each ends in one zero byte, the greeting "RSIP" in none) and sends the port's
    texts, each ended by one newline, to the agent's ROOT/tmp/.zelui_cli<index>."""

    def __init__(self, root, index=0):
        self.path = root / "tmp" / f".zelui{index}"
        self.agent = root / "tmp" / f".zelui_cli{index}"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(self.path))
        self.heard = []

    def recv(self, timeout=10.0):
        """The next datagram as it came, or None after the time-out."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(70000)
        except socket.timeout:
            return None
        self.heard.append(data)
        return data

    def expect(self, predicate, timeout=10.0):
        """The first text (zero byte removed) for which predicate holds."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            assert left > 0, f"not heard; the port heard {self.heard}"
            data = self.recv(left)
            if data is None:
                continue
            text = data[:-1] if data.endswith(b"\0") else data
            if predicate(text.decode("latin-1")):
                return text.decode("latin-1")

    def send(self, text):
        self.sock.sendto(text.encode("latin-1") + b"\n", str(self.agent))

    def close(self):
        self.sock.close()


@pytest.fixture
def port(root):
    """Port peers by index: port(0) -> port_peer; all are closed at the end of the test."""
    made = {}

    def get(index=0):
        if index not in made:
            made[index] = port_peer(root, index)
        return made[index]

    yield get
    for peer in made.values():
        peer.close()


GET_INFO, GET_INFO_REPLY, ERROR_REPLY = 1, 2, 0
AUDIO_DEVICE = 1


def _field(text, size=32):
    return text.encode()[:size].ljust(size, b"\0")


def _format(name, payload_type, frame_bytes):
    # name, payload type, rate, a spare byte, clock, frame bytes and samples, frames per packet,
    # milliseconds per frame, a spare byte; integers low byte first
    return (_field(name) + struct.pack("<BI", payload_type, 64000) + b"\0"
            + struct.pack("<IHHHH", 8000, frame_bytes, frame_bytes, 2, 10) + b"\0")


def gateway_info_reply():
    """An information reply: a gateway with one audio device that offers PCMU and PCMA."""
    formats = [_format("PCMU", 0, 80), _format("PCMA", 8, 80)]
    device = bytes([AUDIO_DEVICE]) + _field("file") + bytes([len(formats)]) + b"".join(formats)
    return bytes([GET_INFO_REPLY]) + _field("voxd") + b"\0\0" + bytes([1]) + device


class media_gateway:
    """A media gateway on a Unix stream socket that serves the information request and answers
    every other request with an error; `connections` counts accepted connections and
    `info_requests` the information requests answered. `die` closes everything and removes the
    socket, `revive` listens again on the same path. `hang` makes it read requests and answer
    none, as a gateway stuck in a driver does, until `wake`."""

    def __init__(self, path):
        self.path = pathlib.Path(path)
        self.connections = 0
        self.info_requests = 0
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)
        self.listener = None
        self.open = []
        self.answering = threading.Event()
        self.answering.set()
        self.revive()

    def hang(self):
        self.answering.clear()

    def wake(self):
        self.answering.set()

    def revive(self):
        if self.path.exists():
            self.path.unlink()
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(str(self.path))
        listener.listen(16)
        self.listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def _accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                self.open.append(conn)
                self.changed.notify_all()
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _exactly(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError
            data += chunk
        return data

    def _serve(self, conn):
        try:
            while True:
                (length,) = struct.unpack("<H", self._exactly(conn, 2))
                body = self._exactly(conn, length)
                if not self.answering.is_set():
                    continue
                if body and body[0] == GET_INFO:
                    reply = gateway_info_reply()
                    with self.lock:
                        self.info_requests += 1
                        self.changed.notify_all()
                else:
                    reply = bytes([ERROR_REPLY, 0]) + b"not served here"
                conn.sendall(struct.pack("<H", len(reply)) + reply)
        except (ConnectionError, OSError, struct.error):
            pass

    def wait(self, predicate, timeout=10.0):
        """Waits until predicate(self) holds under the lock; fails after the time-out."""
        with self.lock:
            assert self.changed.wait_for(lambda: predicate(self), timeout), (
                f"connections {self.connections}, information requests {self.info_requests}")

    def die(self):
        with self.lock:
            self.listener.close()
            for conn in self.open:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()
            self.open.clear()
        if self.path.exists():
            self.path.unlink()


@pytest.fixture
def fake_voxd(root):
    """Media gateways by line: fake_voxd(0) serves ROOT/tmp/voxd0; all die at the end."""
    made = {}

    def get(index=0):
        if index not in made:
            made[index] = media_gateway(root / "tmp" / f"voxd{index}")
        return made[index]

    yield get
    for gateway in made.values():
        gateway.die()


# ---------------------------------------------------------------------------------------------
# Calls: SIP proxies that register, look up and record-route (one, or two chained), SIPp's
# built-in scenarios, and the whole gateway on the simulated board with the telephone on line 0.
# ---------------------------------------------------------------------------------------------

CALL_PROXY_CONFIG = """#!KAMAILIO
debug=1
log_stderror=yes
children=1
auto_aliases=no
listen=udp:127.0.0.1:{port}
alias=127.0.0.1:{port}
mpath="{modules}"
loadmodule "kex.so"
loadmodule "tm.so"
loadmodule "sl.so"
loadmodule "rr.so"
loadmodule "pv.so"
loadmodule "maxfwd.so"
loadmodule "textops.so"
loadmodule "siputils.so"
loadmodule "xlog.so"
loadmodule "usrloc.so"
loadmodule "registrar.so"
loadmodule "db_text.so"
loadmodule "auth.so"
loadmodule "auth_db.so"
modparam("usrloc", "db_mode", 0)
modparam("rr", "enable_full_lr", 1)
modparam("auth_db", "db_url", "text://{db}")
modparam("auth_db", "calculate_ha1", yes)
modparam("auth_db", "password_column", "password")
modparam("auth_db", "load_credentials", "")

request_route {{
    if (!mf_process_maxfwd_header("10")) {{ sl_send_reply("483", "Too Many Hops"); exit; }}
    if ($rm == "OPTIONS" && $rU == $null && !has_totag()) {{ sl_send_reply("200", "OK"); exit; }}
    xlog("L_ALERT", "KAM {name} $rm ruri=$ru from=$fU to=$tU route=$hdr(Route) callid=$ci\\n");
    if (has_totag()) {{
        if (loose_route()) {{ t_relay(); exit; }}
        if ($rm == "ACK") {{
            if (t_check_trans()) {{ t_relay(); }}
            exit;
        }}
        xlog("L_ALERT", "KAM {name} unrouted $rm\\n");
        sl_send_reply("404", "Not here");
        exit;
    }}
    if ($rm == "CANCEL") {{
        if (t_check_trans()) {{ t_relay(); }}
        exit;
    }}
    {next_hop}
    if ($rm == "REGISTER") {{
        if (!auth_check("$fd", "subscriber", "1")) {{ auth_challenge("$fd", "0"); exit; }}
        xlog("L_ALERT", "KAM {name} REGISTER user=$fU contact=$ct expires=$hdr(Expires)\\n");
        save("location");
        exit;
    }}
    if ($rm == "SUBSCRIBE") {{
        append_to_reply("Expires: 3600\\r\\n");
        sl_send_reply("200", "OK");
        exit;
    }}
    record_route();
    {numbers}
    if (!lookup("location")) {{
        xlog("L_ALERT", "KAM {name} not found $rU\\n");
        sl_send_reply("404", "Not Found");
        exit;
    }}
    t_relay();
}}

onreply_route {{
    xlog("L_ALERT", "KAM {name} reply $rs $rm callid=$ci\\n");
}}
"""


class call_proxy(registrar):
    """Kamailio on 127.0.0.1 that record-routes every dialog. With `next_hop` (another proxy's
    address) it forwards each new request there; otherwise it is the registrar that finds users
    by their registered contact, and `numbers` (number -> address) sends a number to a peer that
    does not register, such as SIPp."""

    def __init__(self, directory, name, users, next_hop=None, numbers=None):
        self.port = free_udp_port()
        self.address = f"127.0.0.1:{self.port}"
        self.lines = queue.Queue()
        self.seen = []
        db = subscriber_db(directory, users)
        hop = (f'if ($rm != "REGISTER") {{ record_route(); }} '
               f'$du = "sip:{next_hop}"; t_relay(); exit;' if next_hop else "")
        routes = number_routes(numbers)
        self.config = directory / "kamailio.cfg"
        self.config.write_text(CALL_PROXY_CONFIG.format(
            port=self.port, modules=MODULES, db=db, name=name, next_hop=hop, numbers=routes))
        self.proc = subprocess.Popen(
            [KAMAILIO, "-DD", "-E", "-f", str(self.config), "-P", str(directory / "kam.pid"),
             "-w", str(directory), "-Y", str(directory)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self._wait_listening()


@pytest.fixture
def call_proxies(tmp_path):
    """Starts record-routing proxies: call_proxies(name, users, next_hop=..., numbers=...) ->
    call_proxy; every one started is stopped at the end of the test."""
    started = []

    def run(name, users, **options):
        server = call_proxy(tmp_path / f"proxy-{name}", name, users, **options)
        started.append(server)
        return server

    yield run
    for server in started:
        server.stop()


SIPP = "/usr/bin/sipp"


class sipp:
    """One run of SIPp on loopback; `finish` waits for its exit status and keeps its output."""

    def __init__(self, directory, scenario, *args):
        self.port = free_udp_port()
        self.media_port = free_media_ports()
        self.address = f"127.0.0.1:{self.port}"
        self.directory = directory
        directory.mkdir(parents=True, exist_ok=True)
        choice = ["-sn", scenario] if not str(scenario).endswith(".xml") else ["-sf", scenario]
        self.proc = subprocess.Popen(
            [SIPP, *choice, "-i", "127.0.0.1", "-p", str(self.port), "-mi", "127.0.0.1",
             "-mp", str(self.media_port), "-rtp_echo", "-nostdin", "-trace_err",
             "-trace_msg", *[str(a) for a in args]],
            cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def messages(self):
        return "".join(p.read_text(errors="replace") for p in self.directory.glob("*_messages.log"))

    def finish(self, timeout=60):
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
            raise AssertionError("sipp never ended:\n" + out[-3000:] + self.messages()[-6000:])
        errors = "".join(p.read_text(errors="replace")
                         for p in self.directory.glob("*_errors.log"))
        return self.proc.returncode, out + errors

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


@pytest.fixture
def sipp_run(tmp_path):
    """sipp_run("uas", *args) or sipp_run(PATH.xml, *args) -> sipp; all end with the test."""
    made = []

    def run(scenario, *args):
        made.append(sipp(tmp_path / f"sipp{len(made)}", scenario, *args))
        return made[-1]

    yield run
    for item in made:
        item.stop()


def store(build, root, **settings):
    """Sets and saves settings before or while the programs run, as the web pages would."""
    env = dict(os.environ, GATEWAY_ROOT=str(root))
    for key, value in settings.items():
        subprocess.run(command([build / "bin" / "syscfg", "set", key, value]), env=env,
                       check=True, capture_output=True)
    subprocess.run(command([build / "bin" / "syscfg", "save"]), env=env, check=True,
                   capture_output=True)


def wait_until(check, seconds=10.0, what="condition"):
    """Polls `check` until it gives a true value, which it returns."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"{what} never met")


class daemon:
    """A started program whose output goes to a file, so that a chatty log never blocks it;
    `stop` ends it with SIGTERM and fails on a sanitizer report or an unclean exit."""

    MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer")

    def __init__(self, name, argv, env, log_dir):
        self.name = name
        self.log = log_dir / f"{name}.log"
        with open(self.log, "ab") as out:
            self.proc = subprocess.Popen(command(argv), env=env, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=subprocess.STDOUT)

    def output(self):
        return self.log.read_text(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def check(self):
        text = self.output()
        for mark in self.MARKS:
            assert mark not in text, f"{self.name}:\n{text[-20000:]}"

    def stop(self, signal_number=15, expect=0):
        assert self.alive(), f"{self.name} ended early:\n{self.output()[-8000:]}"
        self.proc.send_signal(signal_number)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"{self.name} ignored the stop:\n{self.output()[-8000:]}")
        self.check()
        assert expect is None or self.proc.returncode == expect, f"{self.name}: {self.proc.returncode}\n" + \
            self.output()[-8000:]

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()


class board_link:
    """The board's control socket: commands answered "ok", and the events between them."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect(str(path))
        self.buffer = b""
        self.events = []

    def _line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            assert chunk, "board closed its socket"
            self.buffer += chunk
        text, self.buffer = self.buffer.split(b"\n", 1)
        return text.decode()

    def command(self, line):
        self.sock.sendall(line.encode() + b"\n")
        while True:
            text = self._line()
            if text == "ok":
                return
            assert not text.startswith("error"), f"{line}: {text}"
            self.events.append(text)

    def _take(self, matches, what, seconds):
        """Waits for the first event that `matches`; it and those before it are used up."""
        deadline = time.monotonic() + seconds
        while True:
            for i, event in enumerate(self.events):
                if matches(event):
                    del self.events[:i + 1]
                    return event
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no '{what}'; events: {self.events[-20:]}")
            self.sock.settimeout(max(0.01, left))
            try:
                self.events.append(self._line())
            except socket.timeout:
                pass

    def wait_event(self, wanted, seconds=10.0):
        self._take(lambda event: event == wanted, wanted, seconds)

    def wait_event_starting(self, prefix, seconds=15.0):
        """What follows prefix in the first event that begins with it."""
        return self._take(lambda event: event.startswith(prefix), prefix, seconds)[len(prefix):]

    def close(self):
        self.sock.close()


class call_gateway:
    """board, the real voxd on its DSP, portd and sipua, as the device starts them; sipua is
    account `number` on `server`. The telephone is driven through `board`; `program_env` adds
    to the environment of the three programs, not the board's."""

    def __init__(self, build, root, server, number, password, *sipua_options, voxd_options=(),
                 portd=True, gsm_line=False, program_env=None):
        self.build, self.root = build, root
        self.server, self.number, self.password = server, number, password
        # The agent takes a line for each port that portd offers, the GSM line first; calls
        # for the telephone keep it to the telephone's line alone.
        self.sipua_options = sipua_options if gsm_line else (
            "--ui", root / "tmp" / ".zelui0", "--voxd", root / "tmp" / "voxd0", *sipua_options)
        self.voxd_options = voxd_options
        self.logs = root / "log"
        self.logs.mkdir(exist_ok=True)
        (root / "etc" / "resolv.conf").write_text("nameserver 127.0.0.1\n")
        (root / "etc" / "hosts").write_text("127.0.0.1 localhost\n")
        self.env = dict(os.environ, GATEWAY_ROOT=str(root), HOME=str(root / "home"),
                        ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")
        self.program_env = dict(self.env, **(program_env or {}))
        self.programs = {}
        self.board = None
        self.sip_port = free_udp_port()
        try:
            self.start("board", [build / "bin" / "board"], root / "board.sock")
            self.start_voxd()
            # Without portd the test itself is the port, bound at tmp/.zelui0 beforehand.
            if portd:
                self.start("portd", [build / "bin" / "portd"], root / "tmp" / ".zelui0")
            self.board = board_link(root / "board.sock")
            self.start_sipua()
        except BaseException:
            for program in self.programs.values():
                program.kill()
            raise

    def start_sipua(self):
        self.start("sipua", [self.build / "bin" / "sipua", "-s", self.server, "-u", self.number,
                             "-l", self.number, "-p", self.password, "--lport", self.sip_port,
                             *self.sipua_options], self.root / "tmp" / ".zelui_cli0")

    def start(self, name, argv, ready):
        env = self.env if name == "board" else self.program_env
        self.programs[name] = daemon(name, argv, env, self.logs)
        wait_until(lambda: ready.exists() or not self.programs[name].alive(), what=str(ready))
        assert self.programs[name].alive(), self.programs[name].output()[-4000:]

    def start_voxd(self):
        self.voxd_starts = getattr(self, "voxd_starts", 0) + 1
        self.programs["voxd"] = daemon(f"voxd{self.voxd_starts}",
                                       [self.build / "bin" / "voxd", *self.voxd_options],
                                       self.program_env, self.logs)
        wait_until(lambda: "using audio device:" in self.programs["voxd"].output(),
                   what="voxd's device")
        assert "using audio device: qvdsp" in self.programs["voxd"].output()

    @property
    def sipua(self):
        return self.programs["sipua"]

    def stop(self):
        """Ends the programs in reverse order; each must leave no sanitizer report."""
        self.board.close()
        order = [("sipua", 15, 0), ("portd", 15, None), ("voxd", 3, 0), ("board", 15, 0)]
        failures = []
        for name, number, status in order:
            if name not in self.programs:
                continue
            try:
                self.programs[name].stop(number, status)
            except AssertionError as error:
                failures.append(str(error))
            finally:
                self.programs[name].kill()
        assert not failures, "\n".join(failures)


@pytest.fixture
def call_gateways(build, root):
    """call_gateways(server, number, password, *sipua options, voxd_options=(), portd=True,
    gsm_line=False) -> call_gateway; it is stopped, and judged by its sanitizers, at the end of
    the test."""
    made = []

    def run(*args, **options):
        made.append(call_gateway(build, root, *args, **options))
        return made[-1]

    yield run
    for gateway in made:
        gateway.stop()
