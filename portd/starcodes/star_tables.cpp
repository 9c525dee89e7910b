#include "portd/starcodes/star_tables.h"

#include "framework/log.h"
#include "platform/store.h"
#include "portd/core/channel.h"
#include "portd/core/config.h"
#include "portd/starcodes/star_codes.h"

namespace portd {

namespace {

star_cmd_table default_codes() {
  return {
      {"STAR_CMD_GET_LAN_IP", "*01", "SCMD_GET_NW_IP"},
      {"STAR_CMD_GET_PC_IP", "*02", "SCMD_GET_PC_IP"},
      {"STAR_CMD_SET_LAN_IP", "*03", "SCMD_SET_NW_IP"},
      {"STAR_CMD_SET_PC_IP", "*04", "SCMD_SET_PC_IP"},
      {"STAR_CMD_RESET_NET_CFG", "*32610574", "SCMD_RESET_NCFG"},
      {"STAR_CMD_RESET_SYSCFG", "*40627731064", "SCMD_RESET_SYSCFG"},
      {"STAR_CMD_EXEC_CMD_W", "*20", "SCMD_EXEC_CMD_W"},
      {"STAR_CMD_EXEC_CMD_T", "*18", "SCMD_EXEC_CMD_T"},
      {"STAR_CMD_HOLD_KEY", "*51", "SCMD_HOLD"},
      {"STAR_CMD_TRANSFER_KEY", "*52", "SCMD_TRANSFER"},
      {"STAR_CMD_FW_UNCONDITIONAL", "*77", "SCMD_UNCND_FW"},
      {"STAR_CMD_SWITCH_TO_PSTN", "*12", "SCMD_SWToPSTN"},
      {"STAR_CMD_SWITCH_TO_VOIP", "*21", "SCMD_SWToVOIP"},
      {"STAR_CMD_FXS_ENABLE", "*31", "SCMD_FXS_ENABLE"},
      {"STAR_CMD_FXS_DISABLE", "*30", "SCMD_FXS_DISABLE"},
  };
}

// Operating mode 1.
star_cmd_table default_dulam() {
  return {
      {"STAR_CMD_GET_LAN_IP_CN", "*00", "SCMD_GET_NW_IP_CN"},
      {"STAR_CMD_GET_LAN_IP", "*01", "SCMD_GET_NW_IP_EN"},
      {"STAR_CMD_GET_PC_IP", "*02", "SCMD_GET_PC_IP_EN"},
  };
}

// Operating mode 2: those of mode 1 and two more.
star_cmd_table default_ferrox() {
  star_cmd_table table = default_dulam();
  table.push_back({"STAR_CMD_GET_PHONE_NUM", "*05", "SCMD_GET_PHONE_NUM"});
  table.push_back({"STAR_CMD_GET_MISSED_CALL", "*06", "SCMD_GET_MISSED_CALL"});
  return table;
}

// Operating mode 3.
star_cmd_table default_nubeta() {
  return {
      {"STAR_CMD_GET_LAN_IP_CN", "*00", "SCMD_GET_NW_IP_CN"},
      {"STAR_CMD_GET_LAN_IP", "*01", "SCMD_GET_NW_IP"},
      {"STAR_CMD_GET_PC_IP", "*02", "SCMD_GET_PC_IP"},
      {"STAR_CMD_GET_PHONE_NUM", "*05", "SCMD_GET_PHONE_NUM"},
      {"STAR_CMD_SET_LAN_DHCP_MODE", "*07", "SCMD_SET_NW_DHCP_MODE"},
      {"STAR_CMD_SET_LAN_NETMASK", "*08", "SCMD_SET_NW_NETMASK"},
      {"STAR_CMD_SET_GW", "*09", "SCMD_SET_GW"},
  };
}

struct tables {
  star_cmd_table general = default_codes();
  star_cmd_table dulam = default_dulam();
  star_cmd_table ferrox = default_ferrox();
  star_cmd_table nubeta = default_nubeta();
  star_cmd_table vendor;
  bool codes_loaded = false;
  bool vendor_loaded = false;
};
tables state;

// A replacement code from the store, without its leading blanks; nullopt when unset or empty.
std::optional<std::string> stored_code(const char* key) {
  auto value = platform::getsyscfg(key);
  if (!value || value->empty()) return std::nullopt;
  value->erase(0, value->find_first_not_of(" \t"));
  return value;
}

const star_cmd_entry* find_code(const star_cmd_table& table, std::string_view text) {
  for (const auto& row : table)
    if (row.code == text) return &row;
  return nullptr;
}

}  // namespace

star_cmd_table& fxs_star_cmd() { return state.general; }
star_cmd_table& fxs_vendor_star_cmd() { return state.vendor; }

star_cmd_table* get_mode_star_cmd_table(long mode) {
  switch (mode) {
    case 1:
      return &state.dulam;
    case 2:
      return &state.ferrox;
    case 3:
      return &state.nubeta;
    default:
      return nullptr;
  }
}

void reset_star_cmd_tables() { state = tables{}; }

void set_star_cmd_code(std::string_view key, std::string_view code) {
  for (auto& row : state.general)
    if (key == row.key) {
      row.code = std::string(code);
      return;
    }
}

void load_star_cmd_codes() {
  if (state.codes_loaded) return;
  state.codes_loaded = true;
  for (const auto& row : state.general)
    if (const auto code = stored_code(row.key)) set_star_cmd_code(row.key, *code);
}

void load_vendor_star_cmds() {
  if (state.vendor_loaded) return;
  state.vendor_loaded = true;
  star_cmd_table* table = get_mode_star_cmd_table(key_number("PORTD_OP_MODE", 1));
  if (!table) return;
  for (auto& row : *table)
    if (const auto code = stored_code(row.key)) {
      set_star_cmd_code(row.key, *code);  // a key that both tables share changes both
      row.code = *code;
    }
  state.vendor.assign(table->begin(),
                      table->begin() + std::min(table->size(), vendor_star_cmd_rows));
}

int start_cmd_empty_disable(const char* key) {
  if (!key || std::string_view(key) == "STAR_CMD_RESET_SYSCFG") return 0;
  if (!syscfg_is("PORTD_SCMD_EMPTY_DISABLE", "1")) return 0;
  const auto value = platform::getsyscfg(key);
  return value && value->empty() ? 1 : 0;
}

void fxs_star_cmd_init(portd_channel& channel) {
  star_cmd_init(channel);
  channel.star.matcher = fxs_matching_star_cmd;
  load_star_cmd_codes();
  load_vendor_star_cmds();
}

int fxs_matching_star_cmd(portd_channel& channel, std::string_view text) {
  if (!channel.star.owner) return 0;
  portd_channel& owner = *channel.star.owner;
  const star_cmd_entry* row = find_code(state.vendor, text);
  if (!row) row = find_code(state.general, text);
  if (!row || start_cmd_empty_disable(row->key)) return -1;
  const auto* before = owner.state.data();
  const int result = owner.emit_event(row->event);
  if (result < 0) return result;
  star_cmd_input_timeout(&owner);
  // The keys of the code were also collected as digits, and the dial time-out would send them
  // as a number: a code taken in a state that it did not leave forgets both.
  if (owner.state.data() == before) {
    owner.input.clear();
    framework::stop_timer(*owner.timer);
  }
  return result;
}

}  // namespace portd
