"""An attended transfer with the gateway as the one who is transferred: the far party (SIPp as
"Alice") talks with the telephone, then sends a REFER whose target carries the dialog it has
with the transfer target (SIPp again), escaped once as a Replaces URI header. The gateway must
call that target with a Replaces header naming exactly that dialog, tell Alice in a NOTIFY
sipfrag that it answered, and end the call with her, the telephone now talking to the target.
The target checks the Replaces header itself (see answer_replacing.xml) and echoes what it
hears; Alice is gone by the time the telephone listens, so the echo is the target's."""
import re

from call_helpers import SCENARIOS, calling_the_telephone, hears_the_echo, registered_gateway


def received(sipp, method):
    """The requests of one method that a SIPp run received, as its message log shows them."""
    return [chunk.split("\n\n", 1)[1] for chunk in sipp.messages().split("message received")
            if re.match(rf"\s*\[\d+\] bytes :\s*\n\n{method} ", chunk)]


def test_a_refer_with_replaces_calls_the_target_replacing_that_dialog_and_ends_the_old_call(
        call_proxies, call_gateways, sipp_run, root):
    target = sipp_run(SCENARIOS / "answer_replacing.xml", "-m", "1")
    proxy, gateway = registered_gateway(call_proxies, call_gateways,
                                        numbers={"600": target.address})
    alice = calling_the_telephone(sipp_run, gateway, "call_then_refer_replacing.xml",
                                  "-key", "target", f"600@{proxy.address}")
    gateway.board.wait_event("phone ring on")
    gateway.board.command("phone lift")

    # Alice heard that the target answered, then our BYE ended her call.
    status, out = alice.finish()
    assert status == 0, out + alice.messages()[-6000:]
    notifies = received(alice, "NOTIFY")
    assert notifies, alice.messages()[-6000:]
    final = notifies[-1]
    assert re.search(r"(?im)^Event: *refer\b", final), final
    assert re.search(r"(?im)^Subscription-State: *terminated\b", final), final
    assert re.search(r"(?m)^SIP/2\.0 200 ", final.split("\r\n\r\n", 1)[-1]), final

    # The target's INVITE went to the number, the dialog only in its Replaces header.
    invites = received(target, "INVITE")
    assert len(invites) == 1, target.messages()[-6000:]
    assert re.match(r"INVITE sip:600@[^?\s]+ SIP/2\.0", invites[0]), invites[0]

    hears_the_echo(gateway, root, seconds=1.5)
    gateway.board.command("phone hangup")
    status, out = target.finish()  # ended by our BYE
    assert status == 0, out + target.messages()[-6000:]
