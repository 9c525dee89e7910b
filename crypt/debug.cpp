#include "crypt/debug.h"

namespace crypto {

namespace {
debug_writer installed = nullptr;
}  // namespace

void set_debug_writer(debug_writer writer) { installed = writer; }

void debug_line(const char* file, int line, const char* function, std::string_view text) {
  if (installed != nullptr) installed(file, line, function, text);
}

}  // namespace crypto
