"""Small peers of the NAT tests that no packaged program plays: a relay server, a gateway-address
echo server and a STUN server that answers falsely. Run as a program inside the outside network
namespace; each peer writes what it sees on standard output, one event a line, flushed.

    nat_peers.py relay HOST PORT [--method none|userpass|ombrix] [--user U --password P]
                                 [--mute-control] [--refuse-auth]
    nat_peers.py echo HOST PORT
    nat_peers.py stun-liar HOST PORT
    nat_peers.py udp HOST PORT        (records datagrams, echoes each back to its sender)
"""
import argparse
import hashlib
import select
import socket
import struct
import sys
import threading

PING, PONG = 0, 1


SAY_LOCK = threading.Lock()


def say(*words):
    # Peers speak from several threads: each line goes out whole.
    with SAY_LOCK:
        sys.stdout.write(" ".join(str(w) for w in words) + "\n")
        sys.stdout.flush()


def keepalive(kind):
    return bytes([0xDB, kind, 0, 1, 0, 0, 0, 0, 0, 0])


def exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def xor(data, key):
    return bytes(b ^ key for b in data)


class association:
    """One UDP association: the endpoint the client sends to, and the public socket the world
    reaches the client by."""

    def __init__(self, host, public_port, channel, key):
        self.endpoint = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.endpoint.bind((host, 0))
        self.public = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.public.bind((host, public_port))
        self.side_listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.side_listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.side_listener.bind(self.endpoint.getsockname())
        self.side_listener.listen(8)
        self.channel, self.key = channel, key
        self.client = None  # where the client's datagrams come from
        self.sides = []

    def serve(self):
        sockets = [self.endpoint, self.public, self.side_listener]
        buffers = {}
        while True:
            ready, _, _ = select.select(sockets + self.sides, [], [])
            for s in ready:
                if s is self.endpoint:
                    data, source = s.recvfrom(65535)
                    self.client = source
                    if data[:1] == b"\xdb":
                        say("udp-keepalive", data[1])
                        if data[1] == PING:
                            s.sendto(keepalive(PONG), source)
                        continue
                    header, payload = data[:10], data[10:]
                    say("up", header[:4].hex(), len(payload))
                    to = (socket.inet_ntoa(header[4:8]), struct.unpack("!H", header[8:10])[0])
                    self.public.sendto(xor(payload, self.key), to)
                elif s is self.public:
                    data, source = s.recvfrom(65535)
                    header = b"\0\0\0\1" + socket.inet_aton(source[0]) + struct.pack("!H", source[1])
                    if self.sides:
                        frame = struct.pack("!H", len(data) + 10) + header[2:] + data
                        self.sides[0].sendall(frame)
                        say("down-framed", len(data))
                    elif self.client:
                        self.endpoint.sendto(header + xor(data, self.key), self.client)
                        say("down", len(data))
                elif s is self.side_listener:
                    conn, _ = s.accept()
                    greeting = exactly(conn, 6)
                    say("side", greeting.hex())
                    self.sides.append(conn)
                    buffers[conn] = b""
                else:
                    chunk = s.recv(65535)
                    if not chunk:
                        self.sides.remove(s)
                        continue
                    buffers[s] += chunk
                    while len(buffers[s]) >= 2:
                        length = struct.unpack("!H", buffers[s][:2])[0]
                        if len(buffers[s]) < length:
                            break
                        frame, buffers[s] = buffers[s][:length], buffers[s][length:]
                        to = (socket.inet_ntoa(frame[4:8]), struct.unpack("!H", frame[8:10])[0])
                        say("up-framed", len(frame) - 10)
                        self.public.sendto(frame[10:], to)


def relay_client_session(conn, args):
    greeting = exactly(conn, 2)
    methods = exactly(conn, greeting[1])
    say("greeting", (greeting + methods).hex())
    choice = {"none": 0, "userpass": 2, "ombrix": 0xDB}[args.method]
    conn.sendall(bytes([5, choice]))
    key = 0
    if choice == 2:
        head = exactly(conn, 2)
        user = exactly(conn, head[1]).decode()
        plen = exactly(conn, 1)[0]
        password = exactly(conn, plen).decode()
        ok = user == args.user and password == args.password and not args.refuse_auth
        say("auth userpass", user, "ok" if ok else "refused")
        conn.sendall(bytes([1, 0 if ok else 1]))
        if not ok:
            return
    elif choice == 0xDB:
        head = exactly(conn, 2)
        user = exactly(conn, head[1]).decode()
        nonce = exactly(conn, 4)
        digest = exactly(conn, 16)
        wanted = hashlib.md5(user.encode() + nonce + args.password.encode()).digest()
        ok = user == args.user and digest == wanted and not args.refuse_auth
        key = nonce[3]
        say("auth ombrix", user, nonce.hex(), "ok" if ok else "refused")
        conn.sendall(bytes([1, 0 if ok else 1]))
        if not ok:
            return
    request = exactly(conn, 10)
    command = request[1]
    port = struct.unpack("!H", request[8:10])[0]
    say("command", command, port)
    bind_ext = port == 0
    public_port = port
    channel = b"\x12\x34\x56\x78"
    assoc = association(args.host, public_port, channel if command in (4, 5) else b"", key)
    endpoint = assoc.endpoint.getsockname()
    reply = bytes([5, 0, 0, 1]) + socket.inet_aton(endpoint[0]) + struct.pack("!H", endpoint[1])
    extras = b""
    if bind_ext:
        extras += struct.pack("!H", assoc.public.getsockname()[1])
    if command in (4, 5):
        extras += channel
    # The extras go in a segment of their own, as a relay may send them.
    conn.sendall(reply)
    if extras:
        threading.Event().wait(0.05)
        conn.sendall(extras)
    say("public", assoc.public.getsockname()[1])
    threading.Thread(target=assoc.serve, daemon=True).start()
    while True:
        data = exactly(conn, 10)
        say("control-keepalive", data[1])
        if data[0] == 0xDB and data[1] == PING and not args.mute_control:
            conn.sendall(keepalive(PONG))


def relay(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, args.port))
    listener.listen(16)
    say("ready")
    while True:
        conn, _ = listener.accept()

        def run(conn=conn):
            try:
                relay_client_session(conn, args)
            except (ConnectionError, OSError):
                pass
            finally:
                conn.close()
        threading.Thread(target=run, daemon=True).start()


def echo(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.host, args.port))
    say("ready")
    while True:
        data, source = s.recvfrom(2048)
        say("echo-request", source[0], source[1], data.decode(errors="replace"))
        if data == b"ECHOGWADDRRQ":
            s.sendto(b"ECHOGWADDRRP" + socket.inet_aton(source[0]) + struct.pack("!H", source[1]),
                     source)


def stun_liar(args):
    """Answers every Binding Request twice falsely: with another transaction id, and malformed;
    both name 203.0.113.66 as the mapped address."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.host, args.port))
    say("ready")
    mapped = struct.pack("!HHBBH", 1, 8, 0, 1, 4444) + socket.inet_aton("203.0.113.66")
    while True:
        data, source = s.recvfrom(2048)
        if len(data) < 20:
            continue
        say("stun-request", source[0], source[1])
        wrong_id = bytes(b ^ 0xFF for b in data[4:20])
        s.sendto(struct.pack("!HH", 0x0101, len(mapped)) + wrong_id + mapped, source)
        s.sendto(struct.pack("!HH", 0x0101, len(mapped) + 40) + data[4:20] + mapped[:6], source)


def udp(args):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((args.host, args.port))
    say("ready")
    while True:
        data, source = s.recvfrom(65535)
        say("udp", source[0], source[1], len(data))
        s.sendto(data, source)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["relay", "echo", "stun-liar", "udp"])
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    parser.add_argument("--method", default="userpass")
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--mute-control", action="store_true")
    parser.add_argument("--refuse-auth", action="store_true")
    args = parser.parse_args()
    {"relay": relay, "echo": echo, "stun-liar": stun_liar, "udp": udp}[args.role](args)


if __name__ == "__main__":
    sys.exit(main())
