/*
 * Keeps the nodes in a list searched from the front, so each lookup by name is linear and a node's
 * address holds until it is removed or the set is copied over. A node's value lives either in
 * owned_ (typed) or in plain_ (text, integer or pointer). The untyped inserts go through
 * untyped_node, which refuses typed nodes, so the two kinds never replace each other.
 */
#include "framework/dataset.h"

#include <algorithm>

namespace framework {

std::optional<std::string_view> dataset::node::text() const {
  const auto* text = std::get_if<std::string>(&plain_);
  // The view points into the node and ends with it or with the next change of its value.
  if (owned_ || !text) return std::nullopt;
  return std::string_view(*text);
}

std::optional<std::intptr_t> dataset::node::value() const {
  const auto* value = std::get_if<std::intptr_t>(&plain_);
  if (owned_ || !value) return std::nullopt;
  return *value;
}

const void* dataset::node::data() const {
  // The typed value comes first, since plain_ is empty in such a node. An integer has no address
  // to give and yields null, as does a node without a value.
  if (owned_) return owned_->address();
  if (const auto* pointer = std::get_if<void*>(&plain_)) return *pointer;
  if (const auto* text = std::get_if<std::string>(&plain_)) return text->data();
  return nullptr;
}

dataset::node* dataset::find(std::string_view name) {
  auto it =
      std::find_if(nodes_.begin(), nodes_.end(), [name](const node& n) { return n.name_ == name; });
  return it == nodes_.end() ? nullptr : &*it;
}

dataset::node& dataset::add(std::string_view name) {
  node& added = nodes_.emplace_back();
  added.name_ = name;
  return added;
}

dataset::node* dataset::untyped_node(std::string_view name) {
  node* found = find(name);
  if (!found) return &add(name);
  // Null tells the insert functions to fail; an untyped value of another kind is returned and may
  // be overwritten.
  return found->owned_ ? nullptr : found;
}

bool dataset::insert_data(std::string_view name, void* data) {
  node* n = untyped_node(name);
  if (!n) return false;
  n->plain_ = data;
  return true;
}

bool dataset::insert_value(std::string_view name, std::intptr_t value) {
  node* n = untyped_node(name);
  if (!n) return false;
  n->plain_ = value;
  return true;
}

bool dataset::insert_string(std::string_view name, std::string_view text) {
  node* n = untyped_node(name);
  if (!n) return false;
  // A text that fits is rewritten in place, so a view of it taken before stays valid.
  if (auto* current = std::get_if<std::string>(&n->plain_)) {
    current->assign(text);
  } else {
    n->plain_ = std::string(text);
  }
  return true;
}

bool dataset::remove(std::string_view name) {
  auto it =
      std::find_if(nodes_.begin(), nodes_.end(), [name](const node& n) { return n.name_ == name; });
  if (it == nodes_.end()) return false;
  nodes_.erase(it);
  return true;
}

bool dataset::remove_data(const void* data) {
  // Null matches the first node whose data() is null, which may be one holding an integer.
  auto it = std::find_if(nodes_.begin(), nodes_.end(),
                         [data](const node& n) { return n.data() == data; });
  if (it == nodes_.end()) return false;
  nodes_.erase(it);
  return true;
}

void* dataset::get_data(std::string_view name) const {
  const node* found = find(name);
  return found ? const_cast<void*>(found->data()) : nullptr;
}

std::optional<std::intptr_t> dataset::get_value(std::string_view name) const {
  const node* found = find(name);
  return found ? found->value() : std::nullopt;
}

std::optional<std::string_view> dataset::get_string(std::string_view name) const {
  const node* found = find(name);
  return found ? found->text() : std::nullopt;
}

const typeinfo* dataset::get_type(std::string_view name) const {
  const node* found = find(name);
  return found ? found->type_ : nullptr;
}

std::optional<std::string_view> dataset::get_name(const void* data) const {
  for (const node& n : nodes_) {
    if (n.data() == data) return std::string_view(n.name_);
  }
  return std::nullopt;
}

int dataset::copy(const dataset& src) {
  if (this != &src) {
    // The copies are complete before the swap, so an exception while cloning leaves this set
    // unchanged. List assignment is no option, as node's own assignment is deleted. The scratch
    // pool is not copied.
    std::list<node> copies(src.nodes_);
    nodes_.swap(copies);
  }
  return size();
}

}  // namespace framework
