"""Transfers that go wrong on the far side, with the whole gateway on the board: baresip, in a
call with the telephone, asks us to call a target that never answers. The INVITE runs out of
time and baresip hears that the transfer failed; this baresip then ends the call itself, which
must end cleanly on our side."""
import socket

from baresip_peer import ALICE_HZ, baresip
from call_helpers import port_texts, registered_gateway
from sipua_fixtures import store
from test_sipua_transfer import alice_calls_the_telephone, hears

INVITE_TIMEOUT_SECONDS = 5  # the shortest the store allows


def test_a_target_that_never_answers_fails_the_transfer(
        build, call_proxies, call_gateways, root, tmp_path):
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    silent.settimeout(10)
    store(build, root, INVITE_TS_EXP=str(INVITE_TIMEOUT_SECONDS))
    proxy, gateway = registered_gateway(call_proxies, call_gateways)
    texts = port_texts(gateway)
    alice = baresip(tmp_path / "alice", "alice")
    try:
        alice_calls_the_telephone(alice, gateway)
        hears(gateway, root, ALICE_HZ)
        alice.command(f"/transfer sip:603@127.0.0.1:{silent.getsockname()[1]}")
        invite, _ = silent.recvfrom(65535)
        assert invite.startswith(b"INVITE sip:603@"), invite
        alice.wait("transfer failure: 480 Remote Busy", seconds=INVITE_TIMEOUT_SECONDS + 10)
        texts.wait("display CALL END")  # alice's BYE; the fixture then judges the sanitizers
    finally:
        alice.stop()
        silent.close()
