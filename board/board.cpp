// The board program.
#include "board/board.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "board/dsp.h"
#include "board/gsm_module.h"
#include "platform/device.h"
#include "platform/unique_fd.h"

namespace board {
namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// One loop drives everything: ppoll waits for a ready socket or the next 10 ms tick, the handlers
// of the ready descriptors run, and then the chip and the GSM module advance. A device client
// opens two connections that carry the same token, one for data records and one for requests; the
// hello on a connection tells its role, and tokens_ leads from a request to the open its data
// connection made. Control clients send text lines, which dispatch turns into calls on the chip or
// the module, and events from both are broadcast back to them. All state belongs to one thread, so
// nothing is locked, but a handler may remove what another is about to serve.
constexpr auto frame_period = std::chrono::milliseconds(10);
constexpr int max_catch_up = 20;          // periods run at once after a stall, then the clock skips
constexpr std::size_t max_record = 2048;  // a whole RTP packet of the longest packet period
// Bounds the text queued towards a control client, and also the unfinished input line that
// serve_client keeps for one.
constexpr std::size_t max_client_output = 256 * 1024;
constexpr int listen_backlog = 16;
constexpr std::string_view key_characters = "0123456789*#ABCD";

constexpr std::string_view help_text =
    "phone lift | phone hangup | phone flash\n"
    "phone keys KEYS | gsm keys KEYS\n"
    "phone say FILE | gsm say FILE\n"
    "phone record [FILE] | gsm record [FILE]\n"
    "gsm call NUMBER | gsm clip TEXT | gsm answer | gsm busy | gsm hangup\n"
    "gsm sms NUMBER TEXT | gsm pdu HEX | gsm network on|off | gsm hang | gsm split BYTES\n"
    "system reboot | system apply | system settime SECONDS | system exec PROGRAM ARGS | system "
    "watchdog\n"
    "help\n"
    "events: phone tone NAME, phone ring on|off, phone polarity normal|reversed, phone key K,\n"
    "        gpio PIN LEVEL, system WHAT, gsm at LINE, gsm dialled NUMBER,\n"
    "        gsm connected, gsm ended, gsm sent HEX\n";

// The handler does no more than set this flag, because little else may be done inside a signal
// handler. The loop in board_server::run reads it once per turn.
volatile std::sig_atomic_t stop_requested = 0;
extern "C" void on_stop(int) { stop_requested = 1; }

// The path must be shorter than sun_path, not equal to it: the structure starts zeroed, so the
// byte left over ends the string.
std::optional<sockaddr_un> address_of(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

platform::unique_fd listen_on(const std::string& path, int type) {
  const auto address = address_of(path);
  if (!address) {
    std::fprintf(stderr, "board: socket path too long: %s\n", path.c_str());
    return {};
  }
  struct stat st {};
  // A socket file left by an earlier run would make bind fail with EADDRINUSE. Anything else at
  // that path is kept, and bind then reports it. lstat is used so that a symbolic link is not
  // followed.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  platform::unique_fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
      ::listen(fd.get(), listen_backlog) != 0) {
    std::fprintf(stderr, "board: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
    return {};
  }
  return fd;
}

// Brings the folder to a state that programs can run in, and can be repeated on the same folder:
// the pipe, the host files and the prompts are made only where nothing has their name yet.
bool prepare_root(const fs::path& root) {
  std::error_code error;
  for (const char* dir : {"dev", "tmp", "etc", "usr/au"}) fs::create_directories(root / dir, error);
  if (error) {
    std::fprintf(stderr, "board: cannot prepare %s: %s\n", root.c_str(), error.message().c_str());
    return false;
  }
  const fs::path ipin = root / "etc/ipin";
  // symlink_status looks at the link itself, so even a link that leads nowhere counts as present
  // and is left alone.
  if (!fs::exists(fs::symlink_status(ipin)) && ::mkfifo(ipin.c_str(), 0600) != 0) {
    std::fprintf(stderr, "board: cannot make %s: %s\n", ipin.c_str(), std::strerror(errno));
    return false;
  }
  for (const char* file : {"etc/hosts", "etc/resolv.conf"}) {
    const fs::path target = root / file;
    if (fs::exists(fs::symlink_status(target))) continue;
    const fs::path host = fs::path("/") / file;
    if (fs::exists(host))
      fs::copy_file(host, target, error);
    else
      std::ofstream{target};  // the host has none: an empty one
  }
  // The prompts that the build made lie beside the program.
  const fs::path prompts = fs::read_symlink("/proc/self/exe", error).parent_path() / "../share/au";
  if (!error && fs::is_directory(prompts)) {
    for (const auto& entry : fs::recursive_directory_iterator(prompts, error)) {
      // The path relative to the prompt folder is kept below usr/au, so a file x/y.z there lands
      // in usr/au/x/y.z. A prompt that already exists in the root is not overwritten.
      const fs::path target = root / "usr/au" / fs::relative(entry.path(), prompts);
      if (entry.is_directory())
        fs::create_directories(target, error);
      else if (!fs::exists(target))
        fs::copy_file(entry.path(), target, error);
    }
  }
  return true;
}

struct listener {
  platform::unique_fd fd;
  device_kind kind;
  int line;
};

struct waiting_connection {  // accepted, its hello not read yet
  platform::unique_fd fd;
  device_kind kind;
  int line;
};

// A request names no device. The token is what ties this connection to the open that its data
// connection created.
struct request_connection {
  platform::unique_fd fd;
  std::uint64_t token;
};

// Kept under the id of the open, the reverse of tokens_, so that close_open can find the token and
// the request connections that go with it.
struct data_connection {
  std::uint64_t token;
};

// input holds bytes up to a newline not yet received, output the text that the socket has not
// taken yet.
struct control_client {
  platform::unique_fd fd;
  std::string input;
  std::string output;
};

// The whole text must be a number: "12" gives 12, while "12x", " 12", an empty text and a value
// too large for int give nullopt.
std::optional<int> to_int(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

class board_server {
 public:
  explicit board_server(const options& opts)
      : opts_(opts),
        chip_(
            opts.lines, [this](std::string_view event) { on_chip_event(event); }, opts.rtp_chip),
        gsm_([this](std::string_view event) { broadcast(event, -1); }, chip_) {}

  // Opens the listeners and starts the module; the first failure ends the start, and what was
  // opened by then is closed with the server object. With too few lines for gsm_audio_line the
  // module is not started.
  bool start() {
    const fs::path root = opts_.root;
    if (!prepare_root(root)) return false;
    for (int i = 0; i < opts_.lines; ++i) {
      if (!add_listener(root / ("dev/qvdsp" + std::to_string(i)), device_kind::voice, i) ||
          !add_listener(root / ("dev/qvdspctl" + std::to_string(i)), device_kind::control, i))
        return false;
    }
    if (!add_listener(root / "dev/gpio", device_kind::gpio, 0) ||
        !add_listener(root / "dev/watchdog", device_kind::watchdog, 0))
      return false;
    if (opts_.lines > gsm_audio_line && !gsm_.start(root)) return false;
    // Last of all: a client that finds board.sock finds everything else in place.
    control_ = listen_on(root / "board.sock", SOCK_STREAM);
    return control_.valid();
  }

  void run() {
    auto next_tick = clock_type::now() + frame_period;
    while (stop_requested == 0) {
      // Both lists are rebuilt on each turn because handlers add and remove connections, and
      // because the wish to write depends on what is queued now.
      std::vector<pollfd> fds;
      std::vector<std::function<void(short)>> handlers;
      watch(fds, handlers);
      // A tick that is already due gives a wait of zero, so the sockets are still looked at once
      // before the clock catches up.
      const auto wait = std::max(next_tick - clock_type::now(), clock_type::duration::zero());
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
      // ppoll wants whole seconds and the rest apart: a wait of 7.5 ms becomes 0 s and 7500000 ns.
      // A signal that lands just before the call delays the stop by no more than this wait.
      const timespec timeout{static_cast<time_t>(nanos / 1000000000),
                             static_cast<long>(nanos % 1000000000)};
      const int ready = ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
      // A negative result, such as an interruption by a signal, leaves revents without meaning, so
      // the handlers are passed over and the loop goes on to the clock.
      if (ready > 0) {
        for (std::size_t i = 0; i < fds.size(); ++i)
          if (fds[i].revents != 0) handlers[i](fds[i].revents);
      }
      int periods = 0;
      // next_tick moves by a fixed step rather than from the current time, so small delays do not
      // add up. After a stall of 35 ms the missed periods run back to back; after one of a second,
      // 20 periods run and the rest is dropped by setting next_tick ahead of now.
      while (clock_type::now() >= next_tick) {
        chip_.tick();
        gsm_.tick();
        next_tick += frame_period;
        if (++periods >= max_catch_up) next_tick = clock_type::now() + frame_period;
      }
      for (auto& [id, open] : chip_.opens()) chip_.flush(*open);
    }
  }

 private:
  bool add_listener(const fs::path& path, device_kind kind, int line) {
    platform::unique_fd fd = listen_on(path, SOCK_SEQPACKET);
    if (!fd) return false;
    listeners_.push_back({std::move(fd), kind, line});
    return true;
  }

  // Collects every descriptor to wait on, with what to do when it is ready. Handlers may
  // change the tables, so each one looks its object up again by key.
  void watch(std::vector<pollfd>& fds, std::vector<std::function<void(short)>>& handlers) {
    // Keeps the two lists in step: handlers[i] belongs to fds[i], and run relies on that index.
    const auto add = [&](int fd, short events, std::function<void(short)> handler) {
      fds.push_back({fd, events, 0});
      handlers.push_back(std::move(handler));
    };
    for (std::size_t i = 0; i < listeners_.size(); ++i)
      add(listeners_[i].fd.get(), POLLIN, [this, i](short) { accept_device(listeners_[i]); });
    add(control_.get(), POLLIN, [this](short) { accept_client(); });
    if (gsm_.fd() >= 0) {
      // POLLOUT is asked for only while something waits to be written. A socket with room is
      // always writable, so asking without need would make ppoll return at once and the loop spin.
      add(gsm_.fd(), gsm_.wants_write() ? POLLIN | POLLOUT : POLLIN, [this](short revents) {
        if ((revents & POLLOUT) != 0) gsm_.on_writable();
        if ((revents & POLLIN) != 0) gsm_.on_readable();
      });
    }
    for (auto& [fd, waiting] : waiting_)
      add(fd, POLLIN, [this, fd = fd](short) { read_hello(fd); });
    for (auto& [id, open] : chip_.opens()) {
      const short events = open->pending.empty() ? POLLIN : POLLIN | POLLOUT;
      add(open->data.get(), events, [this, id = id](short revents) { serve_data(id, revents); });
    }
    for (auto& [fd, connection] : requests_)
      add(fd, POLLIN, [this, fd = fd](short) { serve_request(fd); });
    for (auto& [fd, client] : clients_) {
      const short events = client.output.empty() ? POLLIN : POLLIN | POLLOUT;
      add(fd, events, [this, fd = fd](short revents) { serve_client(fd, revents); });
    }
  }

  // Accepts until the non-blocking listener has no more. The new connection has no role yet; it
  // waits in waiting_ with the kind and line of the socket it came through.
  void accept_device(const listener& from) {
    for (;;) {
      platform::unique_fd fd(
          ::accept4(from.fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) return;
      // The number is read before the move, since fd gives up its descriptor when it is moved into
      // the table.
      const int key = fd.get();
      waiting_.emplace(key, waiting_connection{std::move(fd), from.kind, from.line});
    }
  }

  // Gives a connection its role. While nothing has arrived it stays in waiting_; after that it
  // leaves the table whatever the outcome, and a hello of wrong size, magic or role closes it as
  // the local object goes out of scope.
  void read_hello(int fd) {
    auto it = waiting_.find(fd);
    if (it == waiting_.end()) return;
    platform::device_hello hello;
    const ssize_t got = ::recv(fd, &hello, sizeof(hello), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    waiting_connection connection = std::move(it->second);
    waiting_.erase(it);
    if (got != sizeof(hello) || hello.magic != platform::device_hello::magic_value) return;
    if (hello.role == platform::hello_role_data) {
      // The chip takes over the data descriptor and from here on knows it by id. Both maps are
      // filled together, and close_open empties them together.
      const int id = chip_.attach(connection.kind, connection.line, std::move(connection.fd));
      tokens_[hello.token] = id;
      data_[id] = {hello.token};
    } else if (hello.role == platform::hello_role_requests) {
      requests_.emplace(fd, request_connection{std::move(connection.fd), hello.token});
    }
  }

  // The request connections are dropped before the data_ entry, because the comparison reads the
  // token out of that entry. The chip's open goes last, and with it the data descriptor.
  void close_open(int id) {
    const auto data = data_.find(id);
    if (data != data_.end()) {
      tokens_.erase(data->second.token);
      std::erase_if(requests_,
                    [&](const auto& entry) { return entry.second.token == data->second.token; });
      data_.erase(data);
    }
    chip_.detach(id);
  }

  // Reads every record the client has written; false when the connection is gone.
  bool drain(int id) {
    device_open* open = chip_.find(id);
    if (open == nullptr) return false;
    std::uint8_t record[max_record];
    for (;;) {
      const ssize_t got = ::recv(open->data.get(), record, sizeof(record), MSG_DONTWAIT);
      // An empty socket or an interrupted call means that the client is still there; other errors
      // count as a lost connection, as does a receive of zero bytes.
      if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (got == 0) return false;
      chip_.on_record(id, std::span(record, static_cast<std::size_t>(got)));
    }
  }

  // A hang-up is handled like input: drain first takes the records still queued in the socket and
  // reports the end only when it reaches it, so the last writes of a client count.
  void serve_data(int id, short revents) {
    device_open* open = chip_.find(id);
    if (open == nullptr) return;
    if ((revents & POLLOUT) != 0) chip_.flush(*open);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !drain(id)) close_open(id);
  }

  // Answers one request per call; if more are queued, ppoll reports the socket again on the next
  // turn. A message shorter than the header, which includes the empty read at the end of the
  // connection, closes it.
  void serve_request(int fd) {
    auto it = requests_.find(fd);
    if (it == requests_.end()) return;
    struct {
      platform::request_header header;
      std::uint8_t argument[max_record];
    } request{};
    const ssize_t got = ::recv(fd, &request, sizeof(request), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got < static_cast<ssize_t>(sizeof(request.header))) {
      requests_.erase(it);
      return;
    }
    const std::size_t carried = static_cast<std::size_t>(got) - sizeof(request.header);
    const std::uint64_t token = it->second.token;
    auto id = tokens_.find(token);
    if (id == tokens_.end()) {
      // The data connection's hello may still be unread.
      std::vector<int> waiting;
      // The keys are copied first because read_hello erases from waiting_, which would break a
      // loop running over the map itself.
      for (const auto& [key, connection] : waiting_) waiting.push_back(key);
      for (int key : waiting) read_hello(key);
      id = tokens_.find(token);
    }
    request_result result{-EBADF, {}};
    // Data and requests travel on separate sockets, so their order is restored here: what the
    // client wrote before the request is processed first. If the data connection is gone or
    // unknown, the answer stays -EBADF.
    if (id != tokens_.end() && drain(id->second)) {
      // The size in the header is a claim by the client, so it is limited to what arrived: a
      // header that says 8 with 4 bytes behind it yields 4.
      const std::size_t size = std::min<std::size_t>(request.header.size, carried);
      result = chip_.on_request(id->second, request.header.code,
                                (request.header.flags & platform::request_null_argument) != 0,
                                std::span(request.argument, size));
    }
    struct {
      platform::reply_header header;
      std::uint8_t argument[max_record];
    } reply{};
    reply.header.result = result.result;
    reply.header.size =
        static_cast<std::uint32_t>(std::min(result.out.size(), sizeof(reply.argument)));
    std::copy_n(result.out.begin(), reply.header.size, reply.argument);
    ::send(fd, &reply, sizeof(reply.header) + reply.header.size, MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  void accept_client() {
    for (;;) {
      platform::unique_fd fd(
          ::accept4(control_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) return;
      const int key = fd.get();
      clients_.emplace(key, control_client{std::move(fd), {}, {}});
    }
  }

  void queue_text(control_client& client, std::string_view text) {
    // A client that does not read loses text rather than stopping the board.
    if (client.output.size() + text.size() > max_client_output) return;
    client.output.append(text);
  }

  // except is the descriptor of a client to pass over, or -1 for none. A failed flush is ignored
  // here because erasing would disturb the loop; serve_client removes the client when its own
  // socket reports the failure.
  void broadcast(std::string_view event, int except) {
    for (auto& [fd, client] : clients_) {
      if (fd == except) continue;
      queue_text(client, event);
      queue_text(client, "\n");
      flush_client(client);
    }
  }

  // Returns false only for a real failure. A full socket returns true with the rest still in
  // output, and watch then asks for POLLOUT. A partial send removes just the bytes that were
  // taken.
  bool flush_client(control_client& client) {
    while (!client.output.empty()) {
      const ssize_t sent = ::send(client.fd.get(), client.output.data(), client.output.size(),
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      client.output.erase(0, static_cast<std::size_t>(sent));
    }
    return true;
  }

  void serve_client(int fd, short revents) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    control_client& client = it->second;
    bool alive = true;
    if ((revents & POLLOUT) != 0) alive = flush_client(client);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[1024];
      const ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) alive = false;
      if (got > 0) client.input.append(buffer, static_cast<std::size_t>(got));
      std::size_t end;
      // One read may hold several lines or part of one. Complete lines are answered in order, and
      // the remainder stays in input for the next read.
      while (alive && (end = client.input.find('\n')) != std::string::npos) {
        std::string line = client.input.substr(0, end);
        client.input.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const answer reply = dispatch(chip_, line, &gsm_);
        queue_text(client, reply.text);
        queue_text(client, "\n");
        if (reply.broadcast_system) broadcast(line, fd);
        alive = flush_client(client);
      }
      if (client.input.size() > max_client_output) alive = false;
    }
    // The erase closes the socket and ends the life of the object that client refers to, so it has
    // to be the last step.
    if (!alive) clients_.erase(fd);
  }

  // The module follows its power-key and reset pins.
  void on_chip_event(std::string_view event) {
    broadcast(event, -1);
    constexpr std::string_view gpio_word = "gpio ";
    if (!event.starts_with(gpio_word)) return;
    const std::string_view rest = event.substr(gpio_word.size());
    const auto blank = rest.find(' ');
    // From "gpio 12 1" this takes pin 12 and level 1. An event without a second number, or with
    // something that is not a number, does not reach the module.
    const auto pin = to_int(rest.substr(0, blank));
    const auto level =
        blank == std::string_view::npos ? std::nullopt : to_int(rest.substr(blank + 1));
    if (pin && level) gsm_.on_gpio(*pin, *level);
  }

  options opts_;
  // The order of these two matters: members are built in the order of declaration, and gsm_ is
  // constructed with chip_.
  dsp chip_;
  gsm_module gsm_;
  std::vector<listener> listeners_;
  platform::unique_fd control_;
  std::map<int, waiting_connection> waiting_;
  std::map<int, request_connection> requests_;
  std::map<std::uint64_t, int> tokens_;
  std::map<int, data_connection> data_;
  std::map<int, control_client> clients_;
};

}  // namespace

std::optional<options> parse_options(int argc, char** argv, const char* root) {
  options opts;
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "board: GATEWAY_ROOT must name the folder to serve\n");
    return std::nullopt;
  }
  opts.root = root;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::optional<std::string_view> value;
    if (arg == "--rtp-chip") {
      opts.rtp_chip = true;
      continue;
    }
    // The separate form needs a value behind it, so "--lines" as the last argument ends in the
    // usage message. If the option is repeated, the last value stands.
    if (arg == "--lines" && i + 1 < argc) {
      value = argv[++i];
    } else if (arg.starts_with("--lines=")) {
      value = arg.substr(std::string_view("--lines=").size());
    } else {
      std::fprintf(stderr, "usage: GATEWAY_ROOT=DIR board [--lines N] [--rtp-chip]\n");
      return std::nullopt;
    }
    const auto lines = to_int(*value);
    if (!lines || *lines < 1 || *lines > max_lines) {
      std::fprintf(stderr, "board: --lines takes 1 to %d\n", max_lines);
      return std::nullopt;
    }
    opts.lines = *lines;
  }
  return opts;
}

// Splits the line at its first blank into a word and the rest, and the rest again into verb and
// argument; the argument keeps its further blanks, so a file name may contain them. Nothing is
// sent from here: the caller delivers the answer.
answer dispatch(dsp& chip, std::string_view line, gsm_module* gsm) {
  const auto space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  if (line == "help") return {std::string(help_text) + "ok"};
  if (word == "system") {
    const std::string_view what = rest.substr(0, rest.find(' '));
    // For settime the text behind the word must be a number. The added comparison skips the blank
    // only if there is one: "settime 12" yields "12", and a bare "settime" yields an empty text,
    // which to_int refuses.
    if (what == "reboot" || what == "apply" || what == "watchdog" || what == "exec" ||
        (what == "settime" && to_int(rest.substr(what.size() + (rest.size() > what.size()))))) {
      return {"ok", true};
    }
    return {"error unknown system report"};
  }
  int index = -1;
  if (word == "phone") index = 0;
  if (word == "gsm") index = 1;
  // A board run with one line has no second party, so "gsm" commands are unknown to it.
  if (index < 0 || index >= chip.line_count()) return {"error unknown command"};
  const auto verb_end = rest.find(' ');
  const std::string_view verb = rest.substr(0, verb_end);
  const std::string_view argument =
      verb_end == std::string_view::npos ? "" : rest.substr(verb_end + 1);
  if (index == gsm_audio_line && gsm != nullptr) {
    // Three outcomes: no value means that the verb is not the module's and is tried below, an
    // empty text means success, and any other text is the reason for the failure.
    if (const auto failure = gsm->command(verb, argument)) {
      if (!failure->empty()) return {"error " + *failure};
      return {"ok"};
    }
  }
  if (index == 0 && verb == "lift" && argument.empty()) {
    chip.set_hook(0, true);
  } else if (index == 0 && verb == "hangup" && argument.empty()) {
    chip.set_hook(0, false);
  } else if (index == 0 && verb == "flash" && argument.empty()) {
    chip.flash(0);
  } else if (verb == "keys") {
    if (argument.empty() || argument.find_first_not_of(key_characters) != std::string_view::npos)
      return {"error keys are 0-9 * # A-D"};
    chip.party_keys(index, argument);
  } else if (verb == "say") {
    if (argument.empty()) return {"error say needs a file"};
    if (auto failure = chip.say(index, std::string(argument)); !failure.empty())
      return {"error " + failure};
  } else if (verb == "record") {
    if (auto failure = chip.record(index, std::string(argument)); !failure.empty())
      return {"error " + failure};
  } else {
    return {"error unknown command"};
  }
  return {"ok"};
}

int run(const options& opts) {
  // The handlers are in place before the server starts, so a signal during the start is remembered
  // and ends the loop before its first turn.
  struct sigaction stop {};
  stop.sa_handler = on_stop;
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  board_server server(opts);
  if (!server.start()) return 1;
  server.run();
  return 0;
}

}  // namespace board
