#include "voxd/gateway/media_session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/byte_io.h"
#include "crypt/n2c.h"
#include "framework/addresses.h"
#include "framework/sockets.h"
#include "framework/timer.h"
#include "voxd/crypt/media_crypt.h"
#include "voxd/gateway/media_channel.h"
#include "voxd/gateway/media_gw.h"
#include "voxd/rtp/rfc2833.h"

namespace voxd {
namespace {

namespace type = voxd_message_type;
using common::byte_reader;
using common::byte_writer;

constexpr std::size_t length_size = 2;
constexpr std::size_t info_reply_max = 1023;
constexpr std::size_t channel_reply_max = 1019;
constexpr std::size_t attr_text_max = 255;
constexpr std::size_t cname_size = 256;
constexpr std::size_t input_buffer_size = 256;
constexpr std::size_t dtmf_buffer_size = 60;
constexpr std::uint8_t payload_type_mask = 0x7f;
constexpr std::uint8_t marker_bit = 0x80;

struct crypt_name {
  std::string_view value;
  int type;
};
constexpr std::array crypt_names{
    crypt_name{"", crypt_type::none},       crypt_name{"X-ACrypt", crypt_type::fast},
    crypt_name{"ET263", crypt_type::et263}, crypt_name{"VOS2000", crypt_type::vos2000},
    crypt_name{"AVS", crypt_type::avs},     crypt_name{"N2C", crypt_type::n2c},
    crypt_name{"ECM", crypt_type::ecm},     crypt_name{"XOR", crypt_type::xor_cipher},
};

// The integer at the start of a text, as atoi reads it: 0 when there is none.
long leading_integer(std::string_view text) {
  const std::string copy(text);
  return std::strtol(copy.c_str(), nullptr, 10);
}

// A request's media_event: type, channel id, data length and that much data. False when the
// body is shorter than it says.
bool read_event(byte_reader& in, media_event& event) {
  event.type = in.u8();
  event.channel_id = in.le32();
  const std::uint16_t length = in.le16();
  const auto data = in.bytes(length);
  if (!in.ok()) return false;
  event.data.assign(data.begin(), data.end());
  return true;
}

// The cipher of a kind; AVS needs the RTP session it redirects, the others stand alone.
std::unique_ptr<rtp_crypt> make_media_crypt(media_session& session, rtp_session* rtp) {
  std::unique_ptr<rtp_crypt> crypt;
  switch (session.crypt()) {
    case crypt_type::fast:
      crypt = create_fast_crypt();
      break;
    case crypt_type::et263:
      crypt = create_et263_crypt();
      break;
    case crypt_type::vos2000:
      crypt = create_vos2000_crypt(session.call_reference());
      break;
    case crypt_type::avs:
      if (rtp) crypt = create_avs_crypt(*rtp, session.gateway().avs_port());
      break;
    case crypt_type::n2c:
      crypt = create_n2c_crypt(crypto::n2c_version, crypto::map_mode::shuffle);
      break;
    case crypt_type::ecm:
      crypt = create_ecm_crypt();
      break;
    case crypt_type::xor_cipher:
      crypt = create_xor_crypt();
      break;
    default:
      break;
  }
  return crypt;
}

}  // namespace

media_session::media_session(media_gw& gateway, platform::unique_fd socket)
    : gateway_(gateway), socket_(std::move(socket)) {
  if (gateway_.et263_default() != 0) crypt_type_ = crypt_type::et263;
  watch_ = framework::sock_watch(socket_.get(), framework::mask_readable, this, &on_readable);
}

media_session::~media_session() {
  framework::cancel_task(this, &release_task);
  watch_.reset();
  socket_.reset();
  if (input_subscribed_) {
    if (media_device* input = gateway_.input_device())
      input->poll(-1, device_readable, device_callback{});
  }
  // Closed while the list is whole, since a closing channel looks for the others.
  for (const auto& channel : channels_) channel->close();
  channels_.clear();
  rtp_sessions_.clear();
}

void media_session::on_readable(void* session, int mask, int /*fd*/) {
  auto* self = static_cast<media_session*>(session);
  self->recv(mask);
  if (self->closing()) self->gateway().release(*self);
}

void media_session::recv(int events) {
  if (!(events & framework::mask_readable) || closing_) return;
  if (expected_ == 0) {
    // The length may arrive split like any other bytes of the stream.
    const ssize_t n =
        ::read(socket_.get(), length_bytes_.data() + length_have_, length_size - length_have_);
    if (n <= 0) {
      closing_ = true;
      return;
    }
    length_have_ += static_cast<std::size_t>(n);
    if (length_have_ < length_size) return;
    length_have_ = 0;
    expected_ = byte_reader(length_bytes_).le16();
    received_ = 0;
    if (expected_ == 0) return;
    if (expected_ > body_.size()) {
      closing_ = true;
      return;
    }
    // The body usually follows in the same segment; read it now rather than wait a pass.
    if (framework::wait_socket(socket_.get(), POLLIN, std::chrono::milliseconds(0)) <= 0) return;
  }
  const ssize_t n = ::read(socket_.get(), body_.data() + received_, expected_ - received_);
  if (n <= 0) {
    closing_ = true;
    return;
  }
  received_ = static_cast<std::uint16_t>(received_ + n);
  if (received_ < expected_) return;
  const std::size_t length = expected_;
  expected_ = received_ = 0;
  dispatch(std::span<const std::uint8_t>(body_).first(length));
}

int media_session::reply(std::span<const std::uint8_t> body) {
  std::array<std::uint8_t, length_size + request_body_size> frame{};
  byte_writer out(frame);
  out.le16(static_cast<std::uint16_t>(body.size()));
  out.bytes(body);
  if (!out.ok()) {
    closing_ = true;
    return -1;
  }
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(socket_.get(), frame.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closing_ = true;
      return -1;
    }
    sent += static_cast<std::size_t>(n);
  }
  return 0;
}

int media_session::reply_error(std::string_view text) {
  std::array<std::uint8_t, request_body_size> body{};
  byte_writer out(body);
  out.u8(type::error);
  out.u8(0);
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return reply(std::span(body).first(out.size()));
}

int media_session::reply_code(std::uint8_t code) { return reply(std::span(&code, 1)); }

int media_session::reply_channel(std::uint8_t code, const media_channel& channel, bool with_id) {
  std::array<std::uint8_t, request_body_size> body{};
  body[0] = code;
  std::size_t at = 1;
  if (with_id) {
    byte_writer(std::span(body).subspan(at, 4)).le32(channel.id());
    at += 4;
  }
  const std::size_t room = with_id ? channel_reply_max : body.size() - at;
  const int n = common::encode_channel_info(channel.info(), std::span(body).subspan(at, room));
  if (n < 0) return reply_error("internal error");
  return reply(std::span(body).first(at + static_cast<std::size_t>(n)));
}

void media_session::dispatch(std::span<const std::uint8_t> body) {
  if (body.empty()) return;
  const auto rest = body.subspan(1);
  switch (body[0]) {
    case type::get_info: {
      std::array<std::uint8_t, request_body_size> out{};
      out[0] = type::get_info + 1;
      const int n = common::encode_media_gateway_info(gateway_.info(),
                                                      std::span(out).subspan(1, info_reply_max));
      if (n < 0) {
        reply_error("internal error");
      } else {
        reply(std::span(out).first(1 + static_cast<std::size_t>(n)));
      }
      return;
    }
    case type::open_channel:
      return open_channel(rest);
    case type::set_channel_info:
      return set_channel_info(rest);
    case type::enable_channel:
      return enable_channel(rest);
    case type::close_channel:
      return close_channel_request(rest);
    case type::select_event: {
      byte_reader in(rest);
      in.u8();
      in.bytes(in.le16());
      if (!in.ok()) {
        reply_error("invalid request");
      } else if (select_event() < 0) {
        reply_error("request event not support");
      } else {
        reply_code(type::select_event + 1);
      }
      return;
    }
    case type::event:
      return event_request(rest);
    case type::set_attr:
      return attr_request(rest);
    default:
      reply_error("unknown request");
      return;
  }
}

void media_session::open_channel(std::span<const std::uint8_t> rest) {
  channel_info request;
  if (common::decode_channel_info(rest, request) < 0) {
    reply_error("invalid request");
    return;
  }
  media_channel* channel = media_channel_open(*this, request);
  if (!channel) {
    reply_error("operation failed");
    return;
  }
  const auto& format = channel->info().format;
  std::printf("open chanel: %d %s\n", static_cast<int>(channel->id()),
              format ? format->name.c_str() : "<<no fmt>>");
  std::fflush(stdout);
  reply_channel(type::open_channel + 1, *channel, false);
}

void media_session::set_channel_info(std::span<const std::uint8_t> rest) {
  byte_reader in(rest);
  const std::uint32_t id = in.le32();
  channel_info request;
  if (!in.ok() || common::decode_channel_info(in.rest(), request) < 0) {
    reply_error("invalid request");
    return;
  }
  media_channel* channel = find_channel(id);
  if (!channel) {
    reply_error("invalid channel id");
  } else if (channel->modify(request) < 0) {
    reply_error("operation failed");
  } else {
    reply_channel(type::set_channel_info + 1, *channel, true);
  }
}

void media_session::enable_channel(std::span<const std::uint8_t> rest) {
  byte_reader in(rest);
  const std::uint32_t id = in.le32();
  const std::uint8_t mode = in.u8();
  if (!in.ok()) {
    reply_error("invalid request");
    return;
  }
  media_channel* channel = find_channel(id);
  if (!channel) {
    reply_error("invalid channel id");
    return;
  }
  if (mode == enable_stop) {
    channel->stop();
    if (channel->conference()) {
      if (media_device* device = channel->device(); device && device->has_conference())
        device->conference(channel->handle(), 0);
      channel->set_conference(false);
    }
  } else if (mode == enable_conference) {
    media_device* device = channel->device();
    if (!device) {
      reply_error("no format");
      return;
    }
    if (!device->has_conference() || device->conference(channel->handle(), 1) < 0) {
      reply_error("operation failed");
      return;
    }
    channel->set_conference(true);
    if (channel->start() < 0) {
      reply_error("operation failed");
      return;
    }
  } else if (channel->start() < 0) {
    // A channel without a device carries nothing: saying so lets the agent fix the call.
    reply_error("operation failed");
    return;
  }
  reply_code(type::enable_channel + 1);
}

void media_session::close_channel_request(std::span<const std::uint8_t> rest) {
  byte_reader in(rest);
  const std::uint32_t id = in.le32();
  if (!in.ok()) {
    reply_error("invalid request");
    return;
  }
  media_channel* channel = find_channel(id);
  if (!channel) {
    reply_error("invalid channel id");
    return;
  }
  close_channel(*channel);
  reply_code(type::close_channel + 1);
}

void media_session::event_request(std::span<const std::uint8_t> rest) {
  byte_reader in(rest);
  media_event event;
  if (!read_event(in, event)) {
    reply_error("invalid request");
  } else if (process_request(event) < 0) {
    reply_error("process request failed");
  } else {
    reply_code(type::event + 1);
  }
}

void media_session::attr_request(std::span<const std::uint8_t> rest) {
  byte_reader in(rest);
  const auto name = in.bytes(in.u8());
  const auto value = in.bytes(in.u8());
  if (!in.ok()) {
    reply_error("invalid request");
    return;
  }
  // A NUL inside ends the text, as it does for the agent that wrote it.
  const auto text = [](std::span<const std::uint8_t> bytes) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return view.substr(0, std::min(view.find('\0'), attr_text_max));
  };
  if (set_attr(text(name), text(value)) < 0) {
    reply_error("process request failed");
  } else {
    reply_code(type::set_attr + 1);
  }
}

int media_session::set_attr(std::string_view name, std::string_view value) {
  if (name == "crypt") {
    const auto found = std::find_if(crypt_names.begin(), crypt_names.end(),
                                    [&](const crypt_name& row) { return row.value == value; });
    if (found == crypt_names.end()) return -1;
    crypt_type_ = found->type;
    // A cipher that cannot be made fails the request, and its sessions send nothing meanwhile.
    // Before any channel exists the cipher is made once only to learn whether it can be.
    int result = 0;
    if (crypt_type_ != crypt_type::none && crypt_type_ != crypt_type::avs &&
        !make_media_crypt(*this, nullptr))
      result = -1;
    for (const auto& rtp : rtp_sessions_)
      if (media_channel_set_crypt(*this, *rtp) < 0) result = -1;
    return result;
  }
  if (name == "callReferenceValue") {
    call_reference_ = static_cast<std::uint16_t>(leading_integer(value));
    return 0;
  }
  if (name == "dtmfstart") {
    dtmf_start_ = static_cast<int>(leading_integer(value));
    return 0;
  }
  return -1;
}

int media_session::select_event() {
  media_device* input = gateway_.input_device();
  if (!input) return -1;
  input->poll(-1, device_readable,
              [this](media_device&, int events, std::uint32_t) { input_event(events); });
  input_subscribed_ = true;
  return 0;
}

void media_session::input_event(int events) {
  if (!(events & device_readable) || closing_) return;
  media_device* input = gateway_.input_device();
  if (!input) return;
  media_event event;
  event.data.resize(input_buffer_size);
  if (input->read_event(event) > 0) process_event(event);
  // The device is calling us, so a session whose client went away ends on the next pass.
  if (closing_) framework::schedule_task(this, &release_task, 0);
}

void media_session::release_task(void* session) {
  auto* self = static_cast<media_session*>(session);
  self->gateway().release(*self);
}

int media_session::process_event(const media_event& event) {
  std::array<std::uint8_t, length_size + event_data_max + 2> body{};
  byte_writer out(body);
  const std::size_t length = std::min(event.data.size(), event_data_max);
  out.u8(type::event);
  out.u8(event.type);
  out.le16(static_cast<std::uint16_t>(length));
  out.bytes(std::span(event.data).first(length));
  return reply(std::span(body).first(out.size()));
}

int media_session::process_request(const media_event& event) {
  if (event.type == media_event_type::dtmf_request) return send_dtmf(event);
  media_device* input = gateway_.input_device();
  if (!input) return -1;
  return input->write_event(event);
}

int media_session::send_dtmf(const media_event& request) {
  media_channel* channel = find_channel(request.channel_id);
  if (!channel || request.data.empty()) return -1;
  rtp_session& rtp = channel->rtp();
  std::array<std::uint8_t, dtmf_buffer_size> packet{};
  const int header = rtp.header_init(packet);
  if (header < 0 || static_cast<std::size_t>(header) + rfc2833_payload_size > packet.size())
    return -1;
  packet[1] = request.data[0] & payload_type_mask;
  // One timestamp for the whole request: every packet belongs to one event time.
  byte_writer(std::span(packet).subspan(4, 4)).be32(rtp.get_current_timestamp());
  const auto payload = std::span(packet).subspan(static_cast<std::size_t>(header)).first<4>();
  for (std::size_t k = 1; k < request.data.size(); ++k) {
    auto event = rfc2833_create_event(static_cast<char>(request.data[k]));
    if (!event) return -1;
    bool first = true;
    std::size_t length = 0;
    while (event->fill_buffer(payload, length) >= 0) {
      packet[1] =
          static_cast<std::uint8_t>((packet[1] & payload_type_mask) | (first ? marker_bit : 0));
      first = false;
      if (rtp.send(std::span(packet).first(static_cast<std::size_t>(header) + length)) < 0)
        return -1;
    }
  }
  return 0;
}

media_channel* media_session::find_channel(std::uint32_t id) {
  for (const auto& channel : channels_)
    if (channel->id() == id) return channel.get();
  return nullptr;
}

media_channel* media_session::add_channel(std::unique_ptr<media_channel> channel) {
  channels_.push_back(std::move(channel));
  return channels_.back().get();
}

void media_session::close_channel(media_channel& channel) {
  channel.close();
  channels_.remove_if([&](const auto& held) { return held.get() == &channel; });
}

rtp_session* media_session::find_rtp(std::uint32_t key) {
  for (const auto& rtp : rtp_sessions_)
    if (rtp->key() == key) return rtp.get();
  return nullptr;
}

rtp_session* media_session::create_rtp(std::uint32_t key) {
  auto rtp = rtp_session_create(key, 0, 0);
  if (!rtp) return nullptr;
  std::array<char, cname_size> cname{};
  const int n = std::snprintf(cname.data(), cname.size(), "s%.04d@", static_cast<int>(key));
  if (n > 0 && static_cast<std::size_t>(n) < cname.size()) {
    if (const auto host = framework::get_hostname()) {
      const std::size_t room = cname.size() - 1 - static_cast<std::size_t>(n);
      std::copy_n(host->begin(), std::min(room, host->size()), cname.begin() + n);
    }
  }
  rtp->set_sdes(sdes_cname, cname.data());
  if (crypt_type_ != crypt_type::none) media_channel_set_crypt(*this, *rtp);
  rtp_sessions_.push_back(std::move(rtp));
  return rtp_sessions_.back().get();
}

int media_channel_set_crypt(media_session& session, rtp_session& rtp) {
  if (session.crypt() == crypt_type::none) return rtp.set_crypt(nullptr);
  auto crypt = make_media_crypt(session, &rtp);
  if (!crypt) {
    // Voice the peer cannot read must not leave in the clear either.
    rtp.set_crypt(create_withheld_crypt());
    return -1;
  }
  return rtp.set_crypt(std::move(crypt));
}

}  // namespace voxd
