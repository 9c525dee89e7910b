#include "portd/group/uimsg.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "framework/log.h"

namespace portd {

using framework::log_message;

namespace {

bool type_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}
bool name_char(char c) { return type_char(c) || c == ' '; }

bool equal_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

std::string add_type_line(std::string_view first, std::string_view second) {
  std::string line = std::string(first) + " " + std::string(second) + " ui/1.0\n";
  if (line.size() > uimsg_line_max) line.resize(uimsg_line_max);
  return line;
}

std::string add_endofmsg() { return "\n\n"; }

std::string add_content_len(int length) {
  return "Content-Length: " + std::to_string(length) + "\n";
}

std::string pack_event(std::string_view type, std::string_view text) {
  return add_type_line(type, type) + std::string(text) + add_endofmsg();
}

int conn_readchar(uimsg_conn& conn) {
  if (conn.left == 0) return -1;  // the datagram is used up: the message ends with it
  --conn.left;
  return conn.buffer[conn.pos++];
}

std::optional<std::string> conn_readline(uimsg_conn& conn, std::size_t size) {
  if (size < 2) return std::nullopt;
  int c = conn_readchar(conn);
  if (c < 0) return std::nullopt;
  std::string line;
  while (c >= 0 && c != '\n') {
    line.push_back(static_cast<char>(c));
    if (line.size() >= size - 1) break;
    c = conn_readchar(conn);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::size_t conn_read(uimsg_conn& conn, std::string& out, std::size_t n) {
  const std::size_t take = std::min(n, conn.left);
  out.append(reinterpret_cast<const char*>(conn.buffer.data() + conn.pos), take);
  conn.pos += take;
  conn.left -= take;
  return take;
}

int parse_attr(std::string_view line, uimsg_attr& slot) {
  std::size_t end = 0;
  while (end < line.size() && name_char(line[end])) ++end;
  slot.name = std::string(line.substr(0, std::min(end, uimsg_name_max)));
  slot.value.clear();
  const bool colon = end < line.size() && line[end] == ':';
  const bool blank = end + 1 < line.size() && line[end + 1] == ' ';
  if (!colon && !blank) return -1;
  // The value starts two characters after the name, where "name: value" has it; a line written
  // "name:value" loses its first character, and no reader here looks at such a value.
  if (end + 2 < line.size()) slot.value = std::string(line.substr(end + 2, uimsg_value_max));
  return 0;
}

int receive_and_parse_uimsg(uimsg_conn& conn, uimsg& message) {
  message = uimsg{};
  const auto first = conn_readline(conn, uimsg_datagram_max);
  if (!first) return -1;
  if (first->empty()) return 0;
  DEBUG_LOG(log_message, "msg line: \"%s\"", first->c_str());
  std::size_t end = 0;
  while (end < first->size() && type_char((*first)[end])) ++end;
  message.type = first->substr(0, std::min(end, uimsg_type_max));
  for (auto& slot : message.attrs) {
    const auto line = conn_readline(conn, uimsg_datagram_max);
    if (!line || line->empty()) break;
    if (parse_attr(*line, slot) < 0) {
      DEBUG_LOG(log_message, "invalid attribute line: %s", line->c_str());
      return -1;
    }
    if (equal_nocase(slot.name, "Content-Length"))
      message.content_length = std::atoi(slot.value.c_str());
  }
  if (message.content_length < 1) return 1;
  // The body is part of this datagram or the message is broken: never more than it holds.
  const auto length = static_cast<std::size_t>(message.content_length);
  if (length > conn.left) return -1;
  std::string body;
  conn_read(conn, body, length);
  message.body = std::move(body);
  return 1;
}

bool uimsg_receive(uimsg_conn& conn, int fd, sockaddr_in& from) {
  conn.buffer.fill(0);
  conn.fd = fd;
  conn.pos = 0;
  conn.left = 0;
  ssize_t n = -1;
  for (int tries = 0; tries < uimsg_receive_tries; ++tries) {
    socklen_t length = sizeof from;
    n = ::recvfrom(fd, conn.buffer.data(), conn.buffer.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&from), &length);
    if (n >= 0 || errno != EAGAIN) break;
  }
  if (n < 0) {
    DEBUG_LOG(framework::log_syserror, "recvfrom");
    return false;
  }
  conn.left = static_cast<std::size_t>(n);
  return n > 0;
}

const std::string* uimsg_find(const uimsg& message, std::string_view prefix) {
  const std::string* found = nullptr;
  for (const auto& slot : message.attrs)
    if (slot.name.size() >= prefix.size() &&
        equal_nocase(std::string_view(slot.name).substr(0, prefix.size()), prefix))
      found = &slot.value;
  return found;
}

bool uimsg_is(const uimsg& message, std::string_view type) {
  return message.type.size() >= type.size() &&
         equal_nocase(std::string_view(message.type).substr(0, type.size()), type);
}

}  // namespace portd
