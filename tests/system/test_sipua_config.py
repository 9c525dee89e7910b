"""The agent configured from its three sources: what each option and key changes in the REGISTER
that a registrar receives, the texts of its console link, and its hold on the media gateway."""
import os
import socket
import subprocess
import time

import pytest

from agent_fixtures import name_service  # noqa: F401
from sipua_fixtures import free_udp_port


def store(build, root, values):
    for key, value in values.items():
        subprocess.run([build / "bin" / "syscfg", "set", key, value], check=True,
                       env={"GATEWAY_ROOT": str(root)})


def base_keys(server, port, root):
    """One group, one line whose port link is the console, one account with one number."""
    return {"SIP_GROUP_NUM": "1", "SIP_CONTACT0_GROUP": "0", "SIP_CONTACT0_DIAL_DIGITS": "100",
            "SIP_CONTACT0_LOGIN": "100", "SIP_CONTACT0_PASSWD": "pw",
            "SIP_REGISTRAR": server, "SIP_LOCAL_PORT": str(port),
            "SIP_LINE0_VOXD": str(root / "tmp" / "voxd0"), "SIP_LINE0_UI": ""}


def stop(p):
    """SIGTERM runs the agent's exit path: it must end with 0 and no sanitizer report."""
    p.proc.terminate()
    return p.finish(0)


def first_register(registrar):
    _, data = registrar.expect(lambda d: d.startswith(b"REGISTER "))
    return data.decode("latin-1")


# Each case: options on the command line; the same setting as keys (with the options that
# --syscfg and --envcfg still read from the command line); what the REGISTER must hold.
# {port} is the agent's SIP port.
CASES = [
    ("agent", ["--agent", "probe-agent"], ({"VENID": "probe-agent"}, ["--agent", "x"]),
     ["User-Agent: probe-agent"]),
    ("numbers and domain", ["-u", "201", "--domain", "example.test"],
     ({"SIP_CONTACT0_DIAL_DIGITS": "201", "SIP_CONTACT0_HOME_DOMAIN": "example.test"}, []),
     ["From: <sip:201@example.test>", "To: <sip:201@example.test>"]),
    ("expiry", ["-e", "120"], ({"SIP_CONTACT0_EXPIRED": "120"}, []), ["Expires: 120"]),
    ("public address", ["--portfwd", "192.0.2.7"], ({"SIP_PORTFWD_GW": "192.0.2.7"}, []),
     ["Contact: <sip:100@192.0.2.7"]),
    ("local port", [], ({}, []), ["Via: SIP/2.0/UDP 127.0.0.1:{port}", ":{port}>"]),
]


@pytest.mark.parametrize("source", ["command line", "store", "environment"])
@pytest.mark.parametrize("name,options,keys,wanted", CASES, ids=[c[0] for c in CASES])
def test_each_setting_reaches_the_register_from_every_source(
        name, options, keys, wanted, source, build, root, start, udp_listener):
    registrar = udp_listener()
    port = free_udp_port()
    sipua = build / "bin" / "sipua"
    if source == "command line":
        argv = [sipua, "-s", registrar.address, "-u", "100", "-l", "100", "-p", "pw",
                "--lport", port, "--no-ui", "--voxd", root / "tmp" / "voxd0", *options]
        p = start(argv)
    else:
        values = {**base_keys(registrar.address, port, root), **keys[0]}
        if source == "store":
            store(build, root, values)
            p = start([sipua, "--syscfg", *keys[1]])
        else:
            p = start([sipua, "--envcfg", *keys[1]], **values)
    text = first_register(registrar)
    for want in wanted:
        assert want.format(port=port) in text, text
    stop(p)


def test_option_and_key_fall_back_differently(build, root, start, udp_listener):
    """The store's VENID counts only with --agent; without it the built-in agent text stays."""
    registrar = udp_listener()
    port = free_udp_port()
    store(build, root, {**base_keys(registrar.address, port, root), "VENID": "from-store"})
    p = start([build / "bin" / "sipua", "--syscfg"])
    assert "User-Agent: Ombrix SIP" in first_register(registrar)
    stop(p)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_console_mode_from_a_pipe_shows_texts_and_idles_at_end_of_input(
        build, root, udp_listener):
    registrar = udp_listener()
    env = dict(os.environ, GATEWAY_ROOT=str(root), HOME=str(root / "home"),
               ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="halt_on_error=1")
    proc = subprocess.Popen(
        [build / "bin" / "sipua", "-s", registrar.address, "-u", "100", "--lport",
         str(free_udp_port()), "--no-ui", "--voxd", str(root / "tmp" / "voxd0")],
        env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        first_register(registrar)
        # Lifting the handset of an unregistered line: the line answers with texts of its own,
        # written to standard output between the colour sequences, each ended by a newline.
        proc.stdin.write(b"hd\n")
        proc.stdin.flush()
        shown = b""
        end = time.monotonic() + 10
        while b"\x1b[1;36m" not in shown or not shown.endswith(b"\n\x1b[m"):
            assert time.monotonic() < end, shown
            shown += os.read(proc.stdout.fileno(), 4096)
        # The stack's timer line comes first; every text after it is coloured.
        texts = shown.split(b"\n", 1)[1]
        assert texts.startswith(b"\x1b[1;36m") and texts.count(b"\x1b[1;36m") == \
            texts.count(b"\n\x1b[m"), shown
        proc.stdin.close()  # end of input: the link is dropped, the loop sleeps
        proc.stdin = None
        time.sleep(0.5)
        before = cpu_seconds(proc.pid)
        time.sleep(2)
        assert cpu_seconds(proc.pid) - before < 0.3, "it spins at end of input"
        assert proc.poll() is None
        proc.terminate()
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err.decode(errors="replace")
    assert b"Sanitizer" not in err and b"runtime error" not in err, err.decode(errors="replace")


def test_port_link_greets_and_a_media_gateway_that_returns_is_picked_up_again(
        build, root, start, udp_listener, port, fake_voxd):
    registrar = udp_listener()
    peer = port(0)
    gateway = fake_voxd(0)
    p = start([build / "bin" / "sipua", "-s", registrar.address, "-u", "100",
               "--lport", free_udp_port()])
    assert peer.recv() == b"RSIP", "the greeting is four bytes without terminator"
    gateway.wait(lambda g: g.info_requests >= 1)
    first_register(registrar)
    gateway.die()
    time.sleep(1.5)  # the line notices, and retries every second while nothing listens
    gateway.revive()
    gateway.wait(lambda g: g.info_requests >= 2, timeout=5)
    # The port's texts still reach the line: a flash and a lift on an unregistered line.
    peer.send("hd")
    assert peer.recv() is not None, "the line answers the port"
    stop(p)


def start_agent(build, start, registrar, sip_port):
    """The agent with one line on the port link and media gateway of index 0."""
    return start([build / "bin" / "sipua", "-s", registrar.address, "-u", "100",
                  "--lport", sip_port])


def agent_with_neighbours(build, start, udp_listener, port, fake_voxd):
    """A registrar, the port side and the media gateway of index 0, and the agent among them:
    (agent, registrar, port side, media gateway, the agent's SIP port)."""
    registrar = udp_listener()
    peer = port(0)
    gateway = fake_voxd(0)
    sip_port = free_udp_port()
    return start_agent(build, start, registrar, sip_port), registrar, peer, gateway, sip_port


def sip_request(port, lines, body=b""):
    head = "\r\n".join(lines).encode("latin-1")
    return head + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body


def hostile(port):
    via = f"Via: SIP/2.0/UDP 127.0.0.1:{port};branch=z9hG4bKx1"
    frm, to = "From: <sip:a@127.0.0.1>;tag=1", "To: <sip:b@127.0.0.1>"
    cid, cseq = "Call-ID: x1@127.0.0.1", "CSeq: 1 OPTIONS"
    full = [f"OPTIONS sip:100@127.0.0.1:{port} SIP/2.0", via, frm, to, cid, cseq]
    drops = {name: [line for line in full if not line.startswith(name)]
             for name in ("Via", "From", "To", "Call-ID", "CSeq")}
    yield b""
    yield b"\x00" * 20
    yield b"\x01\x01\x00\x0c" + b"\x21\x12\xa4\x42" + b"\x00" * 12 + b"\x00\x01\x00\x08\x00\x01"
    yield os.urandom(1500)
    yield b"SIP/2.0 200 OK\r\n"
    yield b"INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP"
    for lines in drops.values():
        yield sip_request(port, lines)
    yield sip_request(port, full + ["Contact: *"])
    yield sip_request(port, [f"OPTIONS tel: SIP/2.0", via, "From: <tel:>;tag=2", to, cid, cseq])
    yield sip_request(port, [f"MESSAGE sip:100%0D%0Ahd@127.0.0.1:{port} SIP/2.0", via,
                             "From: <sip:%0Ahu%0A@127.0.0.1>;tag=3", to, cid,
                             "CSeq: 2 MESSAGE"], b"text\r\nhd\r\n")
    yield sip_request(port, full + ["X-Bad: a\x01b\x7fc", "Subject: \x1b[2J"])
    yield sip_request(port, full + ["X-Pad: " + "a" * 65000])[:65507]
    yield sip_request(port, [f"SIP/2.0 401 Unauthorized", via, frm, to, cid,
                             "CSeq: 2 REGISTER", 'WWW-Authenticate: Digest realm="x'])


def test_hostile_datagrams_are_dropped_and_leave_it_serving(
        build, root, start, udp_listener, port, fake_voxd):
    p, registrar, peer, _, sip_port = agent_with_neighbours(build, start, udp_listener, port,
                                                            fake_voxd)
    first_register(registrar)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for datagram in hostile(sip_port):
            s.sendto(datagram, ("127.0.0.1", sip_port))
        # The agent still serves: the REGISTER is retransmitted, as it was before.
        first_register(registrar)
        assert p.proc.poll() is None, "it ended"
    for data in peer.heard:
        assert b"\r" not in data and data.count(b"\n") <= 1, f"a forged port text: {data}"
    stop(p)


def final_answer(sip_port, method, n, body=b"", headers=(), timeout=5):
    """Sends one request from a socket of its own; its final answer, or None after the
    time-out."""
    lines = [f"{method} sip:100@127.0.0.1:{sip_port} SIP/2.0"]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        me = s.getsockname()[1]
        lines += [f"Via: SIP/2.0/UDP 127.0.0.1:{me};branch=z9hG4bKq{n}",
                  f"From: <sip:a@127.0.0.1:{me}>;tag=f{n}", "To: <sip:100@127.0.0.1>",
                  f"Call-ID: q{n}@127.0.0.1", f"CSeq: 1 {method}",
                  f"Contact: <sip:a@127.0.0.1:{me}>", "Max-Forwards: 70", *headers]
        s.sendto(sip_request(sip_port, lines, body), ("127.0.0.1", sip_port))
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            s.settimeout(left)
            try:
                answer, _ = s.recvfrom(65535)
            except socket.timeout:
                break
            if int(answer.split(b" ", 2)[1]) >= 200:
                return answer
    return None


def test_requests_outside_a_call_get_a_final_answer(
        build, root, start, udp_listener, port, fake_voxd):
    p, registrar, _, _, sip_port = agent_with_neighbours(build, start, udp_listener, port,
                                                         fake_voxd)
    first_register(registrar)
    # An INVITE without an offer cannot be taken; a BYE names no call here.
    cases = [("OPTIONS", {200}), ("INVITE", range(300, 700)), ("BYE", {481})]
    for n, (method, statuses) in enumerate(cases):
        answer = final_answer(sip_port, method, n)
        assert answer is not None, f"{method} not answered"
        status = int(answer.split(b" ", 2)[1])
        assert status in statuses, (method, answer[:40])
        assert f"Call-ID: q{n}@127.0.0.1".encode() in answer
    assert p.proc.poll() is None, "it ended"
    stop(p)


def test_a_port_that_stops_reading_does_not_stop_the_agent(
        build, root, start, udp_listener, port, fake_voxd):
    p, registrar, peer, _, sip_port = agent_with_neighbours(build, start, udp_listener, port,
                                                            fake_voxd)
    assert peer.recv() == b"RSIP"
    first_register(registrar)
    # The port stops reading while the line has much to tell it: each lift and hang-up of an
    # unregistered line is answered with texts, far more than the port's socket can hold.
    peer.sock.settimeout(5)
    try:
        for _ in range(60):
            peer.send("hd")
            peer.send("hu")
    except socket.timeout:
        pytest.fail("the agent stopped reading its port")
    assert final_answer(sip_port, "OPTIONS", 1) is not None, "the agent stopped serving"
    # The port reads again: what was kept reaches it, and the line answers it as before.
    while peer.recv(timeout=1) is not None:
        pass
    peer.send("hd")
    assert peer.recv() is not None, "the line answers the port"
    lines = stop(p)
    assert any("dropped" in line for line in lines), "the texts lost are not counted"


OFFER = (b"v=0\r\no=a 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         b"m=audio 30000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n")


def test_a_media_gateway_that_stops_answering_does_not_stop_the_agent(
        build, root, start, udp_listener, port, fake_voxd):
    p, registrar, peer, gateway, sip_port = agent_with_neighbours(build, start, udp_listener,
                                                                  port, fake_voxd)
    first_register(registrar)
    gateway.wait(lambda g: g.info_requests >= 1)
    invite = ["Content-Type: application/sdp"]
    refused = final_answer(sip_port, "INVITE", 1, OFFER, invite)
    assert refused is not None and int(refused.split(b" ", 2)[1]) >= 300
    gateway.hang()
    # A call whose media the gateway never opens ends as one that the gateway refused.
    answer = final_answer(sip_port, "INVITE", 2, OFFER, invite, timeout=10)
    assert answer is not None, "the agent stopped serving"
    assert answer.split(b"\r\n", 1)[0] == refused.split(b"\r\n", 1)[0]
    assert final_answer(sip_port, "OPTIONS", 3) is not None, "the agent stopped serving"
    # The line tries the gateway again, as one whose watch link broke, and finds it once it
    # answers.
    seen = gateway.connections
    gateway.wait(lambda g: g.connections >= seen + 2, timeout=10)
    assert final_answer(sip_port, "OPTIONS", 4) is not None, "the agent stopped serving"
    gateway.wake()
    gateway.wait(lambda g: g.info_requests >= 2, timeout=10)
    again = final_answer(sip_port, "INVITE", 5, OFFER, invite)
    assert again is not None and again.split(b"\r\n", 1)[0] == refused.split(b"\r\n", 1)[0]
    peer.send("hd")
    assert peer.recv() is not None, "the line answers the port"
    stop(p)
