#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/datalist.h"
#include "framework/dataqueue.h"
#include "framework/memblk.h"

namespace framework {
namespace {

template <typename T>
std::vector<T> items(const datalist<T>& list) {
  return {list.begin(), list.end()};
}

TEST(Datalist, InsertsByPosition) {
  int a = 1, b = 2, c = 3, d = 4;
  datalist<int*> list;
  list.append(&a);
  list.append(&b);
  list.insert(1, &c);
  EXPECT_EQ(items(list), (std::vector<int*>{&a, &c, &b}));
  list.insert(5, &d);
  list.insert(0, &d);
  EXPECT_EQ(items(list), (std::vector<int*>{&d, &a, &c, &b, &d}));
  EXPECT_EQ(list.size(), 5);
  EXPECT_EQ(list.getdata(2), &c);
  EXPECT_EQ(list.getdata(5), nullptr);
  EXPECT_EQ(list.get(-1), nullptr);
}

TEST(Datalist, RemovalKeepsHeadAndTail) {
  int a = 1, b = 2, c = 3;
  datalist<int*> list;
  list.append(&a);
  EXPECT_EQ(list.remove(0), &a);
  EXPECT_EQ(list.first(), nullptr);
  EXPECT_EQ(list.last(), nullptr);
  list.append(&b);
  EXPECT_EQ(*list.first(), &b);
  EXPECT_EQ(*list.last(), &b);

  list.append(&c);
  EXPECT_EQ(list.remove_data(&c), &c);  // the tail
  EXPECT_EQ(*list.last(), &b);
  EXPECT_FALSE(list.remove_data(&c));
  EXPECT_FALSE(list.remove(1));
  EXPECT_FALSE(list.remove(-1));
  EXPECT_EQ(list.size(), 1);
}

TEST(Datalist, OwnedValuesAreHandedBackOnRemoval) {
  datalist<std::unique_ptr<std::string>> list;
  auto& first = list.append(std::make_unique<std::string>("a"));
  list.append(std::make_unique<std::string>("b"));
  auto taken = list.remove_data(first);
  ASSERT_TRUE(taken);
  EXPECT_EQ(**taken, "a");
  EXPECT_EQ(**list.first(), "b");
}

TEST(Datalist, CopyReplacesTheOldElements) {
  datalist<std::string> dst, src;
  for (const char* s : {"x", "y", "z"}) dst.append(s);
  src.append("a");
  src.append("b");
  EXPECT_EQ(dst.copy(src), 2);
  EXPECT_EQ(items(dst), (std::vector<std::string>{"a", "b"}));
  src.get(0)->assign("changed");
  EXPECT_EQ(*dst.get(0), "a");  // owned values are copies
}

TEST(Dataqueue, IsFirstInFirstOut) {
  int a = 1, b = 2, x = 3;
  dataqueue<int*> q;
  EXPECT_FALSE(q.next());
  EXPECT_EQ(q.peek(), nullptr);
  EXPECT_FALSE(q.search(&a));
  q.append(&a);
  q.append(&b);
  EXPECT_EQ(q.search(&a), 1);
  EXPECT_EQ(q.search(&b), 2);
  EXPECT_EQ(*q.peek(), &a);
  EXPECT_TRUE(q.remove(&a));
  EXPECT_FALSE(q.remove(&a));
  EXPECT_EQ(*q.last(), &b);

  q.empty();
  EXPECT_TRUE(q.is_empty());
  EXPECT_EQ(q.first(), nullptr);
  q.append(&x);
  EXPECT_EQ(q.next(), &x);
  EXPECT_EQ(q.size(), 0);
}

TEST(Memblk, FillsABlockBeforeOpeningTheNext) {
  memblk pool;
  const std::size_t capacity = memblk::min_block_size - memblk::header_size;
  const std::size_t pieces = capacity / memblk::word;  // 4-byte requests round up to the word
  auto* first = static_cast<std::byte*>(pool.alloc(4));
  for (std::size_t i = 1; i < pieces; ++i) {
    auto* piece = static_cast<std::byte*>(pool.alloc(4));
    ASSERT_EQ(piece, first + i * memblk::word);
    ASSERT_EQ(*piece, std::byte{0});
  }
  EXPECT_EQ(pool.block_count(), 1u);
  pool.alloc(4);
  EXPECT_EQ(pool.block_count(), 2u);
  EXPECT_EQ(pool.newest_capacity(), capacity);
  pool.free();
  EXPECT_EQ(pool.block_count(), 0u);
}

TEST(Memblk, LargeRequestsGetAPowerOfTwoBlock) {
  memblk pool;
  ASSERT_NE(pool.alloc(memblk::max_request), nullptr);
  EXPECT_EQ(pool.newest_capacity(), 131072 - memblk::header_size);
  memblk other;
  ASSERT_NE(other.alloc(memblk::min_block_size - memblk::header_size + 1), nullptr);
  EXPECT_EQ(other.newest_capacity(), 8192 - memblk::header_size);
}

TEST(MemblkDeathTest, AbortsAboveTheLimit) {
  memblk pool;
  EXPECT_DEATH(pool.alloc(memblk::max_request + 1), "");
}

}  // namespace
}  // namespace framework
