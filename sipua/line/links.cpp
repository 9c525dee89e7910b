// A line's two links: the datagram link to its port, and the watch connection to its media
// gateway whose set-up also renews the gateway client and the codec list; and the line timers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/contact.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/runtime/log.h"
#include "sipua/settings.h"
#include "sipua/voxdcli.h"

namespace sipua {
namespace {

using namespace std::chrono_literals;

constexpr auto reconnect_delay = 1000ms;
constexpr std::string_view voxd_local_path = "/tmp/.voxd_cli0";
constexpr std::string_view ccp_greeting = "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n";
constexpr std::string_view plain_greeting = "RSIP";
constexpr std::size_t detail_capacity = 512;
// Texts kept for a port that does not read, besides the few its socket holds.
constexpr std::size_t ui_queue_limit = 64;

// An IPv4 peer ("a.b.c.d[:port]", port 5060 by default), as a line's addresses may name one.
std::optional<sockaddr_in> inet_peer(std::string_view text) {
  constexpr std::uint16_t sip_port = 5060;
  return tcp_parse_addr(text, sip_port);
}

int bind_unix(int fd, std::string_view path) {
  const auto address = platform::unix_address(path);
  if (!address) return -1;
  ::unlink(std::string(path).c_str());
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
}

// Stops the watch connection and tries again after a second.
void lose_voxd(line& l, ksock& entry) {
  ::close(entry.descriptor);
  entry.descriptor = -1;
  l.voxd_socket = -1;
  ktimer& timers = l.application().timers;
  ktimer_reset<&line_connect_voxd_timer>(timers, &l);
  ktimer_set<&line_connect_voxd_timer>(timers, reconnect_delay, &l);
}

// A gateway that stops answering is held for lost, as one whose watch connection breaks: the
// line tries again every second and renews its client once the gateway answers.
void voxd_fell_silent(line& l) {
  if (ksock* entry = l.application().sockets.find(l.voxd_socket)) lose_voxd(l, *entry);
}

std::string call_id_of(const call& c) {
  return c.dialog && c.dialog->call_id ? c.dialog->call_id : std::string();
}

// "LINE%d KIND NUMBER": which account a pending call came for.
void show_pending_call(line& l, const call& c) {
  const char* kind = c.pending == pending_kind::held ? "PENDING" : "INCOMING";
  const std::string number(remote_user(c));
  auto report = [&](int index) {
    ui_text text("LINE");
    text.literal(std::to_string(index)).literal(" ").literal(kind).literal(" ").field(number);
    if (config().cs_phone) text.literal(",").field(call_id_of(c));
    l.ui_cmd(text);
  };
  if (config().mul_svr && c.account) {
    report(c.account->id - 1);
  } else if (config().mul_num && c.number) {
    report(c.number->id + 1);
  } else if (config().p2p != 0 && !c.account) {
    l.ui_cmd(ui_text("LINE1 ").literal(kind).literal(" P2P"));
  }
}

}  // namespace

void line::add_detail(std::string_view text) {
  if (detail.size() + text.size() < detail_capacity) detail += text;
}

int create_voxd_socket(std::string_view text) {
  const auto address = parse_voxd_address(text);
  if (!address) return -1;
  const int family = address->inet ? AF_INET : AF_UNIX;
  platform::unique_fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    SIPUA_DEBUG("socket create error:%s", std::strerror(errno));
    return -1;
  }
  if (address->inet) {
    if (!connect_within(fd.get(), reinterpret_cast<const sockaddr*>(&*address->inet),
                        sizeof(*address->inet))) {
      SIPUA_DEBUG("connect error:%s", std::strerror(errno));
      return -1;
    }
    return fd.release();
  }
  // Every line's watch connection is bound to the same local name.
  if (bind_unix(fd.get(), platform::system_path(voxd_local_path)) != 0) {
    SIPUA_DEBUG("socket bind error:%s", std::strerror(errno));
    return -1;
  }
  if (unix_connect(fd.get(), *address->path) < 0) {
    SIPUA_DEBUG("connect error:%s", std::strerror(errno));
    return -1;
  }
  return fd.release();
}

int line::connect_voxd(ktimer&) {
  // The first attempt is made at once: registration starts now, and a call that comes before
  // the media link would find no channel. Only a failed attempt arms the retry, on the line's
  // own timer list.
  line_connect_voxd_timer(this);
  return 0;
}

int line_connect_voxd_timer(line* l) {
  constexpr int done = 0;
  app& a = l->application();
  // An attempt may wait for a gateway that does not answer as long as the reply limit: the
  // next one comes a second after this one ended, never back to back with it.
  const auto again = [&] {
    ktimer_set<&line_connect_voxd_timer>(a.timers, reconnect_delay, l);
    return done;
  };
  const int fd = create_voxd_socket(l->voxd_address);
  if (fd < 0) {
    SIPUA_DEBUG("voxd connect error!");
    return again();
  }
  l->voxd_socket = fd;
  a.sockets.register_socket(fd, voxd_trans_send, voxd_trans_recv, voxd_trans_error, l);
  l->media_client.reset();
  l->media_info.reset();
  l->media_client = voxdcli::create(l->voxd_address);
  if (!l->media_client) {
    SIPUA_DEBUG("voxd client create error!");
  } else if (l->media_info = l->media_client->getinfo(); !l->media_info) {
    SIPUA_DEBUG("get voxd info error!");
  } else {
    if (line_media_init(*l) >= 0) {
      l->media_client->on_silent([l] { voxd_fell_silent(*l); });
      return done;
    }
    SIPUA_DEBUG("init error!");
  }
  if (ksock* entry = a.sockets.find(fd)) entry->descriptor = -1;
  ::close(fd);
  l->voxd_socket = -1;
  return again();
}

int voxd_trans_send(ksock&) { return 0; }

int voxd_trans_recv(ksock& entry) {
  line& l = *static_cast<line*>(entry.data);
  auto& buffer = l.application().buffer;
  ssize_t got;
  do {
    got = ::recv(entry.descriptor, buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) lose_voxd(l, entry);
  return 0;
}

int voxd_trans_error(ksock& entry) {
  if (entry.descriptor < 0) return 0;
  lose_voxd(*static_cast<line*>(entry.data), entry);
  return 0;
}

int create_ui_socket(std::string_view peer, std::string_view local_path) {
  if (const auto inet = inet_peer(peer)) {
    platform::unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      SIPUA_DEBUG("socket create error:%s", std::strerror(errno));
      return -1;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*inet), sizeof(*inet)) != 0) {
      SIPUA_DEBUG("connect error:%s", std::strerror(errno));
      return -1;
    }
    return fd.release();
  }
  // Never blocking: a port that stops reading must not stop the agent (see line::ui_cmd).
  platform::unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    SIPUA_DEBUG("socket create error:%s", std::strerror(errno));
    return -1;
  }
  if (bind_unix(fd.get(), local_path) != 0) {
    SIPUA_DEBUG("socket bind error:%s", std::strerror(errno));
    return -1;
  }
  SIPUA_DEBUG("create socket %d with %.*s", fd.get(), static_cast<int>(local_path.size()),
              local_path.data());
  return fd.release();
}

int line::connect_ui(ksock_registry& sockets) {
  if (console()) {
    ui_socket = STDIN_FILENO;
  } else {
    ui_socket = create_ui_socket(ui_peer_path, ui_local_path);
    if (ui_socket < 0) {
      SIPUA_DEBUG("socket create error!");
      return -1;
    }
  }
  sockets.register_socket(ui_socket, ui_trans_send, ui_trans_recv, ui_trans_error, this);
  // The greeting goes before any queued text, so it is sent at once rather than queued.
  std::string_view greeting;
  if (config().old_ui == ui_dialect::plain) greeting = plain_greeting;
  if (config().old_ui == ui_dialect::ccp) greeting = ccp_greeting;
  if (greeting.empty() || console()) return 0;
  if (inet_peer(ui_peer_path)) {
    ::send(ui_socket, greeting.data(), greeting.size(), MSG_DONTWAIT);
  } else if (const auto address = platform::unix_address(ui_peer_path)) {
    ::sendto(ui_socket, greeting.data(), greeting.size(), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  }
  return 0;
}

int line::ui_cmd(std::string_view text) {
  // The console is written at once: standard input is what the registry polls, and it never
  // becomes writable.
  if (console()) {
    ui_console_write(text);
    return 0;
  }
  if (ui_socket < 0) return 0;
  app& a = application();
  // Texts wait here while the port does not read; a port that stays away for long would
  // otherwise make the queue grow without end.
  if (ksock* entry = a.sockets.find(ui_socket);
      entry && entry->send_queue.size() >= ui_queue_limit) {
    ++entry->dropped;
    SIPUA_DEBUG("port %s not reading: text dropped, %llu so far", ui_peer_path.c_str(),
                static_cast<unsigned long long>(entry->dropped));
    return 0;
  }
  std::vector<std::uint8_t> datagram(text.begin(), text.end());
  datagram.push_back(0);
  if (const auto inet = inet_peer(ui_peer_path)) {
    a.sockets.sendto(ui_socket, datagram, *inet);
  } else {
    a.sockets.sendto_path(ui_socket, datagram, ui_peer_path);
  }
  return 0;
}

void line::show_pending_calls() {
  const ui_dialect dialect = config().old_ui;
  if (pending.empty()) {
    if (dialect == ui_dialect::plain) {
      ui_cmd("SCRI");
      ui_cmd("LED:OFF");
    } else if (dialect == ui_dialect::ccp) {
      add_detail("pending: \n");
    }
    if (config().mul_svr || config().mul_num) ui_cmd("LINEX NOPEND");
    return;
  }
  if (config().pending_lbc) {
    ui_cmd("LINEX NOPEND");
    for (const auto& c : pending) show_pending_call(*this, *c);
    return;
  }
  const std::string number(remote_user(*pending.first()));
  if (dialect == ui_dialect::plain) {
    ui_cmd(ui_text("SCRI ").field(number).literal(" pending"));
    ui_cmd("LED:ON");
  } else if (dialect == ui_dialect::ccp) {
    add_detail(ui_text("pending: ").field(number).literal("\n").str());
  }
}

int line_hook_on_timer(line* l) {
  l->raise(line_event::lue_hook_on);
  return 0;
}

int line_hook_off_timer(line* l) {
  l->raise(line_event::lue_hook_off);
  return 0;
}

int line_hook_flash_timer(line* l) {
  l->raise(line_event::lue_hook_flash);
  return 0;
}

int line_ct_waiting_timeout(line* l) {
  l->raise(line_event::lne_ct_wt_timeout);
  return 0;
}

int line_call_end_timeout_timer(line* l) {
  l->raise(line_event::lne_local_timeout);
  return 0;
}

}  // namespace sipua
