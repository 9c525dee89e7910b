#include "common/btrace.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace common {
namespace {

constexpr std::size_t word_size = sizeof(std::uintptr_t);
// A caller's frame lies above its callee's, and no single frame is this large.
constexpr std::uintptr_t max_frame_jump = 0x100000;

std::uintptr_t record_of(std::uintptr_t frame_pointer) {
  return frame_pointer + static_cast<std::uintptr_t>(native_frame.record_offset * word_size);
}

// Reads frame records by passing them through a pipe: the kernel answers EFAULT for an address
// that is not readable, where a plain load would fault again inside the crash handler. Without a
// pipe (descriptors exhausted) the records are read directly and only the stop rules guard them.
class frame_memory {
 public:
  frame_memory() : have_pipe_(::pipe2(fds_.data(), O_CLOEXEC | O_NONBLOCK) == 0) {}
  ~frame_memory() {
    if (!have_pipe_) return;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  frame_memory(const frame_memory&) = delete;
  frame_memory& operator=(const frame_memory&) = delete;

  bool read(std::uintptr_t address, std::span<std::uintptr_t> words) {
    const auto size = static_cast<long>(words.size_bytes());
    if (!have_pipe_) {
      std::memcpy(words.data(), reinterpret_cast<const void*>(address), words.size_bytes());
      return true;
    }
    // Raw calls: the record is not ours to vouch for, so no library wrapper should inspect it.
    const long sent = ::syscall(SYS_write, fds_[1], address, size);
    if (sent <= 0) return false;
    const long got = ::syscall(SYS_read, fds_[0], words.data(), sent);  // drains the pipe
    return sent == size && got == sent;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
  bool have_pipe_;
};

// The table that btrace_init loads; constant-initialised, so usable from any constructor.
std::vector<btrace_symbol> symbols;

int fail(const char* message) {
  std::fputs(message, stderr);
  return -1;
}

// The program's file, mapped read-only while its symbols are read.
class file_mapping {
 public:
  file_mapping(int fd, std::size_t size) {
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (address != MAP_FAILED) bytes_ = {static_cast<const std::uint8_t*>(address), size};
  }
  ~file_mapping() { unmap(); }
  file_mapping(const file_mapping&) = delete;
  file_mapping& operator=(const file_mapping&) = delete;

  bool mapped() const { return bytes_.data() != nullptr; }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  bool unmap() {
    if (!mapped()) return true;
    const int done = ::munmap(const_cast<std::uint8_t*>(bytes_.data()), bytes_.size());
    bytes_ = {};
    return done == 0;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A structure of the file at the given offset, or none when it does not lie wholly inside.
template <typename T>
std::optional<T> read_at(std::span<const std::uint8_t> file, std::uint64_t offset) {
  if (offset > file.size() || file.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

constexpr unsigned char native_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char native_encoding =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Where the running program was loaded: 0 for a fixed executable, the load bias of a
// position-independent one. The first object that the dynamic linker lists is the program.
std::uintptr_t program_load_bias() {
  std::uintptr_t bias = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        *static_cast<std::uintptr_t*>(out) = info->dlpi_addr;
        return 1;
      },
      &bias);
  return bias;
}

// A position-independent file is accepted only as the running program, whose entry point the
// kernel reports: a shared library or a foreign file would name the wrong addresses.
bool is_program(const ElfW(Ehdr) & header, std::uintptr_t bias) {
  if (header.e_type == ET_EXEC) return true;
  return header.e_type == ET_DYN && header.e_entry + bias == ::getauxval(AT_ENTRY);
}

int check_header(const std::optional<ElfW(Ehdr)>& header, std::uintptr_t bias) {
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0) {
    return fail("not a valid ELF file\n");
  }
  if (header->e_ident[EI_CLASS] != native_class) return fail("file class not supported\n");
  if (header->e_ident[EI_DATA] != native_encoding) return fail("invalid data encoding\n");
  if (header->e_ident[EI_VERSION] == EV_NONE) return fail("invalid ELF file version\n");
  if (!is_program(*header, bias)) return fail("not an executable ELF file\n");
  if (header->e_version == EV_NONE) return fail("wrong version number in ELF file\n");
  if (header->e_phoff == 0) return fail("program header not found\n");
  if (header->e_shoff == 0 || header->e_shentsize != sizeof(ElfW(Shdr))) {
    return fail("section header not found\n");
  }
  return 0;
}

std::optional<ElfW(Shdr)> section(std::span<const std::uint8_t> file, const ElfW(Ehdr) & header,
                                  std::size_t index) {
  if (index >= header.e_shnum) return std::nullopt;
  return read_at<ElfW(Shdr)>(file, header.e_shoff + index * sizeof(ElfW(Shdr)));
}

// The function symbols of the file, moved by the load bias.
int load_symbols(std::span<const std::uint8_t> file, std::uintptr_t bias) {
  const auto header = read_at<ElfW(Ehdr)>(file, 0);
  if (check_header(header, bias) != 0) return -1;

  std::optional<ElfW(Shdr)> table;
  for (std::size_t i = 1; i < header->e_shnum && !table; ++i) {
    const auto candidate = section(file, *header, i);
    if (candidate && candidate->sh_type == SHT_SYMTAB) table = candidate;
  }
  if (!table) return fail("no symbols were associated to this file\n");
  if (table->sh_link == 0) {
    return fail("the symbol table didn't have an associated string table, wtf??\n");
  }
  const auto strings = section(file, *header, table->sh_link);
  if (!strings || strings->sh_type != SHT_STRTAB || strings->sh_offset > file.size() ||
      strings->sh_size > file.size() - strings->sh_offset) {
    return fail("the associated string table for the symbol table is not valid!\n");
  }
  const std::size_t count =
      table->sh_entsize == sizeof(ElfW(Sym)) ? table->sh_size / table->sh_entsize : 0;
  if (count == 0) return fail("there were no symbols in the symbol table!\n");

  const auto names = file.subspan(strings->sh_offset, strings->sh_size);
  std::vector<btrace_symbol> loaded;
  for (std::size_t i = 1; i < count; ++i) {
    const auto symbol = read_at<ElfW(Sym)>(file, table->sh_offset + i * sizeof(ElfW(Sym)));
    if (!symbol) break;  // the table runs past the end of the file
    // Both file classes keep the symbol type in the low four bits of st_info.
    if (ELF32_ST_TYPE(symbol->st_info) != STT_FUNC || symbol->st_shndx == SHN_UNDEF) continue;
    if (symbol->st_name >= names.size()) continue;
    const auto name = names.subspan(symbol->st_name);
    const auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
    if (end == name.end()) continue;  // unterminated: the name would run out of its table
    const std::uintptr_t start = symbol->st_value + bias;
    loaded.push_back({std::string(name.begin(), end), start, start + symbol->st_size});
  }
  symbols = std::move(loaded);
  return 0;
}

}  // namespace

int btrace_from(std::uintptr_t frame_pointer, std::uintptr_t stack_limit,
                std::span<std::uintptr_t> out) {
  if (out.empty()) return 0;
  frame_memory memory;
  std::array<std::uintptr_t, native_frame.words> words{};
  std::size_t stored = 0;
  std::uintptr_t record = record_of(frame_pointer);
  while (stored < out.size() && record >= stack_limit) {
    if (!memory.read(record, words)) break;
    out[stored++] = words[native_frame.return_address];
    const std::uintptr_t saved = words[native_frame.saved_fp];
    if (saved == 0 || saved < record || saved - record > max_frame_jump) break;
    record = record_of(saved);
  }
  return static_cast<int>(stored);
}

// Not inlined, so that its own frame record holds the return address into its caller. The own
// record serves as the stack limit: every caller's record lies above it.
[[gnu::noinline]] int btrace(std::span<std::uintptr_t> out) {
  const auto frame_pointer = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const int count = btrace_from(frame_pointer, record_of(frame_pointer), out);
  asm volatile("" ::: "memory");  // keeps the call above from becoming a jump out of this frame
  return count;
}

std::optional<std::string> btrace_self_path() {
  std::array<char, PATH_MAX> path;
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0 || static_cast<std::size_t>(length) == path.size()) {
    if (length >= 0) errno = ENAMETOOLONG;  // a cut path would name another file
    std::perror("readlink");
    return std::nullopt;
  }
  return std::string(path.data(), static_cast<std::size_t>(length));
}

int btrace_init() {
  const auto path = btrace_self_path();
  if (!path) return -1;
  const file_descriptor file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    std::fprintf(stderr, " couldn't open \"%s\"\n", path->c_str());
    return -1;
  }
  struct stat status;
  if (::fstat(file.get(), &status) != 0) {
    std::perror("fstat");
    return -1;
  }
  file_mapping mapping(file.get(), static_cast<std::size_t>(status.st_size));
  if (!mapping.mapped()) {
    std::perror("mmap");
    return -1;
  }
  if (load_symbols(mapping.bytes(), program_load_bias()) != 0) return -1;
  if (!mapping.unmap()) {
    std::perror("munmap");
    return -1;
  }
  return 0;
}

std::optional<std::string_view> addr_to_name(std::span<const btrace_symbol> table,
                                             std::uintptr_t address) {
  for (const btrace_symbol& symbol : table) {
    if (symbol.start <= address && address < symbol.end) return symbol.name;
  }
  return std::nullopt;
}

std::optional<std::string_view> addr_to_name(std::uintptr_t address) {
  return addr_to_name(symbols, address);
}

[[gnu::noinline]] int btrace_symbols(std::span<std::string_view> names) {
  if (names.empty()) return 0;
  std::vector<std::uintptr_t> addresses(names.size());
  const auto frame_pointer = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const int count = btrace_from(frame_pointer, record_of(frame_pointer), addresses);
  for (int i = 0; i < count; ++i) names[i] = addr_to_name(addresses[i]).value_or("????");
  return count;
}

}  // namespace common
