// Walks the chain of stack frames to collect return addresses, and names them from the program's
// own symbol table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

// Where a frame record lies relative to the frame pointer, in words, and which words of it hold the
// caller's frame pointer and the return address.
struct frame_layout {
  std::ptrdiff_t record_offset;
  std::size_t saved_fp;
  std::size_t return_address;
  std::size_t words;
};

#if defined(__arm__)
// The procedure call standard's frame: saved fp, sp, lr and pc, the pc at the frame pointer itself.
inline constexpr frame_layout native_frame{-3, 0, 2, 3};
#elif defined(__x86_64__) || defined(__aarch64__)
// The frame pointer points at the saved frame pointer, with the return address above it.
inline constexpr frame_layout native_frame{0, 0, 1, 2};
#else
#error "no frame layout for this target"
#endif

// Walks the frame chain of the code whose frame pointer is given, storing return addresses while
// the frame records lie at or above stack_limit. Async-signal-safe: allocates and locks nothing.
// Returns the number stored.
int btrace_from(std::uintptr_t frame_pointer, std::uintptr_t stack_limit,
                std::span<std::uintptr_t> out);

// The return addresses of the current stack; the first is the one into the caller of btrace.
int btrace(std::span<std::uintptr_t> out);

struct btrace_symbol {
  std::string name;
  std::uintptr_t start;
  std::uintptr_t end;  // exclusive
};

// The path of the running program's file, or none after a message.
std::optional<std::string> btrace_self_path();

// Loads the function symbols of the running program, at the addresses where it is loaded.
// 0, or -1 after a message on standard error.
int btrace_init();

// The name of the first symbol with start <= address < end, or none.
std::optional<std::string_view> addr_to_name(std::span<const btrace_symbol> table,
                                             std::uintptr_t address);
// The same in the table that btrace_init loaded; names stay valid until it runs again.
std::optional<std::string_view> addr_to_name(std::uintptr_t address);

// Names the frames of the current stack, the first being the caller of btrace_symbols; a frame
// without a symbol is "????". Returns the number of names stored.
int btrace_symbols(std::span<std::string_view> names);

}  // namespace common
