// The messages that the gateways of a group exchange over UDP: one short text message per
// datagram, a type line ending in "ui/1.0", "name: value" attribute lines, a blank line and an
// optional body. The writer, the reader and the receive step that the group sockets share.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portd {

inline constexpr std::size_t uimsg_datagram_max = 512;
inline constexpr std::size_t uimsg_line_max = 511;
inline constexpr std::size_t uimsg_type_max = 31;
inline constexpr std::size_t uimsg_name_max = 31;
inline constexpr std::size_t uimsg_value_max = 127;
inline constexpr std::size_t uimsg_attrs = 16;
inline constexpr int uimsg_receive_tries = 6;

struct uimsg_attr {
  std::string name;
  std::string value;
};

struct uimsg {
  std::string type;
  std::array<uimsg_attr, uimsg_attrs> attrs;  // names empty where not filled
  int content_length = 0;
  std::optional<std::string> body;
};

// The reading side of a group socket: the datagram being read.
struct uimsg_conn {
  int fd = -1;
  std::array<std::uint8_t, uimsg_datagram_max> buffer{};
  std::size_t pos = 0;
  std::size_t left = 0;
};

// "TYPE TYPE ui/1.0\n", then the text as it stands, then "\n\n".
std::string pack_event(std::string_view type, std::string_view text);
std::string add_type_line(std::string_view first, std::string_view second);
std::string add_endofmsg();
std::string add_content_len(int length);

// Parses the message in the connection's datagram: 1 when one was read, 0 when its first line
// is empty, -1 when nothing could be read, an attribute line is invalid or the body does not fit
// the datagram. A message never reaches beyond its own datagram.
int receive_and_parse_uimsg(uimsg_conn& conn, uimsg& message);
int conn_readchar(uimsg_conn& conn);
std::optional<std::string> conn_readline(uimsg_conn& conn, std::size_t size);
std::size_t conn_read(uimsg_conn& conn, std::string& out, std::size_t n);
int parse_attr(std::string_view line, uimsg_attr& slot);

// The receive step of a group socket: one datagram into the connection, and its source. false
// when nothing was received (logged) or the datagram is empty.
bool uimsg_receive(uimsg_conn& conn, int fd, sockaddr_in& from);

// The last attribute whose name begins with prefix (without regard to case), or nullptr.
const std::string* uimsg_find(const uimsg& message, std::string_view prefix);
// Whether the type begins with the word, without regard to case.
bool uimsg_is(const uimsg& message, std::string_view type);

}  // namespace portd
