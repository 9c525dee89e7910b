// The configuration store. Every program reads the live file afresh, so a change shows at once;
// writers take one lock and replace the file whole, so no change is lost and no reader sees half.
#include "platform/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/store_format.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr std::string_view saved_file = "/etc/syscfg";
constexpr std::string_view default_file = "/etc/syscfg.default";
// Unsaved values and status keys live on the RAM disk: lost at reboot, as they should be.
constexpr std::string_view live_file = "/tmp/syscfg.live";
constexpr std::string_view lock_file = "/tmp/syscfg.lock";

// The folder that holds a file, as the store names it ("/tmp" for "/tmp/syscfg.live").
constexpr std::string_view folder_of(std::string_view file) {
  return file.substr(0, file.rfind('/'));
}

// Settings may hold passwords: only the owner reads them.
constexpr mode_t private_mode = 0600;

// The settings in a file; nullopt when it is absent, or unreadable (errno set).
std::optional<settings> read_settings(std::string_view fixed) {
  const auto text = read_file(system_path(fixed));
  if (!text) return std::nullopt;
  return parse_settings(*text);
}

// The live settings. Before the first change since boot they are the saved ones, and before
// the first save the defaults. nullopt when a file exists but cannot be read: going on with
// older settings would drop the live ones at the next write.
std::optional<settings> live_settings() {
  for (const auto file : {live_file, saved_file, default_file}) {
    if (auto values = read_settings(file)) return values;
    if (errno != ENOENT) return std::nullopt;
  }
  return settings{};
}

// Holds the store's writer lock for its lifetime. The lock is advisory and dies with its
// process, so a writer killed halfway never blocks the others.
class writer_lock {
 public:
  writer_lock() {
    fd_.reset(::open(system_path(lock_file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, private_mode));
    if (!fd_) return;
    while (::flock(fd_.get(), LOCK_EX) < 0) {
      if (errno != EINTR) {
        fd_.reset();
        return;
      }
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  unique_fd fd_;
};

int write_live(const settings& values) {
  return replace_file(system_path(live_file), format_settings(values), private_mode,
                      durability::volatile_ok);
}

int write_saved(const settings& values) {
  settings kept;
  for (const auto& [key, value] : values) {
    if (!is_status_key(key)) kept.emplace(key, value);
  }
  return replace_file(system_path(saved_file), format_settings(kept), private_mode,
                      durability::survives_power_loss);
}

// Runs change on the live settings under the writer lock and stores the result.
template <typename change_fn>
int change_live(change_fn change) {
  const writer_lock lock;
  if (!lock.held()) return -1;
  auto values = live_settings();
  if (!values) return -1;
  change(*values);
  return write_live(*values);
}

}  // namespace

std::optional<std::string> getsyscfg(std::string_view key) {
  if (!valid_key(key)) return std::nullopt;
  const auto values = live_settings();
  if (!values) return std::nullopt;
  const auto found = values->find(key);
  if (found == values->end()) return std::nullopt;
  return found->second;
}

int setsyscfg(std::string_view key, std::string_view value) {
  if (!valid_key(key)) {
    errno = EINVAL;
    return -1;
  }
  return change_live(
      [&](settings& values) { values.insert_or_assign(std::string(key), std::string(value)); });
}

int unsetsyscfg(std::string_view key) {
  if (!valid_key(key)) {
    errno = EINVAL;
    return -1;
  }
  return change_live([&](settings& values) {
    if (const auto found = values.find(key); found != values.end()) values.erase(found);
  });
}

int syscfg_save() {
  const writer_lock lock;
  if (!lock.held()) return -1;
  const auto values = live_settings();
  if (!values) return -1;
  return write_saved(*values);
}

int syscfg_reset() {
  const writer_lock lock;
  if (!lock.held()) return -1;
  auto defaults = read_settings(default_file);
  if (!defaults && errno != ENOENT) return -1;
  if (!defaults) defaults.emplace();
  const auto live = live_settings();
  if (!live) return -1;
  if (write_saved(*defaults) < 0) return -1;
  // A reset restores settings; what the running system reports about itself stays true.
  for (const auto& [key, value] : *live) {
    if (is_status_key(key)) defaults->insert_or_assign(key, value);
  }
  return write_live(*defaults);
}

std::optional<std::string> missing_store_folder(store_write what) {
  // The lock lies beside the live settings: every write needs that folder first.
  static_assert(folder_of(lock_file) == folder_of(live_file));
  std::vector<std::string_view> needed{folder_of(live_file)};
  if (what == store_write::saved) needed.push_back(folder_of(saved_file));
  for (const auto folder : needed) {
    std::string path = system_path(folder);
    struct stat status;
    if (::stat(path.c_str(), &status) < 0 && errno == ENOENT) return path;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> syscfg_list() {
  const auto values = live_settings();
  if (!values) return {};
  return {values->begin(), values->end()};
}

}  // namespace platform
