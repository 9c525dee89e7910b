// A running phone for the agent's fuzz targets: one line with one account whose server is on
// loopback, the SIP socket bound to a free loopback port, the port link and media gateway
// sockets present. Nothing it queues is ever sent: destinations may come from the input.
#pragma once

#include <sys/socket.h>

#include <memory>

#include "sipua/app.h"
#include "sipua/line/line.h"
#include "sipua/transport.h"
#include "sipua/transport_crypt.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzzing {

// Settings of the whole run, once.
inline void phone_settings() {
  fuzz_root();
  sipua::settings& cfg = sipua::config();
  cfg.debug = false;
  cfg.rc4_key = "fuzzkey";
  sipua::set_osip_default_value(cfg);
  sipua::transport_crypt_init();
  sipua::select_line_tables(0);
  sipua::transport_spam_compile();
}

class running_phone {
 public:
  running_phone() {
    sipua::option_record record;
    record.server = "127.0.0.1";
    record.dial_digits[0] = "100";
    record.passwords[0] = "secret";
    sipua::phone& p = app->phone;
    if (p.init() != 0 || p.set_config(record) != 0 || p.set_addr(app->resolver) != 0) return;
    p.local_port = 0;
    if (p.create_socket(app->sockets) != 0) return;
    socklen_t length = sizeof address;
    ::getsockname(p.sip_socket, reinterpret_cast<sockaddr*>(&address), &length);
    sip = app->sockets.find(p.sip_socket);
    if (sipua::group* g = p.groups.first()) the_line = g->lines.first();
  }
  bool ready() const { return sip != nullptr && the_line != nullptr; }

  // One loop turn without the poll: the transactions run, what they queued is scrambled as the
  // transport would and dropped, and the port's texts are read.
  void turn() {
    sipua::osip_transaction_loop(*app->phone.stack);
    app->phone.trans_remove();
    for (auto& item : sip->send_queue) sipua::transport_encrypt(app->phone, item.data);
    sip->send_queue.clear();
    port.drain();
  }

 private:
  descriptor_sweep sweep_;  // first made, last gone

 public:
  unix_peer voxd{"/tmp/voxd0"};
  unix_peer port{"/tmp/.zelui0"};
  std::unique_ptr<sipua::app> app = std::make_unique<sipua::app>();
  sipua::ksock* sip = nullptr;
  sipua::line* the_line = nullptr;
  sockaddr_in address{};
};

}  // namespace fuzzing
