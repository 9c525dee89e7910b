// The GSM port as a member of a group: the line that group call forwarding sees, and the member's
// client that the port holds and tells of every hook change.
#pragma once

#include <memory>

#include "portd/group/group_cli.h"

namespace portd {

struct fxo_channel;

class gsm_group_line final : public group_line {
 public:
  explicit gsm_group_line(fxo_channel& channel) : channel_(channel) {}
  int line_id() const override;
  int use_state() const override;
  bool module_ready() const override;
  int forward_reason() const override;
  void set_call_forward(int reason, int mode, std::string_view number) override;

 private:
  fxo_channel& channel_;
};

struct gsm_group {
  explicit gsm_group(fxo_channel& channel) : line(channel) {}
  gsm_group_line line;
  std::unique_ptr<group_cli> client;
};

// The member role of the port's line when its "L%d_GROUP_MODE" is "CLI"; null otherwise.
std::unique_ptr<gsm_group> gsm_group_create(fxo_channel& channel);
// Tells the server the line's state now; nothing without a group.
void gsm_group_keepalive(gsm_group* group);

}  // namespace portd
