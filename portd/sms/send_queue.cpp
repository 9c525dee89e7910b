#include "portd/sms/send_queue.h"

#include <algorithm>

#include "framework/log.h"
#include "portd/core/channel.h"
#include "portd/sms/pdu.h"
#include "portd/sms/smsudps.h"
#include "portd/sms/text.h"

namespace portd {
namespace {

using sms_text::format;

constexpr std::size_t reply_max = 255;
// The module's own number for a PDU it cannot take: a destination that is no number fails so.
constexpr int status_bad_pdu = 304;

// "CMD <id> ..." with the id after the first blank, as atoi reads it.
int id_after_first_blank(std::string_view datagram) {
  sms_text::fields in(datagram);
  in.word();
  return in.number();
}

// The text after the n-th blank, or empty when there are fewer blanks.
std::string_view after_blanks(std::string_view text, int n) {
  for (int i = 0; i < n; ++i) {
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos) return {};
    text.remove_prefix(blank + 1);
  }
  return text;
}

}  // namespace

std::optional<coded_message> code_message(std::string_view text, int client_coding) {
  coded_message m;
  if (client_coding == coding_7bit) {
    if (auto septets = ascii_to_septets(text)) {
      DEBUG_LOG(framework::log_message, "bit7");
      m.length = septets->size();
      m.body = std::move(*septets);
      m.coding = coding_7bit;
      m.parts = septet_parts(m.length);
      return m;
    }
  }
  auto ucs2 = utf8toucs2(text, ucs2_body_max);
  if (!ucs2) return std::nullopt;
  m.length = ucs2->size();
  m.body = std::move(*ucs2);
  m.coding = coding_ucs2;
  m.parts = ucs2_parts(m.length);
  return m;
}

std::optional<std::vector<std::uint8_t>> build_part(const coded_message& message,
                                                    std::string_view number, int part) {
  if (message.parts > 0)
    return pdu_udh_encode(message.body, message.length, number, message.coding, message.parts,
                          part);
  if (message.coding == coding_7bit)
    return pdu_encode(pack_septets(message.body), message.length, number, coding_7bit);
  return pdu_encode(message.body, message.length, number, coding_ucs2);
}

std::vector<std::uint8_t> text_mode_body(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (const char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    const bool escaped = c == 0x1A || c == 0x1B;
    if (out.size() + (escaped ? 3 : 1) > text_mode_max) break;
    if (escaped) {
      out.insert(out.end(), {0xFF, 0xFF, static_cast<std::uint8_t>(c == 0x1A ? 0xFA : 0xFB)});
    } else {
      out.push_back(c);
    }
  }
  return out;
}

sms_send* sms_send_queue::find_record(int id) {
  const auto it = std::find_if(records_.begin(), records_.end(),
                               [id](const sms_send& r) { return r.id == id; });
  return it == records_.end() ? nullptr : &*it;
}

const sms_send* sms_send_queue::find(int id) const {
  return const_cast<sms_send_queue*>(this)->find_record(id);
}

void sms_send_queue::restart_life(sms_send& record) {
  framework::stop_timer(*record.life);
  framework::start_timer(*record.life, 1);
}

void sms_send_queue::remove_send(sms_send& record) {
  records_.remove_if([&record](const sms_send& r) { return &r == &record; });
}

void sms_send_queue::send_expiry(void* record) {
  auto& r = *static_cast<sms_send*>(record);
  r.client->sends.remove_send(r);
}

std::string sms_send_queue::msg(std::string_view datagram) {
  DEBUG_LOG(framework::log_message, "%.*s", static_cast<int>(datagram.size()), datagram.data());
  const int id = id_after_first_blank(datagram);
  if (client_.port->channel().busy()) return format(reply_max, "ERROR %d SIMInCalling\n", id);
  if (const sms_send* r = find_record(id)) {
    switch (r->state) {
      case send_state::offered:
        return format(reply_max, "PASSWORD %d\n", id);
      case send_state::queued:
      case send_state::sending:
        return format(reply_max, "WAIT %d %d \n", id, r->telephone[r->current].value_or(0));
      default:
        return format(reply_max, "SEND %d\n", id);
    }
  }
  if (records_.size() >= static_cast<std::size_t>(send_limit))
    return format(reply_max, "ERROR %d too_many_sends_in_server\n", id);

  std::string_view text = after_blanks(datagram, 3);
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto message = code_message(text, client_.coding);
  // A text that is not UTF-8 is refused here rather than sent empty or shortened later.
  if (!message) return format(reply_max, "ERROR %d BadText\n", id);

  sms_send& r = records_.emplace_back();
  r.id = id;
  r.client = &client_;
  r.message = std::move(*message);
  r.life = framework::create_timer(send_life, &r, send_expiry);
  framework::start_timer(*r.life, 1);
  return format(reply_max, "PASSWORD %d\n", id);
}

std::string sms_send_queue::password(std::string_view datagram) {
  const int id = id_after_first_blank(datagram);
  sms_send* found = nullptr;
  for (sms_send& r : records_) {
    restart_life(r);
    if (r.id == id) {
      found = &r;
      break;
    }
  }
  if (!found) return {};
  if (found->state == send_state::unlocked) return format(reply_max, "SEND %d\n", id);
  if (found->state == send_state::offered) {
    std::string_view word = after_blanks(datagram, 2);
    word = word.substr(0, word.find_first_of(" \r\n"));
    if (client_.password_ok(word)) {
      found->state = send_state::unlocked;
      return format(reply_max, "SEND %d\n", id);
    }
  }
  return format(reply_max, "ERROR %d PASSWORD\n", id);
}

std::string sms_send_queue::send(std::string_view datagram, const sockaddr_in& from) {
  sms_text::fields in(datagram);
  in.word();
  const int id = in.number();
  const int t = in.number();
  const auto it = std::find_if(records_.begin(), records_.end(), [id](const sms_send& r) {
    return r.id == id && r.state > send_state::offered;
  });
  if (it == records_.end()) return format(reply_max, "ERROR %d SENDID\n", id);
  sms_send& r = *it;
  restart_life(r);

  if (r.telephone[r.current] == t) {
    switch (r.state) {
      case send_state::queued:
      case send_state::sending:
        return format(reply_max, "WAIT %d %d \n", id, t);
      case send_state::sent:
        return format(reply_max, "OK %d %d \n", id, t);
      case send_state::failed:
        return format(reply_max, "ERROR %d %d \n", id, t);
      default:
        return {};
    }
  }
  if (std::find(r.telephone.begin(), r.telephone.end(), t) != r.telephone.end())
    return format(reply_max, "OK %d %d\n", id, t);
  if (r.state == send_state::queued || r.state == send_state::sending) return {};

  // A failed telephone id's entry is reused; the first id takes the first entry.
  if (r.state != send_state::failed && r.telephone[r.current])
    r.current = (r.current + 1) % telephone_ids;
  r.telephone[r.current] = t;
  std::string_view number = after_blanks(datagram, 3);
  r.number = std::string(number.substr(0, number.find('\n')));
  r.server = from;
  r.part = 0;
  if (sending_) {
    r.state = send_state::queued;
  } else {
    r.state = send_state::sending;
    sending_ = true;
    if (!start_part(r)) {
      r.state = send_state::failed;
      sending_ = false;
      return format(reply_max, "ERROR %d %d errorstatus:%d\n", id, t, status_bad_pdu);
    }
  }
  return format(reply_max, "WAIT %d %d \n", id, t);
}

std::string sms_send_queue::done(std::string_view datagram) {
  const int id = id_after_first_blank(datagram);
  sms_send* r = find_record(id);
  if (!r) return {};
  remove_send(*r);
  return format(reply_max, "DONE %d\n", id);
}

bool sms_send_queue::start_part(sms_send& record) {
  const int part = record.message.parts > 0 ? record.part + 1 : 0;
  const auto pdu = build_part(record.message, record.number, part);
  if (!pdu) {
    DEBUG_LOG(framework::log_message, "cannot build the pdu of send(%d) to [%s]", record.id,
              record.number.c_str());
    return false;
  }
  record.part = part;
  return do_pdu_send(record, *pdu) == 0;
}

int sms_send_queue::do_pdu_send(sms_send& record, const std::vector<std::uint8_t>& pdu) {
  sms_cli* client = &client_;
  const int id = record.id;
  const int t = record.telephone[record.current].value_or(0);
  return client_.port->send_pdu(
      pdu, [client, id, t](int status) { client->sends.do_send_finish(id, t, status); });
}

int sms_send_queue::do_send_finish(int send_id, int telephone_id, int status) {
  std::string reply;
  sms_send* r = find_record(send_id);
  if (!r) {
    DEBUG_LOG(framework::log_message, "cannot get sendid:%d", send_id);
  } else if (r->telephone[r->current] != telephone_id) {
    DEBUG_LOG(framework::log_message, "cannot get telid:%d", telephone_id);
  } else if (status != 0) {
    reply = format(reply_max, "ERROR %d %d errorstatus:%d\n", send_id, telephone_id, status);
    r->state = send_state::failed;
    r->part = 0;
  } else if (r->message.parts > 0 && r->part < r->message.parts) {
    if (start_part(*r)) return 1;
    // The module refused a later part: the message fails as a whole.
    reply =
        format(reply_max, "ERROR %d %d errorstatus:%d\n", send_id, telephone_id, status_bad_pdu);
    r->state = send_state::failed;
    r->part = 0;
  } else {
    r->part = 0;
    reply = format(reply_max, "OK %d %d \n", send_id, telephone_id);
    r->state = send_state::sent;
  }
  if (!reply.empty() && r) client_.send_to(r->server, reply);

  bool started = false;
  for (sms_send& other : records_) {
    if (other.state == send_state::queued && !started) {
      other.state = send_state::sending;
      if (start_part(other)) {
        started = true;
        continue;
      }
      other.state = send_state::failed;
      client_.send_to(other.server,
                      format(reply_max, "ERROR %d %d errorstatus:%d\n", other.id,
                             other.telephone[other.current].value_or(0), status_bad_pdu));
    } else if (other.state == send_state::sending) {
      DEBUG_LOG(framework::log_message, "the send(%d,%d) is not the finsihed send(%d,%d)", other.id,
                other.telephone[other.current].value_or(0), send_id, telephone_id);
      other.state = send_state::failed;
    }
  }
  sending_ = started;
  return started ? 1 : 0;
}

}  // namespace portd
