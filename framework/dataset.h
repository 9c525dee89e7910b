// An ordered set of named values: names are unique and keep the order of their first insertion.
// A value is a text, an integer, a borrowed pointer, or a typed value that the set owns. voxd
// keeps a media format's codec parameters in one ("ptime" -> "20", "annexb" -> "no").
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/memblk.h"
#include "framework/typeinfo.h"

namespace framework {

class dataset {
 public:
  class node {
   public:
    std::string_view name() const { return name_; }
    // The descriptor of an owned value; null for texts, integers and borrowed pointers.
    const typeinfo* type() const { return type_; }
    std::optional<std::string_view> text() const;
    std::optional<std::intptr_t> value() const;
    // The address of the node's value: the typed value, the text, or the borrowed pointer.
    const void* data() const;

    node() = default;
    node(const node& other)
        : name_(other.name_),
          type_(other.type_),
          owned_(other.owned_ ? other.owned_->clone() : nullptr),
          plain_(other.plain_) {}
    node& operator=(const node&) = delete;

   private:
    friend class dataset;
    // An owned value of any type, copied and destroyed as that type.
    struct holder {
      virtual ~holder() = default;
      virtual std::unique_ptr<holder> clone() const = 0;
      virtual void* address() = 0;
    };
    template <typename T>
    struct holder_of final : holder {
      explicit holder_of(const T& v) : value(v) {}
      std::unique_ptr<holder> clone() const override { return std::make_unique<holder_of>(value); }
      void* address() override { return &value; }
      T value;
    };

    std::string name_;
    const typeinfo* type_ = nullptr;  // set exactly when owned_ is
    std::unique_ptr<holder> owned_;
    std::variant<std::monostate, std::string, std::intptr_t, void*> plain_;
  };
  using const_iterator = std::list<node>::const_iterator;

  int size() const { return static_cast<int>(nodes_.size()); }

  // The typed value under `name`, made (value-initialised) when the name is new. Null when the
  // name holds a value of another type, or an untyped one.
  template <described T>
  T* insert_type(std::string_view name) {
    if (node* found = find(name)) return typed<T>(*found);
    return &adopt(add(name), T{});
  }
  // Stores a copy of `data` under `name`: a new name gets a typed value, a typed value of the same
  // type is overwritten. False, with the node unchanged, when the name holds anything else.
  template <described T>
  bool insert_data(std::string_view name, const T& data) {
    if (node* found = find(name)) {
      T* value = typed<T>(*found);
      if (!value) return false;
      *value = data;
      return true;
    }
    adopt(add(name), data);
    return true;
  }
  // A borrowed pointer: the set never frees it. False when the name holds a typed value.
  bool insert_data(std::string_view name, void* data);
  // An integer kept in the node itself. False when the name holds a typed value.
  bool insert_value(std::string_view name, std::intptr_t value);
  // A text of the set's own. False when the name holds a typed value.
  bool insert_string(std::string_view name, std::string_view text);

  // Unlinks the node and frees what the set owns of it.
  bool remove(std::string_view name);
  bool remove_data(const void* data);

  // The typed value under `name`, or null when it is absent or of another type.
  template <typename T>
  T* get(std::string_view name) {
    node* found = find(name);
    return found ? typed<T>(*found) : nullptr;
  }
  template <typename T>
  const T* get(std::string_view name) const {
    return const_cast<dataset*>(this)->get<T>(name);
  }
  void* get_data(std::string_view name) const;
  std::optional<std::intptr_t> get_value(std::string_view name) const;
  std::optional<std::string_view> get_string(std::string_view name) const;
  const typeinfo* get_type(std::string_view name) const;
  bool has_name(std::string_view name) const { return find(name) != nullptr; }
  // The name of the first node whose value lies at `data` (see node::data).
  std::optional<std::string_view> get_name(const void* data) const;

  const node* first() const { return nodes_.empty() ? nullptr : &nodes_.front(); }
  const node* last() const { return nodes_.empty() ? nullptr : &nodes_.back(); }
  const_iterator begin() const { return nodes_.begin(); }
  const_iterator end() const { return nodes_.end(); }

  // Makes this set hold the names of `src` in its order, with copies of its owned values and
  // texts and the same borrowed pointers; returns the number of names.
  int copy(const dataset& src);

  dataset() = default;
  dataset(const dataset& other) : nodes_(other.nodes_) {}
  dataset& operator=(const dataset& other) {
    copy(other);
    return *this;
  }
  dataset(dataset&&) noexcept = default;
  dataset& operator=(dataset&&) noexcept = default;

  // Scratch memory that lives exactly as long as the set.
  void* allocmem(std::size_t size) { return pool_.alloc(size); }

 private:
  template <typename T>
  static T* typed(node& n) {
    auto* held = dynamic_cast<node::holder_of<T>*>(n.owned_.get());
    return held ? &held->value : nullptr;
  }
  template <described T>
  static T& adopt(node& n, const T& value) {
    auto held = std::make_unique<node::holder_of<T>>(value);
    T& stored = held->value;
    n.owned_ = std::move(held);
    n.type_ = &typeinfo_of<T>;
    return stored;
  }
  node* find(std::string_view name);
  const node* find(std::string_view name) const { return const_cast<dataset*>(this)->find(name); }
  node& add(std::string_view name);
  // The node under `name` for an untyped value, added when new; null when it holds a typed one.
  node* untyped_node(std::string_view name);

  std::list<node> nodes_;
  memblk pool_;
};

template <>
struct type_traits<dataset> {
  static constexpr std::string_view name = "dataset";
};

}  // namespace framework
