#include "sipua/runtime/klist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sipua {
namespace {

struct item {
  int key;
  std::string name;
};

int by_key(const item& listed, const item& added) {
  return listed.key > added.key ? 1 : listed.key < added.key ? -1 : 0;
}

std::vector<std::string> names(const klist<item>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e->name);
  return out;
}

TEST(Klist, SortedInsertionKeepsArrivalOrderOfEqualKeys) {
  klist<item> up(klist_kind::ascending, by_key), down(klist_kind::descending, by_key);
  for (auto* list : {&up, &down}) {
    for (const item& i :
         {item{5, "a"}, item{5, "b"}, item{9, "big"}, item{5, "c"}, item{1, "small"}})
      list->insert(std::make_unique<item>(i));
  }
  EXPECT_EQ(names(up), (std::vector<std::string>{"small", "a", "b", "c", "big"}));
  EXPECT_EQ(names(down), (std::vector<std::string>{"big", "a", "b", "c", "small"}));
}

TEST(Klist, MatchOperationsActOnTheFirstMatchOnly) {
  klist<item> list;
  list.push_back(std::make_unique<item>(item{1, "first"}));
  list.push_back(std::make_unique<item>(item{1, "second"}));
  list.push(std::make_unique<item>(item{0, "head"}));
  const auto key_one = [](const item& e) { return e.key == 1; };
  EXPECT_EQ(list.search(key_one)->name, "first");
  EXPECT_EQ(list.remove(key_one), 0);
  EXPECT_EQ(names(list), (std::vector<std::string>{"head", "second"}));
  EXPECT_EQ(list.remove([](const item& e) { return e.key == 7; }), -1);

  int visited = 0;
  EXPECT_EQ(list.do_each([&](const item&) { return ++visited == 1 ? 0 : 1; }), -1);
  EXPECT_EQ(visited, 2);
  EXPECT_EQ(list.pop_back()->name, "second");
  EXPECT_EQ(list.pop()->name, "head");
  EXPECT_EQ(list.pop(), nullptr);
  EXPECT_EQ(list.first(), nullptr);
}

}  // namespace
}  // namespace sipua
