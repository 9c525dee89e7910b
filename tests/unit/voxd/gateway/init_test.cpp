/*
 * Checks the pure parts of the gateway's startup: turning options into a listening address,
 * reading transport names and TCP addresses, and the shape of the option table. Parsed options are
 * global to the process, so parse() clears them before each use.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/options.h"
#include "voxd/gateway/media_gw.h"
#include "voxd/gateway/media_gw_init.h"
#include "voxd/gateway/options.h"

namespace voxd {
namespace {

// Parses a command line against voxd's own table.
void parse(std::vector<std::string> words) {
  framework::app_clear_options();
  words.insert(words.begin(), "voxd");
  std::vector<char*> argv;
  // These pointers lead into words, which must not change after this loop.
  for (auto& word : words) argv.push_back(word.data());
  ASSERT_EQ(
      framework::app_parse_command_line(static_cast<int>(argv.size()), argv.data(), voxd_options()),
      0);
}

TEST(GatewayStartup, AddressPatternIsTextWithTheIndexForEachPercentD) {
  // Just %d is replaced; %s and %% stay as they are, so the pattern is no printf format.
  parse({"-l", "/run/%s/vx%d-%d%%"});
  EXPECT_EQ(media_gw_address(7), "/run/%s/vx7-7%%");
  // A directory alone gets "/voxd" and the index appended, and a %d inside it stays text.
  parse({"--voxddir", "/var/%d"});
  EXPECT_EQ(media_gw_address(3), "/var/%d/voxd3");
  parse({"--voxdaddr", "127.0.0.1:5000"});
  EXPECT_EQ(media_gw_address(1), "127.0.0.1:5000");
  framework::app_clear_options();
}

TEST(GatewayStartup, TransportNames) {
  // Names match in any case, numbers may be decimal or hexadecimal, and unknown text such as "udp"
  // falls back to 0.
  const struct {
    std::string_view text;
    int type;
  } cases[] = {{"", 0},     {"normal", 0}, {"RELAY", 2}, {"portfwd", 1},
               {"Stun", 3}, {"5", 5},      {"0x2", 2},   {"udp", 0}};
  for (const auto& c : cases) EXPECT_EQ(media_gw_transport_type(c.text), c.type) << c.text;
}

TEST(GatewayStartup, TcpListenAddresses) {
  // A fifth part ends the parse without an error, so ":77" is not read and the default 2427 stays.
  // Port 70000 keeps its low 16 bits, 4464.
  const struct {
    std::string_view text;
    const char* host;  // null: refused
    int port;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", 2427},
      {"10.1.2.3:5000", "10.1.2.3", 5000},
      {"10.1.2.3.9:77", "10.1.2.3", 2427},
      {"1.2.3.4:70000", "1.2.3.4", 70000 & 0xffff},
      {"1.2.3", nullptr, 0},
      {"1.2.3.256", nullptr, 0},
      {"1.2..4", nullptr, 0},
      {"1.2.3.4x", nullptr, 0},
      {"-1.2.3.4", nullptr, 0},
      {"1.2.3.4:", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto addr = media_gw_parse_tcp(c.text);
    ASSERT_EQ(addr.has_value(), c.host != nullptr) << c.text;
    if (!addr) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, c.host) << c.text;
    EXPECT_EQ(ntohs(addr->sin_port), c.port) << c.text;
  }
}

TEST(GatewayStartup, SecretsAreMarkedAndTheTableIsWhole) {
  int rows = 0;
  for (const auto& row : voxd_options()) {
    // The row with an empty name ends the table and is not counted. Adding an option means
    // changing the number below.
    if (row.name.empty()) break;
    ++rows;
    const bool secret = (row.flags & framework::opt_secret) != 0;
    EXPECT_EQ(secret, row.name == "relay-password" || row.name == "rc4-key") << row.name;
  }
  EXPECT_EQ(rows, 49);
}

}  // namespace
}  // namespace voxd
