// The module's replies and life: status keys, "HWS"/"HWF", power-up, the one-time settings, the
// network services chain and the power cycle of a silent module.
#include <gtest/gtest.h>

#include "platform/store.h"
#include "tests/unit/portd/gsm/gsm_fixture.h"

namespace portd::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A reply goes straight into the parser, and its effects are read back from the status store, from
// sent() and lines(), and from the recorded GPIO requests. sent() and lines() empty what they
// return, so each check sees only what is new, while requests pile up until a test clears them.
class Module : public GsmTest {
 protected:
  // The levels written to a GPIO pin, in order.
  static std::vector<int> levels_of(int pin) {
    // Byte 0 of a write_pin request is the pin and byte 4 its level; the size test keeps r.arg[4]
    // in range.
    std::vector<int> out;
    for (const auto& r : requests)
      if (r.code == platform::gpio_request::write_pin && r.arg.size() > 4 && r.arg[0] == pin)
        out.push_back(r.arg[4]);
    return out;
  }
};

TEST_F(Module, KeepsTheStatusKeysWithoutTheLineEnd) {
  make_port();
  reply("+CGMM: MTK2");
  reply("+CSQ: 20,99");
  reply("+CPIN: READY");
  reply("+EGMR: \"356938035643809\"");
  EXPECT_EQ(platform::getsyscfg("GSM_MODULE"), "MTK2");
  // The blank after the colon stays in the stored value, and the second field of "20,99" is
  // dropped.
  EXPECT_EQ(platform::getsyscfg("GSM_SIGNAL"), " 20");
  EXPECT_EQ(platform::getsyscfg("GSM_SIM"), "INSERTED");
  EXPECT_EQ(platform::getsyscfg("GSM_IMEI"), "356938035643809");
  reply("+CPIN: SIM PIN");
  // A card that waits for its PIN answers too, but it is stored like a missing one.
  EXPECT_EQ(platform::getsyscfg("GSM_SIM"), "NOT INSERTED");
}

TEST_F(Module, ReportsTheNetworkOncePerChangeAlsoWhenARingSetsIt) {
  make_port();
  reply("+CREG: 0,1");
  // Status 1 is the home network and 5 roaming; both count as registered, so the second reply
  // reports nothing.
  reply("+CREG: 0,5");
  EXPECT_EQ(sent(), std::vector<std::string>{"HWS"});
  EXPECT_EQ(platform::getsyscfg("GSM_STATUS"), "LOGIN");
  reply("+CREG: 0,2");
  reply("+CREG: 0,0");
  EXPECT_EQ(sent(), std::vector<std::string>{"HWF"});
  EXPECT_EQ(platform::getsyscfg("GSM_STATUS"), "LOGOUT");
  // A ring proves the registration; sipua must hear of it too.
  reply("RING");
  EXPECT_EQ(sent(), std::vector<std::string>{"HWS"});
  reply("+CREG: 0,1");
  // The ring has already changed the status to registered, so the later +CREG finds no change to
  // report.
  EXPECT_TRUE(sent().empty());
}

// The caller's number goes on into SIP headers: only a number's characters may pass.
TEST_F(Module, ACallerNumberIsANumberOrWithheld) {
  make_port();
  const struct {
    std::string_view clip, number;
  } cases[] = {
      {"+CLIP: \"+4930123\",145", "+4930123"},
      {"+CLIP: \"*31#5551234\",129", "*31#5551234"},
      {"+CLIP: 5551234,129", "5551234"},
      {"+CLIP: \"555<sip:x@evil>;a=b\",129", ""},
      {"+CLIP: \"555 Ann\",129", ""},
      {"+CLIP: \"55+5\",129", ""},
      {"+CLIP: \"+\",145", ""},
      {"+CLIP: \"\",128", ""},
  };
  for (const auto& c : cases) {
    // The old value shows that a refused number clears the field, so that no call carries the
    // number of the caller before it.
    channel->caller_number = "stale";
    reply(c.clip);
    EXPECT_EQ(channel->caller_number, c.number) << c.clip;
  }
}

TEST_F(Module, AnSmsNoticeIsNoSmsAndThePduAfterCmtIsHandedOn) {
  struct recorder : gsm_sms_client {
    std::vector<std::string>* seen;
    void sms_received(std::string_view pdu) override { seen->emplace_back(pdu); }
  };
  make_port();
  std::vector<std::string> seen;
  auto client = std::make_unique<recorder>();
  client->seen = &seen;
  // The port keeps the client beyond this test body, while seen ends with it, so the recorder may
  // touch seen only when an SMS arrives.
  channel->gsm->sms_cli = std::move(client);
  reply("+CMTI: \"SM\",3");
  // The line after +CMTI is no PDU, unlike the one after +CMT: taking "OK" for one would put it
  // into seen.
  reply("OK");
  reply("+CMT: ,24");
  reply("0004");
  EXPECT_EQ(seen, std::vector<std::string>{"0004"});
}

TEST_F(Module, PowersUpSetsItselfUpOnceAndAsksTheModelOneAtATime) {
  make_port();
  EXPECT_EQ(levels_of(default_reset_pin), std::vector<int>{1});
  advance(seconds(5));  // the power key after 5 s, held 2 s
  EXPECT_EQ(levels_of(default_power_key_pin), (std::vector<int>{0, 1}));
  advance(seconds(2));
  EXPECT_EQ(levels_of(default_power_key_pin), (std::vector<int>{0, 1, 0}));
  EXPECT_TRUE(in(fxo_idle_state));
  ASSERT_EQ(channel->gsm->state.data(), gsm_idle_state.data());
  // A model that is not the maker's own never stores its name: still only one query waits.
  for (int i = 0; i < 5; ++i) reply("+CGMM: OTHER");
  int queries = 0;
  for (const auto& command : channel->gsm->queue) queries += command.text == "AT+CGMM";
  // None is allowed as well, since the query may already have left the queue.
  EXPECT_LE(queries, 1);

  reply("+CGMM: MTK2");
  reply("+CREG: 0,1");
  // No command is answered in these 40 s, so the queue has to move on without an "OK" for all ten
  // settings to appear.
  advance(seconds(40));
  const auto out = lines();
  for (std::string_view expected :
       {"AT+ESIMS?", "AT+EGMR=0,7", "AT+ESLT=5,0", "AT+ESLT=4,100", "AT+EADP=1,0,4,0,0",
        "AT+CMEE=1", "AT+CNMI=2,2,,1", "AT+CMGF=0", "AT+CLIP=1", "AT+CCWA=1,0"})
    EXPECT_TRUE(has(out, expected)) << expected;
  // has() is content with repeats; the count proves that the settings ran once.
  int settings = 0;
  for (const auto& line : out) settings += line == "AT+CMEE=1";
  EXPECT_EQ(settings, 1);
}

TEST_F(Module, RegistersCallWaitingAndTheUnconditionalForwardingOnly) {
  set("GSM_CW_ENABLE", "1");
  for (const char* reason : {"UNCND", "BUSY", "NOREPLY", "NOTREACHABLE"}) {
    set((std::string("GSM_CF_") + reason + "_ENABLE").c_str(), "1");
    set((std::string("GSM_CF_") + reason + "_NUM").c_str(), "5550");
  }
  // This leaves the command queue empty and the periodic queries stopped, so lines() shows the
  // commands of the chain alone.
  registered_port();
  start_network_services(*channel->gsm);
  advance(seconds(1));
  // The forwarding command is not written yet: it follows the answer to the call waiting command.
  EXPECT_EQ(lines(), std::vector<std::string>{"AT+CCWA=1,1"});
  reply("OK");
  advance(seconds(1));
  EXPECT_EQ(lines(), std::vector<std::string>{"AT+CCFC=0,3,\"5550\""});
  reply("OK");
  advance(seconds(3));
  // The other three forwardings are enabled in the store too, yet no command goes out for them,
  // and the two looked up below read "OFF".
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(platform::getsyscfg("L1_GSM_CW_STATUS"), "ON");
  EXPECT_EQ(platform::getsyscfg("L1_GSM_CF_UNCND_STATUS"), "5550");
  EXPECT_EQ(platform::getsyscfg("L1_GSM_CF_BUSY_STATUS"), "OFF");
  EXPECT_EQ(platform::getsyscfg("L1_GSM_CF_NOTREACHABLE_STATUS"), "OFF");
}

TEST_F(Module, ASilentModuleIsPowerCycledAndItsCallEnds) {
  registered_port();
  channel->use_state = fxo_use::off_hook;
  // Without a timeout of its own the calling state cannot end by itself, so the return to idle
  // below comes from the power cycle.
  channel->load_state(fxo_state::calling, fxo_calling_state, no_timeout, true);
  reply("OK");
  // The "OK" was the last sign of life, so the silence limit must run out within 60.5 s.
  advance(milliseconds(60500));
  // Kept in a variable because sent() empties the socket: a second call would no longer find "hu".
  const auto texts = sent();
  EXPECT_TRUE(has(texts, "HWF"));
  EXPECT_TRUE(has(texts, "hu"));  // the VoIP leg of the lost call ends
  EXPECT_TRUE(in(fxo_idle_state));
  EXPECT_EQ(platform::getsyscfg("GSM_STATUS"), "LOGOUT");
  // The power key is pressed again: 1 s later for 2 s.
  requests.clear();
  advance(seconds(4));
  EXPECT_EQ(levels_of(default_power_key_pin), (std::vector<int>{1, 0}));
}

}  // namespace
}  // namespace portd::testing
