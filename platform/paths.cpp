// Where the system's fixed paths lie.
#include "platform/paths.h"

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

std::string read_root() {
  const char* value = std::getenv("GATEWAY_ROOT");
  if (value == nullptr) return {};
  std::string root = value;
  // "/x/" and "/x" are one root; a bare "/" hosts the paths where they already are.
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  return root;
}

bool read_hosted() { return std::getenv("GATEWAY_ROOT") != nullptr; }

struct root_state {
  std::string root = read_root();
  bool hosted = read_hosted();
};

root_state& state() {
  static root_state once;
  return once;
}

// The host's own kernel views and its entropy, never simulated.
bool stays_on_host(std::string_view fixed) {
  constexpr std::string_view proc = "/proc";
  if (fixed == proc) return true;
  if (fixed.starts_with(proc) && fixed[proc.size()] == '/') return true;
  return fixed == "/dev/urandom";
}

}  // namespace

bool hosted() { return state().hosted; }

const std::string& gateway_root() { return state().root; }

std::string system_path(std::string_view fixed) {
  if (!hosted() || !fixed.starts_with('/') || stays_on_host(fixed)) return std::string(fixed);
  return gateway_root() + std::string(fixed);
}

std::optional<sockaddr_un> unix_address(std::string_view path) {
  sockaddr_un address{};
  // The kernel wants room for the closing NUL inside sun_path.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return std::nullopt;
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

void reload_gateway_root() { state() = root_state{}; }

}  // namespace platform
