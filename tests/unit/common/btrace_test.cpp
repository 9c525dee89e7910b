#include "common/btrace.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

// Three nested frames with names that the symbol table will show unmangled. Each does work after
// its call, so that no call turns into a jump that would leave a frame out.
extern "C" [[gnu::noinline]] int btrace_test_inner(std::span<std::uintptr_t> out) {
  const int count = common::btrace(out);
  asm volatile("" ::: "memory");
  return count;
}
extern "C" [[gnu::noinline]] int btrace_test_middle(std::span<std::uintptr_t> out) {
  const int count = btrace_test_inner(out);
  asm volatile("" ::: "memory");
  return count;
}
extern "C" [[gnu::noinline]] int btrace_test_outer(std::span<std::uintptr_t> out) {
  const int count = btrace_test_middle(out);
  asm volatile("" ::: "memory");
  return count;
}
extern "C" [[gnu::noinline]] int btrace_test_named(std::span<std::string_view> names) {
  const int count = common::btrace_symbols(names);
  asm volatile("" ::: "memory");
  return count;
}

namespace common {
namespace {

constexpr std::uintptr_t max_jump = 0x100000;

// Frame records laid out in memory as the running target lays them out, one every eight words.
class fake_stack {
 public:
  explicit fake_stack(std::span<std::uintptr_t> memory) : memory_(memory) {}

  std::uintptr_t record(std::size_t k) const {
    return reinterpret_cast<std::uintptr_t>(&memory_[k * stride]);
  }
  std::uintptr_t frame_pointer(std::size_t k) const {
    return record(k) - native_frame.record_offset * sizeof(std::uintptr_t);
  }
  static std::uintptr_t return_of(std::size_t k) { return 0x1000 + k; }
  // Record k returns to return_of(k), and its caller's frame pointer is saved_fp.
  void set(std::size_t k, std::uintptr_t saved_fp) {
    memory_[k * stride + native_frame.saved_fp] = saved_fp;
    memory_[k * stride + native_frame.return_address] = return_of(k);
  }

  static constexpr std::size_t stride = 8;

 private:
  std::span<std::uintptr_t> memory_;
};

TEST(BtraceFrom, FollowsTheChainUntilAStopRule) {
  std::array<std::uintptr_t, 64> memory{};
  fake_stack stack(memory);
  const struct {
    const char* what;
    std::uintptr_t saved_by_second;  // what the second record holds as its caller's frame pointer
    std::size_t capacity;
    std::size_t limit_record;  // the stack limit is this record's address
    std::size_t expected;
  } cases[] = {
      {"chain ends with a zero frame pointer", stack.frame_pointer(2), 8, 0, 3},
      {"capacity reached", stack.frame_pointer(2), 2, 0, 2},
      {"capacity zero", stack.frame_pointer(2), 0, 0, 0},
      {"saved frame pointer points downward", stack.frame_pointer(0), 8, 0, 2},
      {"saved frame pointer jumps beyond 1 MiB", stack.record(1) + max_jump + 1, 8, 0, 2},
      {"first record lies below the limit", stack.frame_pointer(2), 8, 1, 0},
  };
  for (const auto& c : cases) {
    stack.set(0, stack.frame_pointer(1));
    stack.set(1, c.saved_by_second);
    stack.set(2, 0);
    std::array<std::uintptr_t, 8> out{};
    const int count = btrace_from(stack.frame_pointer(0), stack.record(c.limit_record),
                                  std::span(out).first(c.capacity));
    ASSERT_EQ(count, static_cast<int>(c.expected)) << c.what;
    for (std::size_t k = 0; k < c.expected; ++k) EXPECT_EQ(out[k], fake_stack::return_of(k));
  }
}

TEST(BtraceFrom, StopsAtUnreadableMemoryInsteadOfFaulting) {
  const long page = sysconf(_SC_PAGESIZE);
  void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::span words(static_cast<std::uintptr_t*>(pages), 2 * page / sizeof(std::uintptr_t));
  const std::size_t last_in_first_page = page / sizeof(std::uintptr_t) / fake_stack::stride - 1;
  fake_stack stack(words);
  // The caller's record lies in the second page, which can no longer be read.
  stack.set(last_in_first_page, stack.frame_pointer(last_in_first_page + 1));
  ASSERT_EQ(mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);

  std::array<std::uintptr_t, 8> out{};
  const std::uintptr_t first = stack.frame_pointer(last_in_first_page);
  EXPECT_EQ(btrace_from(first, stack.record(0), out), 1);
  EXPECT_EQ(out[0], fake_stack::return_of(last_in_first_page));
  munmap(pages, 2 * page);
}

TEST(Btrace, RealWalkNamesTheNestedCallersInOrder) {
  ASSERT_EQ(btrace_init(), 0);
  std::array<std::uintptr_t, 16> out{};
  const int count = btrace_test_outer(out);
  ASSERT_GE(count, 4);  // the three functions and this test
  EXPECT_EQ(addr_to_name(out[0]), "btrace_test_inner");
  EXPECT_EQ(addr_to_name(out[1]), "btrace_test_middle");
  EXPECT_EQ(addr_to_name(out[2]), "btrace_test_outer");

  std::array<std::string_view, 16> names;
  ASSERT_GE(btrace_test_named(names), 2);
  EXPECT_EQ(names[0], "btrace_test_named");
  EXPECT_NE(names[1], "????");  // this test's own body
  EXPECT_EQ(btrace_test_named({}), 0);
}

// Exits with 0 when every frame of the current stack is named "????".
[[noreturn]] void exit_with_unknown_names() {
  std::array<std::string_view, 8> names;
  const int count = btrace_symbols(names);
  const bool unknown = std::all_of(names.begin(), names.begin() + count,
                                   [](std::string_view name) { return name == "????"; });
  std::_Exit(count >= 2 && unknown ? 0 : 1);
}

TEST(BtraceDeathTest, NamesAreUnknownBeforeTheTableIsLoaded) {
  // A fresh process, so that no other test has loaded the table yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_unknown_names(), testing::ExitedWithCode(0), "");
}

TEST(AddrToName, EndIsExclusive) {
  const std::vector<btrace_symbol> table = {{"first", 0x100, 0x200}, {"second", 0x200, 0x280}};
  const struct {
    std::uintptr_t address;
    std::optional<std::string_view> name;
  } cases[] = {{0xff, std::nullopt}, {0x100, "first"},  {0x1ff, "first"},
               {0x200, "second"},    {0x27f, "second"}, {0x280, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(addr_to_name(table, c.address), c.name) << c.address;
}

}  // namespace
}  // namespace common
