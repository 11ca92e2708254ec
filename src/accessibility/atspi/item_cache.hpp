#pragma once
// What an application's accessibility bridge lists in its cache (Cache.GetItems): each
// element's parent, place, child count, interfaces, names, role and states. The tree
// reader takes an element's children from it only where the list is complete for that
// element.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvel_core::accessibility {

/// The interfaces of an element that its details are read through or that act on it.
struct Interfaces {
  bool component = false, value = false, text = false;
  bool action = false, editable_text = false;
  friend bool operator==(const Interfaces&, const Interfaces&) = default;
};

/// The interfaces among AT-SPI interface names.
Interfaces interfaces_of(const std::vector<std::string>& names);

/// One element of a cache answer.
struct CachedItem {
  std::string parent;             ///< the parent's path; empty when it is not of this application
  std::int32_t index = -1;        ///< its place among the parent's children; -1: unknown
  std::int32_t child_count = -1;  ///< -1: the element manages its children itself
  std::uint32_t role = 0;
  Interfaces interfaces;
  std::string name, description;
  std::uint64_t states = 0;
};

/// An application's cached elements by path.
class ItemCache {
 public:
  ItemCache() = default;
  explicit ItemCache(std::unordered_map<std::string, CachedItem> items);

  const std::unordered_map<std::string, CachedItem>& items() const { return items_; }
  const CachedItem* find(const std::string& path) const;
  /// The paths whose parent is path, in no particular order.
  const std::vector<std::string>& listed_children(const std::string& path) const;
  /// The children of path in order, when the cache holds all of them: as many as its
  /// child count, with the places 0..n-1 each once. None otherwise.
  std::optional<std::vector<std::string>> children_of(const std::string& path) const;

 private:
  std::unordered_map<std::string, CachedItem> items_;
  std::unordered_map<std::string, std::vector<std::string>> children_;
};

}  // namespace corvel_core::accessibility
