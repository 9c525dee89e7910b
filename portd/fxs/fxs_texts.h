// The telephone port's handler of the texts that sipua sends (tones, ringing, caller identity,
// call states, registration, call records, keys): each line becomes an event of the port's state
// machine or acts at once. The same lines may come through the port's FIFO.
#pragma once

#include <string_view>

namespace portd {

struct fxs_channel;
struct portd_channel;
struct ui_link;

// A text prefix and the event it raises with the rest of the text as argument.
struct zel_info_prefix {
  std::string_view prefix;
  const char* event;
};
extern const zel_info_prefix fxs_zel_info_prefixes[14];

// Binds the port's link at path, which the channel then owns, with fxs_process_zel_info as its
// line handler; nullptr when it cannot be bound.
ui_link* fxs_callback_create(fxs_channel& channel, std::string_view path);

void fxs_process_zel_info(portd_channel& channel, std::string_view line);

void fxs_handle_svrd(fxs_channel& channel);
void fxs_handle_rsip(fxs_channel& channel);
void handle_connected_info(fxs_channel& channel);
void handle_cdr_info(fxs_channel& channel, std::string_view record);

}  // namespace portd
