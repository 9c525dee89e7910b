// Type descriptors: the name and size by which the containers tell their owned values apart.
// Creating, copying and freeing are the type's own constructor, copy and destructor.
#pragma once

#include <sys/socket.h>

#include <concepts>
#include <cstddef>
#include <string_view>

namespace framework {

struct typeinfo {
  std::string_view name;
  std::size_t size;
};

// Gives a type its descriptor name. A type that a dataset is to own as a typed value says its
// name here; other types can still be kept as plain pointers, integers or texts.
template <typename T>
struct type_traits;

template <>
struct type_traits<int> {
  static constexpr std::string_view name = "int";
};

// A socket-address record large enough for any family.
template <>
struct type_traits<sockaddr_storage> {
  static constexpr std::string_view name = "sockaddr";
};

// A type that has a descriptor name.
template <typename T>
concept described = requires {
  { type_traits<T>::name } -> std::convertible_to<std::string_view>;
};

template <described T>
inline constexpr typeinfo typeinfo_of{type_traits<T>::name, sizeof(T)};

// Two descriptors describe one type when their names agree.
inline bool same_type(const typeinfo* a, const typeinfo* b) {
  return a && b && (a == b || a->name == b->name);
}

}  // namespace framework
