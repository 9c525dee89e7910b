// A program's options, described once in a constant table and filled from three sources in order
// of precedence: the command line, the configuration files, the configuration store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/setting_number.h"

namespace framework {

// What a row's flags say its value is (the low 8 bits; other values are strings, or string lists
// when 0x80 is set).
constexpr int opt_switch = 0;
constexpr int opt_string = 1;
constexpr int opt_integer = 2;
constexpr int opt_config_file = 127;  // names the one configuration file to read
constexpr int opt_counter = 0x80;
constexpr int opt_string_list = 0x81;
constexpr int opt_integer_list = 0x82;
constexpr int opt_kind_mask = 0xff;
// A password or key: its command-line value is overwritten in argv once copied, so that it does
// not show in the process list.
constexpr int opt_secret = 0x100;

struct app_option {
  std::string_view name;  // long name; empty in the row that ends the table
  char letter = 0;        // short letter, 0 for none
  std::string_view key;   // configuration-store key, empty for none
  int flags = opt_switch;
  std::string_view help;
  // What the program does without a value ("15", "twice the number of gateways"), for the
  // line that names a value that is no number.
  std::string_view fallback = {};
};

// app_getopt flags: arg is an item index; arg points to an int that receives the reserved word.
constexpr int getopt_index = 1;
constexpr int getopt_reserved = 2;

// The value text of an option, nullopt when it has none. Without getopt_index a list gives its
// first item. The name of the table's ending row ("") reads the words that were not options.
std::optional<std::string_view> app_getopt(std::string_view name, int flags = 0,
                                           std::intptr_t arg = 0);

// The numeric side: an int for integers and counters, {count, items...} for integer lists, a
// null-terminated array of item texts for string lists; nullptr otherwise.
const void* app_getoptv(std::string_view name);

// 1 when the text is "true" in any case or a non-zero number; 0 otherwise.
int app_opt_isset(std::string_view name);

// Typed reads of the same values. A text option read as a number (a port, say) must be one of its
// form, wholly one unless it says otherwise; otherwise it is named once on standard error and
// reads as unset.
std::optional<int> app_getopt_int(std::string_view name,
                                  common::number_form form = common::number_form::whole);
std::span<const int> app_getopt_ints(std::string_view name);  // integer-list items
// The port of a server address that the option holds, "host" or "host:port": the fallback when
// it names none, and also, named once on standard error, when what follows the colon is no port.
int app_address_port(std::string_view name, std::string_view address, int fallback);
std::span<const std::string> app_getopt_items(std::string_view name);

// The three sources, in the order app_init calls them. The parser returns 0 when every word was
// taken, the position of the first unknown option, or -1 after an error (its message printed).
// A number that is none is named on standard error by each: fatal on the command line, skipped
// (the option's fallback used) in the files and the store.
int app_parse_command_line(int argc, char** argv, std::span<const app_option> table);
void app_read_config_files(std::span<const app_option> table, std::string_view program);
int app_read_config_file(std::span<const app_option> table, const std::string& path);
void app_read_config_store(std::span<const app_option> table);

// Forgets every value (for tests, which parse many command lines in one process).
void app_clear_options();

}  // namespace framework
