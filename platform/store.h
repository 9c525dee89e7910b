// The configuration store: KEY=VALUE settings shared live by every program of the gateway.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// The current value of a key; nullopt when the key is unset (an empty value is a value).
std::optional<std::string> getsyscfg(std::string_view key);

// Sets a key in the live store; visible to every program at once. 0, or -1 (errno set).
int setsyscfg(std::string_view key, std::string_view value);

// Removes a key from the live store. 0, or -1.
int unsetsyscfg(std::string_view key);

// Writes the live settings (status keys excluded) to the saved file, atomically and durably.
int syscfg_save();

// Asks the system to take the saved settings into use.
int syscfg_apply();

// Restores the defaults into the live store and the saved file.
int syscfg_reset();

// What a write of the store touches: set and unset the live settings, save the saved file too.
enum class store_write { live, saved };

// The first folder that such a write needs and that does not exist, so that a failure can say
// what to make; nullopt when they all exist.
std::optional<std::string> missing_store_folder(store_write what);

// Every live key with its value, in key order.
std::vector<std::pair<std::string, std::string>> syscfg_list();

}  // namespace platform
