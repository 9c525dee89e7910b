// The telephone keypad as the device's console: the star-code input that collects keys after a
// '*', and the actions behind the star-code events (address read-outs, keypad entry of network
// settings, resets, remote administration, leaving a PSTN call). Which code raises which event
// is in star_tables.h; which states take the events is in the FXS state tables.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "portd/core/channel.h"
#include "portd/core/state_machine.h"

namespace portd {

struct fxs_channel;

inline constexpr std::chrono::milliseconds default_star_input_timeout{30000};
inline constexpr std::chrono::milliseconds min_star_input_timeout{3000};

// Remote-administration programs chosen by a star code (star_input::admin_kind).
namespace admin {
inline constexpr int none = 0;
inline constexpr int web = 1;
inline constexpr int telnet = 2;
}  // namespace admin

// The values that a network reset writes, in this order.
inline constexpr std::string_view pc_port_default_address = "192.168.8.1";

// Creates the input's time-out timer ("STAR_CMD_INPUT_TIMEOUT" seconds) and makes the channel
// its owner.
void star_cmd_init(portd_channel& channel);
// Offers the key, with everything typed since the last '*', match or time-out, to the matcher:
// 0 or more when a star code took it, negative when the caller should use the key itself.
int star_cmd_key_press(portd_channel& channel, char key);
// The input time-out; also how a taken code is forgotten.
void star_cmd_input_timeout(void* channel);
void star_cmd_input_enable(star_input& input);

// An IPv4 address as the keypad gives it: four decimal numbers of 0 to 255 joined by '.'.
bool is_ipv4_text(std::string_view text);

// The line's own number, as far as the store knows it; nullopt when the mode names none.
std::optional<std::string> get_phone_number_by_id(int line, bool pound);

// ---- state-machine handlers (channel, event, argument)
using star_args = std::string_view;
int fxs_get_nw_ip_addr_cn(fxs_channel& channel, star_args, star_args);
int fxs_get_nw_ip_addr_en(fxs_channel& channel, star_args, star_args);
int fxs_get_pc_ip_addr_en(fxs_channel& channel, star_args, star_args);
int fxs_get_nw_ip_addr(fxs_channel& channel, star_args, star_args);
int fxs_get_pc_ip_addr(fxs_channel& channel, star_args, star_args);
int fxs_set_nw_ip_addr(fxs_channel& channel, star_args, star_args);
int fxs_set_pc_ip_addr(fxs_channel& channel, star_args, star_args);
int fxs_set_nw_netmask(fxs_channel& channel, star_args, star_args);
int fxs_set_gw(fxs_channel& channel, star_args, star_args);
int fxs_set_nw_dhcp_mode(fxs_channel& channel, star_args, star_args);
int reset_netcfg(fxs_channel& channel, star_args, star_args);
int reset_syscfg(fxs_channel& channel, star_args, star_args);
int exec_cmd_web(fxs_channel& channel, star_args, star_args);
int exec_cmd_telnet(fxs_channel& channel, star_args, star_args);
int switch_to_voip(fxs_channel& channel, star_args, star_args);

// The keypad-entry states, for tests that check where a walk ends.
namespace star_state {
inline constexpr const char* set_pc_ip = "SET PC IP STATE";
inline constexpr const char* set_nw_ip = "SET NW IP STATE";
inline constexpr const char* set_nw_netmask = "SET NW NETMASK STATE";
inline constexpr const char* set_gw = "SET DEFAULT GW STATE";
inline constexpr const char* exec_cmd = "EXEC CMD STATE";
}  // namespace star_state
extern const portd_state_table set_pc_port_ip_state;
extern const portd_state_table set_nw_port_ip_state;
extern const portd_state_table set_nw_netmask_state;
extern const portd_state_table set_gw_state;
extern const portd_state_table exec_cmd_state;

}  // namespace portd
