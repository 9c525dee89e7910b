// The PSTN bypass: the telephone switched through to the port's outside line, joined to it by
// the local audio loop, and the route rules that take a number being dialled on that line back
// to VoIP. make_pstn_call and make_pstn_call2 are declared with the FXS states that call them.
#pragma once

#include <string>
#include <string_view>

#include "portd/core/state_machine.h"

namespace portd {

struct fxs_channel;
struct portd_channel;

inline constexpr const char* pstn_call_name = "PSTN CALL";
inline constexpr const char* pstn_incoming_name = "PSTN INCOMING CALL STATE";
inline constexpr int default_pstn_ring_timeout = 60;  // seconds
inline constexpr std::int32_t loop_test_timeout = 1;  // seconds
inline constexpr std::size_t route_rules_max = 8191;
inline constexpr std::size_t route_pattern_max = 127;

// Results of match_route_rule beside the dial-plan ones (0 incomplete, 1 complete, 2 open).
inline constexpr int route_not_consulted = -1;

extern const portd_state_table pstn_call_state;
extern const portd_state_table waiting_answer_pstn_call_state;
extern const portd_state_table loop_test_state;

// Whether "FXO_MODE" is "PSTNBYPASS", in any case: the telephone may be switched to the line.
bool pstn_bypass();

// "L%d_VOIP_ROUTE" of the channel, cut to size; empty when unset.
std::string get_route_rule(const portd_channel& channel, std::size_t size = route_rules_max);
// Whether the digits dialled on the PSTN line should go over VoIP: -1 when the rules do not
// apply (not logged in, or the PSTN is not the default route), 0 while more digits are needed
// or nothing matches, 1 or 2 for a complete or open-ended match.
int match_route_rule(portd_channel& channel, std::string_view digits);
void pstn_route_to_voip(fxs_channel& channel);

// Handlers of "PSTNInCall" and "LoopTest" in the idle state.
int handle_pstn_call(fxs_channel& channel, std::string_view event, std::string_view number);
int loop_test(fxs_channel& channel, std::string_view event, std::string_view arg);

}  // namespace portd
