"""Calls of the agent with the whole gateway on the simulated board: the telephone on line 0
(driven through board), the real voxd and portd, Kamailio proxies that record-route, and SIPp as
the far party. Sound is judged by what the far end echoes back to the telephone's ear."""
import array
import math
import pathlib
import time

SECRET = "s3cret-pw"
SCENARIOS = pathlib.Path(__file__).resolve().parent / "sipp"
TONE_HZ = 1000
RATE = 8000
BLOCK = 160  # 20 ms
ON_HOOK = 1.2  # seconds: a shorter hang-up before the next lift is a flash


def write_tone(path, seconds=3.0, amplitude=8000):
    samples = array.array("h", (int(amplitude * math.sin(2 * math.pi * TONE_HZ * n / RATE))
                                for n in range(int(seconds * RATE))))
    path.write_bytes(samples.tobytes())


def tone_blocks(path):
    """How many 20 ms blocks of a recording carry mostly the test tone, loud enough to hear."""
    samples = array.array("h")
    samples.frombytes(path.read_bytes()[: len(path.read_bytes()) // 2 * 2])
    coefficient = 2 * math.cos(2 * math.pi * TONE_HZ / RATE)
    count = 0
    for start in range(0, len(samples) - BLOCK + 1, BLOCK):
        block = samples[start:start + BLOCK]
        energy = sum(x * x for x in block)
        s1 = s2 = 0.0
        for x in block:
            s1, s2 = x + coefficient * s1 - s2, s1
        tone = (s1 * s1 + s2 * s2 - coefficient * s1 * s2) * 2 / BLOCK
        if energy > BLOCK * 300 ** 2 and tone > 0.6 * energy:
            count += 1
    return count


def registered(proxy, number="100"):
    proxy.expect(lambda line: f" REGISTER user={number} " in line, timeout=20)
    time.sleep(0.3)  # the port learns of the registration after the 200


def dial(gateway, number):
    gateway.board.command("phone lift")
    gateway.board.wait_event("phone tone dial")
    gateway.board.command(f"phone keys {number}#")


def hears_the_echo(gateway, root, seconds=2.5):
    """The telephone speaks a tone and must hear it come back from the far end."""
    tone, heard = root / "tone.raw", root / "heard.raw"
    write_tone(tone, seconds)
    gateway.board.command(f"phone record {heard}")
    gateway.board.command(f"phone say {tone}")
    time.sleep(seconds + 0.5)
    gateway.board.command("phone record")
    blocks = tone_blocks(heard)
    assert blocks > seconds * 50 / 2, f"{blocks} blocks of tone came back"


def test_a_call_from_the_telephone_carries_sound_both_ways_and_ends_with_bye(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run("uas", "-m", "1")
    proxy = call_proxies("p", {"100": SECRET}, numbers={"600": far.address})
    gateway = call_gateways(proxy.address, "100", SECRET)
    registered(proxy)
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root)
    gateway.board.command("phone hangup")
    proxy.expect(lambda line: " BYE " in line)
    status, out = far.finish()
    assert status == 0, out


def test_a_call_to_the_telephone_rings_it_and_carries_sound_once_lifted(
        call_proxies, call_gateways, sipp_run, root):
    proxy = call_proxies("p", {"100": SECRET})
    gateway = call_gateways(proxy.address, "100", SECRET)
    registered(proxy)
    # The built-in caller sends its in-dialog requests where it sent the INVITE, not along
    # the route set: it calls the agent directly.
    far = sipp_run("uac", f"127.0.0.1:{gateway.sip_port}", "-s", "100", "-m", "1", "-d", "4000")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    hears_the_echo(gateway, root, seconds=2.0)
    status, out = far.finish()  # SIPp ends the call with BYE after its pause
    assert status == 0, out
    gateway.board.command("phone hangup")


def test_ack_and_bye_follow_the_route_through_two_record_routing_proxies(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "answer_keeping_routes.xml", "-m", "1")
    inner = call_proxies("inner", {"100": SECRET}, numbers={"600": far.address})
    outer = call_proxies("outer", {}, next_hop=inner.address)
    gateway = call_gateways(outer.address, "100", SECRET)
    registered(inner)
    dial(gateway, "600")
    for proxy in (outer, inner):
        proxy.expect(lambda line: " ACK " in line and ";lr" in line)
    gateway.board.command("phone hangup")
    for proxy in (outer, inner):
        proxy.expect(lambda line: " BYE " in line and ";lr" in line)
    status, out = far.finish()
    assert status == 0, out


def place_and_end(gateway, proxy, number, answered):
    dial(gateway, number)
    if answered:
        proxy.expect(lambda line: "reply 200 INVITE" in line)
        gateway.board.command("phone hangup")
        proxy.expect(lambda line: "reply 200 BYE" in line)
    else:
        proxy.expect(lambda line: f"not found {number}" in line)
        gateway.board.command("phone hangup")
    time.sleep(ON_HOOK)


def test_forty_calls_failed_ones_among_them_leave_nothing_behind(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "answer_keeping_routes.xml")
    proxy = call_proxies("p", {"100": SECRET}, numbers={"600": far.address})
    gateway = call_gateways(proxy.address, "100", SECRET)
    registered(proxy)
    place_and_end(gateway, proxy, "600", answered=True)
    descriptors = gateway.sipua.descriptors()
    # More answered calls than the media gateway has sessions: one kept would end the series.
    for index in range(39):
        place_and_end(gateway, proxy, "700" if index % 3 == 2 else "600", index % 3 != 2)
    assert gateway.sipua.descriptors() == descriptors
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root, seconds=1.5)
    gateway.board.command("phone hangup")
    proxy.expect(lambda line: "reply 200 BYE" in line)
    # The gateway's stop at the end judges the memory: no leak report at the clean exit.


def test_voxd_killed_in_a_call_leaves_the_agent_running_and_the_next_call_has_sound(
        call_proxies, call_gateways, sipp_run, root):
    far = sipp_run(SCENARIOS / "answer_keeping_routes.xml")
    proxy = call_proxies("p", {"100": SECRET}, numbers={"600": far.address})
    gateway = call_gateways(proxy.address, "100", SECRET)
    registered(proxy)
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    gateway.programs["voxd"].kill()
    gateway.board.command("phone hangup")
    proxy.expect(lambda line: "reply 200 BYE" in line)
    time.sleep(ON_HOOK)
    assert gateway.sipua.alive()
    gateway.start_voxd()
    voxd = gateway.programs["voxd"]
    alone = voxd.descriptors()
    # The agent links again unaided: its watch connection and its client.
    deadline = time.monotonic() + 10
    while voxd.descriptors() < alone + 2:
        assert time.monotonic() < deadline, "the agent never linked to the new voxd"
        time.sleep(0.05)
    dial(gateway, "600")
    proxy.expect(lambda line: "reply 200 INVITE" in line)
    hears_the_echo(gateway, root, seconds=1.5)
    gateway.board.command("phone hangup")
    proxy.expect(lambda line: "reply 200 BYE" in line)


def test_a_repeated_invite_and_a_lost_ack_are_survived(call_proxies, call_gateways, sipp_run):
    proxy = call_proxies("p", {"100": SECRET})
    gateway = call_gateways(proxy.address, "100", SECRET)
    registered(proxy)
    far = sipp_run(SCENARIOS / "repeat_invite_lose_ack.xml", f"127.0.0.1:{gateway.sip_port}",
                   "-s", "100", "-m", "1")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")
    status, out = far.finish()
    assert status == 0, out
    answers = far.messages().split("ACK sip:")[0]
    assert answers.count("SIP/2.0 200 OK") >= 2, "the unacknowledged answer came once"
    tags = {line for line in answers.splitlines() if line.startswith("To: ") and "tag=" in line}
    assert len(tags) == 1, f"the repeated INVITE made more than one dialog: {tags}"
    gateway.board.command("phone hangup")
