#include "portd/group/gsm_group.h"

#include "portd/gsm/fxo_channel.h"
#include "portd/gsm/replies.h"

namespace portd {

int gsm_group_line::line_id() const { return channel_.id; }
int gsm_group_line::use_state() const { return channel_.use_state; }
bool gsm_group_line::module_ready() const { return channel_.gsm != nullptr; }
int gsm_group_line::forward_reason() const { return static_cast<int>(gsm_fw_mode()); }

void gsm_group_line::set_call_forward(int reason, int mode, std::string_view number) {
  // The module's builder checks the number once more before it becomes a command.
  if (channel_.gsm) portd::set_call_forward(*channel_.gsm, reason, mode, number, 0);
}

std::unique_ptr<gsm_group> gsm_group_create(fxo_channel& channel) {
  auto group = std::make_unique<gsm_group>(channel);
  group->client = cli_create(group->line);
  if (!group->client) return nullptr;
  return group;
}

void gsm_group_keepalive(gsm_group* group) {
  if (group) keepAlive(group->client.get());
}

}  // namespace portd
