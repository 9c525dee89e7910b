// Whole-file reads and crash-safe file replacement.
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/unique_fd.h"

namespace platform {
namespace {

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int fsync_directory(const std::string& directory) {
  const unique_fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  return ::fsync(dir.get());
}

}  // namespace

std::optional<std::string> read_file(const std::string& path, std::size_t limit) {
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string content;
  std::array<char, 4096> chunk;
  while (content.size() < limit) {
    const std::size_t want = std::min(chunk.size(), limit - content.size());
    const ssize_t got = ::read(fd.get(), chunk.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return content;
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return -1;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

int replace_file(const std::string& path, std::string_view content, mode_t mode, durability how) {
  // The temporary file shares the directory so that rename() is atomic; callers serialise
  // writers of one path, so one fixed name suffices and a leftover from a kill is overwritten.
  const std::string temporary = path + ".new";
  {
    const unique_fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return -1;
    // The umask may have narrowed or an old leftover widened the mode.
    if (::fchmod(fd.get(), mode) < 0) return -1;
    if (write_all(fd.get(), content) < 0) return -1;
    if (how == durability::survives_power_loss && ::fsync(fd.get()) < 0) return -1;
  }
  if (::rename(temporary.c_str(), path.c_str()) < 0) return -1;
  if (how == durability::survives_power_loss) return fsync_directory(directory_of(path));
  return 0;
}

}  // namespace platform
