"""The local registrar with the whole gateway on the board: a SIP client registers with the
gateway itself and, in gateway mode, a call from the telephone to its bare number goes straight
to it, not to the account's proxy."""
import pathlib

from call_helpers import dial, hears_the_echo, registered_gateway

SCENARIOS = pathlib.Path(__file__).resolve().parent / "sipp"


def test_a_client_that_registers_with_the_gateway_is_called_at_the_address_it_came_from(
        call_proxies, call_gateways, sipp_run, root):
    proxy, gateway = registered_gateway(call_proxies, call_gateways, "--gateway", "2")

    client = sipp_run(SCENARIOS / "register_as_700.xml", f"127.0.0.1:{gateway.sip_port}",
                      "-m", "1")
    status, output = client.finish()
    assert status == 0, output  # answered 200 with "Expires: 300"

    # The same client, from the same port, now answers calls; the proxy knows no 700.
    far = sipp_run("uas", "-m", "1", "-p", str(client.port))
    dial(gateway, "700")
    hears_the_echo(gateway, root)
    gateway.board.command("phone hangup")
    status, output = far.finish()
    assert status == 0, output + far.messages()[-4000:]
    assert "INVITE sip:700@127.0.0.1:" + str(client.port) in far.messages()
