// Random words from the kernel's pool: seeds and identifiers that a listener must not guess,
// drawn without the C library's generator, which belongs to the rest of the program.
#pragma once

#include <cstdint>

namespace common {

// Waits only while the kernel's pool is not yet made, early in a boot.
std::uint32_t random_word();

}  // namespace common
