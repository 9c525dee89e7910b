#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/datalist.h"
#include "framework/dataset.h"

namespace framework {
namespace {

std::vector<std::string_view> names(const dataset& s) {
  std::vector<std::string_view> out;
  for (const auto& n : s) out.push_back(n.name());
  return out;
}

TEST(Dataset, StringsAreOverwrittenInOneNode) {
  dataset params;
  ASSERT_TRUE(params.insert_string("ptime", "20"));
  const char* before = static_cast<const char*>(params.get_data("ptime"));
  ASSERT_TRUE(params.insert_string("ptime", "30"));
  EXPECT_EQ(params.size(), 1);
  EXPECT_EQ(params.get_string("ptime"), "30");
  EXPECT_EQ(params.get_data("ptime"), before);  // rewritten in place
  ASSERT_TRUE(params.insert_string("ptime", "120"));
  EXPECT_EQ(params.get_string("ptime"), "120");
  EXPECT_EQ(params.size(), 1);
  EXPECT_FALSE(params.get_string("annexb"));
}

TEST(Dataset, TypedValuesKeepTheirType) {
  dataset s;
  int* n = s.insert_type<int>("count");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(*n, 0);
  *n = 7;
  EXPECT_EQ(s.insert_type<int>("count"), n);  // the existing value
  EXPECT_EQ(s.insert_type<sockaddr_storage>("count"), nullptr);
  EXPECT_FALSE(s.insert_string("count", "x"));
  EXPECT_FALSE(s.insert_data("count", sockaddr_storage{}));
  EXPECT_EQ(*s.get<int>("count"), 7);
  EXPECT_EQ(s.get_type("count")->name, "int");

  s.insert_string("label", "a");
  EXPECT_EQ(s.insert_type<int>("label"), nullptr);  // an untyped value is not an int
  EXPECT_EQ(s.get_string("label"), "a");

  EXPECT_TRUE(s.insert_data("count", 9));
  EXPECT_EQ(*n, 9);
  EXPECT_EQ(s.get_name(n), "count");
  EXPECT_TRUE(s.remove_data(n));
  EXPECT_FALSE(s.has_name("count"));
}

TEST(Dataset, CopyTakesTheSourceNamesInOrder) {
  int borrowed = 5;
  dataset src, dst;
  src.insert_string("ptime", "20");
  src.insert_value("mode", 3);
  src.insert_data("owner", &borrowed);
  src.insert_type<datalist<int>>("list")->append(1);
  dst.insert_string("old", "x");
  dst.insert_string("ptime", "40");

  EXPECT_EQ(dst.copy(src), 4);
  EXPECT_EQ(names(dst), (std::vector<std::string_view>{"ptime", "mode", "owner", "list"}));
  EXPECT_EQ(dst.get_value("mode"), 3);
  EXPECT_EQ(dst.get_data("owner"), &borrowed);
  EXPECT_EQ(dst.get_type("list")->name, "datalist");

  // Texts and owned values are the copy's own and outlive the source.
  src.insert_string("ptime", "30");
  src.get<datalist<int>>("list")->append(2);
  src = dataset();
  EXPECT_EQ(dst.get_string("ptime"), "20");
  EXPECT_EQ(dst.get<datalist<int>>("list")->size(), 1);
}

TEST(Dataset, RemoveKeepsTheOrderOfTheRest) {
  dataset s;
  for (const char* name : {"a", "b", "c"}) s.insert_value(name, 1);
  EXPECT_TRUE(s.remove("b"));
  EXPECT_FALSE(s.remove("b"));
  s.insert_value("b", 2);
  EXPECT_EQ(names(s), (std::vector<std::string_view>{"a", "c", "b"}));
  EXPECT_EQ(s.first()->name(), "a");
  EXPECT_EQ(s.last()->name(), "b");
}

}  // namespace
}  // namespace framework
