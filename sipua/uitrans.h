// The port text link: one builder of every text sent to the port, which strips control
// characters from whatever came from the network, and the reader of the port's texts.
#pragma once

#include <string>
#include <string_view>

#include "sipua/runtime/ksock.h"

namespace sipua {

class line;

// Makes one field from the network safe in a port text: control characters go (a MESSAGE body
// keeps its line feeds); a number in "ci(...)" also loses "," and ")".
enum class ui_field { plain, message_body, cid_number };
std::string ui_clean(std::string_view field, ui_field kind = ui_field::plain);

// Builds "prefix" + cleaned fields; the single door to line::ui_cmd.
class ui_text {
 public:
  explicit ui_text(std::string_view prefix) : text_(prefix) {}
  ui_text& literal(std::string_view s) {
    text_ += s;
    return *this;
  }
  ui_text& field(std::string_view s, ui_field kind = ui_field::plain) {
    text_ += ui_clean(s, kind);
    return *this;
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

int ui_trans_send(ksock& entry);
int ui_trans_recv(ksock& entry);
int ui_trans_error(ksock& entry);
// Acts on one text from the port (newline already turned into a blank, except "MSG").
int ui_process_text(line& l, std::string_view text);
void process_dispatch(line& l, std::string_view text);

}  // namespace sipua
