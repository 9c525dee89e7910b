// Where the ciphers' debug lines go: nowhere until the program installs a writer of its own, so
// that they follow its debug switch and its line form.
#pragma once

#include <string_view>

namespace crypto {

using debug_writer = void (*)(const char* file, int line, const char* function,
                              std::string_view text);

void set_debug_writer(debug_writer writer);
void debug_line(const char* file, int line, const char* function, std::string_view text);

}  // namespace crypto

#define CRYPT_DEBUG(text) ::crypto::debug_line(__FILE__, __LINE__, __func__, text)
