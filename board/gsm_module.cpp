// The simulated GSM module.
#include "board/gsm_module.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "board/dsp.h"

namespace board {
namespace {

constexpr std::uint64_t ring_period = 300;    // frame periods: 3 s
constexpr std::uint64_t key_press_min = 100;  // 1 s held restarts the module
constexpr char ctrl_z = 0x1a;
constexpr char escape = 0x1b;
constexpr std::size_t max_input = 4096;
constexpr std::string_view model = "MTK2";
constexpr std::string_view ussd_answer = "Your balance is 10.00";

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::optional<int> to_int(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The comma-separated fields of a command's arguments, quotes kept out.
std::vector<std::string> fields(std::string_view text) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

constexpr std::string_view hex_digits = "0123456789ABCDEF";

void put_hex(std::string& out, std::uint8_t byte) {
  out += hex_digits[byte >> 4];
  out += hex_digits[byte & 0x0f];
}

bool gsm7_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view(" !\"#%&'()*+,-./:;<=>?\n\r").find(c) != std::string_view::npos;
}

// UTF-8 to UTF-16 code units; a malformed byte becomes U+FFFD.
std::vector<std::uint16_t> utf16_of(std::string_view text) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    std::uint32_t code = 0xfffd;
    std::size_t length = 1;
    if (byte < 0x80) {
      code = byte;
    } else if ((byte & 0xe0) == 0xc0 && i + 1 < text.size()) {
      code = (byte & 0x1fu) << 6 | (static_cast<std::uint8_t>(text[i + 1]) & 0x3fu);
      length = 2;
    } else if ((byte & 0xf0) == 0xe0 && i + 2 < text.size()) {
      code = (byte & 0x0fu) << 12 | (static_cast<std::uint8_t>(text[i + 1]) & 0x3fu) << 6 |
             (static_cast<std::uint8_t>(text[i + 2]) & 0x3fu);
      length = 3;
    }
    out.push_back(static_cast<std::uint16_t>(code));
    i += length;
  }
  return out;
}

}  // namespace

std::string deliver_pdu(std::string_view number, std::string_view text) {
  std::string pdu = "00";  // no service-centre address
  put_hex(pdu, 0x04);      // SMS-DELIVER, no more messages
  const bool international = number.starts_with('+');
  const std::string_view digits = international ? number.substr(1) : number;
  put_hex(pdu, static_cast<std::uint8_t>(digits.size()));
  put_hex(pdu, international ? 0x91 : 0x81);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const std::uint8_t low = static_cast<std::uint8_t>(digits[i] - '0');
    const std::uint8_t high =
        i + 1 < digits.size() ? static_cast<std::uint8_t>(digits[i + 1] - '0') : 0x0f;
    put_hex(pdu, static_cast<std::uint8_t>(high << 4 | low));
  }
  put_hex(pdu, 0x00);  // protocol identifier
  bool gsm7 = true;
  for (const char c : text) gsm7 = gsm7 && gsm7_character(c);
  put_hex(pdu, gsm7 ? 0x00 : 0x08);
  pdu += "62211290000000";  // the time stamp: 2026-12-29 00:00:00, zone 0
  if (gsm7) {
    put_hex(pdu, static_cast<std::uint8_t>(text.size()));
    std::uint32_t bits = 0;
    int held = 0;
    for (const char c : text) {
      bits |= static_cast<std::uint32_t>(c & 0x7f) << held;
      held += 7;
      while (held >= 8) {
        put_hex(pdu, static_cast<std::uint8_t>(bits & 0xff));
        bits >>= 8;
        held -= 8;
      }
    }
    if (held > 0) put_hex(pdu, static_cast<std::uint8_t>(bits & 0xff));
  } else {
    const auto units = utf16_of(text);
    put_hex(pdu, static_cast<std::uint8_t>(units.size() * 2));
    for (const std::uint16_t unit : units) {
      put_hex(pdu, static_cast<std::uint8_t>(unit >> 8));
      put_hex(pdu, static_cast<std::uint8_t>(unit & 0xff));
    }
  }
  return pdu;
}

gsm_module::gsm_module(event_sink events, dsp& chip) : events_(std::move(events)), chip_(chip) {}
gsm_module::~gsm_module() = default;

bool gsm_module::start(const std::filesystem::path& root) {
  master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
    std::fprintf(stderr, "board: no pseudo-terminal: %s\n", std::strerror(errno));
    return false;
  }
  char name[128];
  if (::ptsname_r(master_.get(), name, sizeof name) != 0) return false;
  slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  termios raw{};
  if (!slave_ || ::tcgetattr(slave_.get(), &raw) != 0) return false;
  // The line discipline must neither echo nor cook: the module's echo is its own.
  ::cfmakeraw(&raw);
  ::tcsetattr(slave_.get(), TCSANOW, &raw);
  const std::filesystem::path link = root / "dev/ttyS0";
  std::error_code error;
  std::filesystem::remove(link, error);
  std::filesystem::create_symlink(name, link, error);
  if (error) {
    std::fprintf(stderr, "board: cannot link %s: %s\n", link.c_str(), error.message().c_str());
    return false;
  }
  chip_.set_party_connected(gsm_audio_line, false);
  return true;
}

void gsm_module::send(std::string_view bytes) {
  if (!powered_ || hung_) return;
  output_.append(bytes);
  if (split_ == 0) on_writable();
}

void gsm_module::on_writable() {
  while (!output_.empty()) {
    const std::size_t size = split_ == 0 ? output_.size() : std::min(split_, output_.size());
    const ssize_t sent = ::write(master_.get(), output_.data(), size);
    if (sent <= 0) return;
    output_.erase(0, static_cast<std::size_t>(sent));
    if (split_ != 0) return;  // the next bytes in the next period
  }
}

void gsm_module::set_call(call state) {
  call_ = state;
  chip_.set_party_connected(gsm_audio_line, state == call::connected);
}

void gsm_module::end_call(std::string_view report) {
  if (call_ == call::none) return;
  set_call(call::none);
  caller_.clear();
  if (!report.empty()) reply(report);
  events_("gsm ended");
}

void gsm_module::boot() {
  powered_ = true;
  hung_ = false;
  input_.clear();
  output_.clear();
  reading_pdu_ = false;
}

void gsm_module::power_off() {
  if (call_ != call::none) end_call({});
  powered_ = false;
  output_.clear();
}

void gsm_module::on_gpio(int pin, int level) {
  if (pin == gsm_reset_pin) {
    if (level == 0)
      power_off();
    else if (!powered_)
      boot();
  } else if (pin == gsm_power_key_pin) {
    if (level == 1) {
      key_pressed_at_ = ticks_;
    } else if (key_pressed_at_) {
      // A press long enough restarts the module, as a power cycle does.
      if (ticks_ - *key_pressed_at_ >= key_press_min) {
        power_off();
        boot();
      }
      key_pressed_at_.reset();
    }
  }
}

void gsm_module::tick() {
  ++ticks_;
  if (split_ != 0 && !output_.empty()) on_writable();
  if (call_ == call::ringing && ticks_ >= next_ring_) {
    next_ring_ = ticks_ + ring_period;
    reply("RING");
    reply("+CLIP: \"" + caller_ + "\"," + (caller_.starts_with('+') ? "145" : "129"));
  }
}

void gsm_module::on_readable() {
  char buffer[1024];
  const ssize_t got = ::read(master_.get(), buffer, sizeof buffer);
  if (got <= 0) return;
  if (!powered_ || hung_) return;  // a dead module hears nothing
  const std::string_view bytes(buffer, static_cast<std::size_t>(got));
  send(bytes);  // echo
  for (const char c : bytes) {
    if (reading_pdu_) {
      if (c == ctrl_z) {
        finish_sms();
      } else if (c == escape) {
        reading_pdu_ = false;
        pdu_.clear();
        reply("OK");
      } else if (pdu_.size() < max_input) {
        pdu_ += c;
      }
      continue;
    }
    if (c == '\r') {
      std::string line = std::move(input_);
      input_.clear();
      if (!line.empty()) handle_line(line);
    } else if (c != '\n' && input_.size() < max_input) {
      input_ += c;
    }
  }
}

void gsm_module::finish_sms() {
  reading_pdu_ = false;
  std::string pdu = std::move(pdu_);
  pdu_.clear();
  if (pdu.empty() || pdu.find_first_not_of(hex_digits) != std::string::npos) {
    reply("+CMS ERROR: 304");
    return;
  }
  events_("gsm sent " + pdu);
  reply("+CMGS: " + std::to_string(++sms_reference_ % 256));
  reply("OK");
}

void gsm_module::handle_line(std::string_view line) {
  events_("gsm at " + std::string(line));
  const std::string command = upper(line);
  if (command.starts_with("AT+CMGS=")) {
    reading_pdu_ = true;
    pdu_.clear();
    send("\r\n> ");
    return;
  }
  const std::string answers = answer(line);
  if (answers.empty()) {
    reply("ERROR");
    return;
  }
  send(answers);
}

std::string gsm_module::answer(std::string_view line) {
  const std::string command = upper(line);
  std::string out;
  const auto say = [&](std::string_view text) { out += "\r\n" + std::string(text) + "\r\n"; };
  const auto ok = [&] {
    say("OK");
    return out;
  };
  const auto args = [&](std::string_view prefix) {
    return fields(std::string_view(line).substr(prefix.size()));
  };
  if (command == "AT" || command.starts_with("AT+IPR=") || command.starts_with("AT+CMEE=") ||
      command.starts_with("AT+CNMI=") || command.starts_with("AT+CMGF=") ||
      command.starts_with("AT+CLIP=") || command.starts_with("AT+ESLT=") ||
      command.starts_with("AT+EADP=") || command == "ATE1")
    return ok();
  if (command == "AT+CGMM") {
    say("+CGMM: " + std::string(model));
    return ok();
  }
  if (command == "AT+CREG?") {
    say(network_ ? "+CREG: 0,1" : "+CREG: 0,0");
    return ok();
  }
  if (command == "AT+CSQ") {
    say(network_ ? "+CSQ: 20,99" : "+CSQ: 99,99");
    return ok();
  }
  if (command == "AT+CPAS") {
    const int activity = call_ == call::connected ? 4 : call_ == call::none ? 0 : 3;
    say("+CPAS: " + std::to_string(activity));
    return ok();
  }
  if (command == "AT+CLIR?") {
    say("+CLIR: " + std::to_string(clir_) + ",4");
    return ok();
  }
  if (command.starts_with("AT+CLIR=")) {
    const auto value = to_int(std::string_view(command).substr(8));
    if (!value || *value < 0 || *value > 2) return {};
    clir_ = *value;
    return ok();
  }
  if (command == "AT+ESIMS?") {
    say("+ESIMS: 1");
    return ok();
  }
  if (command == "AT+EGMR=0,7") {
    say("+EGMR: \"" + imei_ + "\"");
    return ok();
  }
  if (command.starts_with("AT+EGMR=1,7,")) {
    const auto f = args("AT+EGMR=");
    if (f.size() != 3 || f[2].size() != 15) return {};
    imei_ = f[2];
    return ok();
  }
  if (command.starts_with("AT+CCWA=")) {
    const auto f = args("AT+CCWA=");
    const auto mode = f.size() >= 2 ? to_int(f[1]) : std::nullopt;
    if (!mode || *mode < 0 || *mode > 2) return {};
    if (*mode == 2)
      say("+CCWA: " + std::to_string(call_waiting_) + ",1");
    else
      call_waiting_ = *mode;
    return ok();
  }
  if (command.starts_with("AT+CCFC=")) {
    const auto f = args("AT+CCFC=");
    const auto reason = to_int(f[0]);
    const auto mode = f.size() >= 2 ? to_int(f[1]) : std::nullopt;
    if (!reason || !mode || *reason < 0 || *reason > 5) return {};
    if (*mode == 2) {
      const auto found = forwarding_.find(*reason);
      if (found == forwarding_.end())
        say("+CCFC: 0,7");
      else
        say("+CCFC: 1,7,\"" + found->second + "\"," +
            (found->second.starts_with('+') ? "145" : "129") + ",,,20");
    } else if (*mode == 3 && f.size() >= 3 && !f[2].empty()) {
      forwarding_[*reason] = f[2];
    } else if (*mode == 4 || *mode == 0) {
      forwarding_.erase(*reason);
    } else if (*mode != 1) {
      return {};
    }
    return ok();
  }
  if (command.starts_with("AT+CUSD=") || command.starts_with("AT+USSD=")) {
    if (command == "AT+CUSD=2") return ok();
    if (!network_) return {};
    say("+CUSD: 0,\"" + std::string(ussd_answer) + "\",15");
    return ok();
  }
  if (command.starts_with("ATD") && command.ends_with(";")) {
    const std::string number = std::string(line.substr(3, line.size() - 4));
    if (call_ != call::none || !network_ || number.empty()) {
      say("NO CARRIER");
      return out;
    }
    set_call(call::dialling);
    events_("gsm dialled " + number);
    return ok();
  }
  if (command == "ATA") {
    if (call_ == call::connected) return ok();
    if (call_ != call::ringing) {
      say("NO CARRIER");
      return out;
    }
    set_call(call::connected);
    events_("gsm connected");
    return ok();
  }
  if (command == "ATH") {
    end_call({});
    return ok();
  }
  if (command.starts_with("AT+VTS=") && command.size() == 8) return ok();
  return {};
}

std::string gsm_module::ring_from(std::string_view caller) {
  if (call_ != call::none) return "a call is up";
  if (!network_) return "no coverage";
  caller_ = std::string(caller);
  set_call(call::ringing);
  next_ring_ = ticks_;
  return "";
}

std::optional<std::string> gsm_module::command(std::string_view verb, std::string_view argument) {
  if (verb == "call") {
    if (argument.empty() || argument.find_first_not_of("+0123456789") != std::string_view::npos)
      return "call needs a number";
    return ring_from(argument);
  }
  // A network, or a module, that puts any text where the caller's number belongs.
  if (verb == "clip") {
    if (argument.empty()) return "clip needs a text";
    return ring_from(argument);
  }
  if (verb == "answer") {
    if (call_ != call::dialling) return "no call is dialled";
    set_call(call::connected);
    events_("gsm connected");
    return "";
  }
  if (verb == "busy" || verb == "hangup") {
    if (call_ == call::none) return "no call";
    end_call(verb == "busy" && call_ == call::dialling ? "BUSY" : "NO CARRIER");
    return "";
  }
  if (verb == "sms") {
    const auto blank = argument.find(' ');
    const std::string_view number = argument.substr(0, blank);
    if (number.empty() || blank == std::string_view::npos ||
        number.find_first_not_of("+0123456789") != std::string_view::npos)
      return "sms needs a number and a text";
    const std::string pdu = deliver_pdu(number, argument.substr(blank + 1));
    reply("+CMT: ," + std::to_string(pdu.size() / 2 - 1));
    send(pdu + "\r\n");
    return "";
  }
  if (verb == "pdu") {
    if (argument.empty() || argument.size() % 2 != 0 ||
        upper(argument).find_first_not_of(hex_digits) != std::string::npos)
      return "pdu needs hexadecimal bytes";
    reply("+CMT: ," + std::to_string(argument.size() / 2 - 1));
    send(std::string(argument) + "\r\n");
    return "";
  }
  if (verb == "network") {
    if (argument != "on" && argument != "off") return "network on or off";
    network_ = argument == "on";
    if (!network_) end_call("NO CARRIER");
    return "";
  }
  if (verb == "hang" && argument.empty()) {
    hung_ = true;
    output_.clear();
    return "";
  }
  if (verb == "split") {
    const auto size = to_int(argument);
    if (!size || *size < 0 || *size > 64) return "split takes 0 to 64 bytes";
    split_ = static_cast<std::size_t>(*size);
    return "";
  }
  return std::nullopt;
}

}  // namespace board
