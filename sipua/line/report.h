// What a line tells its port about calls: the caller's number and name, the call records of the
// plain and CCP dialects, and the report of the account in use with several servers or numbers.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace sipua {

class call;
class line;

// The remote party of a call: the display name (between its quotes when quoted) and the user
// of its URI; empty without a dialog.
std::string call_get_display_name(const call& c);
std::string call_get_user_name(const call& c);
// The caller of the line's active call, preferring the asserted identity; without a call the
// number being dialled and no name.
std::string line_get_display_name(const line& l);
std::string line_get_user_name(const line& l);

// The account number shown in texts, or -1 (neither --mul-svr nor --mul-num, or unknown).
int get_line_id(const line& l);
void report_used_alias_state(line& l, std::string_view word, std::string_view text);

// `CDR O 555 "Ann" 1700000000 42`, with the account number after "#" when get_line_id knows it.
std::string build_cdr_1(const line& l, std::string_view direction, std::string_view number,
                        std::string_view name, long start, long duration);
std::string build_cdr(std::string_view direction, std::string_view number, std::string_view name,
                      long start, long duration);
std::string build_register_state(std::string_view state);

}  // namespace sipua
