// The star-code tables: each code with the setting that can replace it and the event it raises.
// One table holds the codes that every device has; the operating mode ("PORTD_OP_MODE") copies
// one operator table of extra read-out and settings codes into a vendor table searched first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace portd {

struct portd_channel;

struct star_cmd_entry {
  const char* key;  // the setting that holds a replacement code
  std::string code;
  const char* event;
};
using star_cmd_table = std::vector<star_cmd_entry>;

inline constexpr std::size_t vendor_star_cmd_rows = 10;

// The process-wide tables.
star_cmd_table& fxs_star_cmd();
star_cmd_table& fxs_vendor_star_cmd();
// The operator table of a mode (1, 2 or 3), or nullptr.
star_cmd_table* get_mode_star_cmd_table(long mode);

// The FXS constructor's step: the input, the matcher and the codes of the store.
void fxs_star_cmd_init(portd_channel& channel);
// The codes are read from the store once per process; later calls do nothing.
void load_star_cmd_codes();
void load_vendor_star_cmds();
void set_star_cmd_code(std::string_view key, std::string_view code);
// 1 when the code of that key is switched off by an empty setting.
int start_cmd_empty_disable(const char* key);

// Raises the event of the code on the channel: the handler's result (0 or more: the code was
// taken, and the typed keys are forgotten), -1 when the text is no enabled code or the state
// takes no such event.
int fxs_matching_star_cmd(portd_channel& channel, std::string_view text);

// Back to the built-in codes, as at the start of the process.
void reset_star_cmd_tables();

}  // namespace portd
