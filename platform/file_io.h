// Whole-file reads and crash-safe file replacement, shared by the store and the system actions.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The file's bytes, at most limit of them; nullopt with errno set when it cannot be read.
std::optional<std::string> read_file(const std::string& path, std::size_t limit = SIZE_MAX);

// The lines of a text: each without its newline, the last one also when no newline ends it.
std::vector<std::string_view> text_lines(std::string_view text);

// Writes every byte, going on after short writes and EINTR. 0, or -1 (errno set).
int write_all(int fd, std::string_view bytes);

enum class durability { volatile_ok, survives_power_loss };

// Replaces path by a file holding content, with that mode: a reader, or a kill at any moment,
// sees the old file or the new one whole, never a mix. With survives_power_loss the data and the
// directory entry reach the medium before it returns. 0, or -1 (errno set).
int replace_file(const std::string& path, std::string_view content, mode_t mode, durability how);

}  // namespace platform
