/*
 * Indexes an application's cached elements by parent once, at construction, and answers lookups by
 * path and an element's ordered children; the ordered list is given only when the listed children
 * exactly fill the places its child count promises.
 */
#include "accessibility/atspi/item_cache.hpp"

namespace corvel_core::accessibility {

Interfaces interfaces_of(const std::vector<std::string>& names) {
  Interfaces out;
  for (const auto& i : names) {
    if (i == "org.a11y.atspi.Component") out.component = true;
    if (i == "org.a11y.atspi.Value") out.value = true;
    if (i == "org.a11y.atspi.Text") out.text = true;
    if (i == "org.a11y.atspi.Action") out.action = true;
    if (i == "org.a11y.atspi.EditableText") out.editable_text = true;
  }
  return out;
}

ItemCache::ItemCache(std::unordered_map<std::string, CachedItem> items) : items_(std::move(items)) {
  for (const auto& [path, item] : items_) {
    // Elements whose parent lies outside the application are listed under no path.
    if (!item.parent.empty()) children_[item.parent].push_back(path);
  }
}

const CachedItem* ItemCache::find(const std::string& path) const {
  const auto it = items_.find(path);
  return it == items_.end() ? nullptr : &it->second;
}

const std::vector<std::string>& ItemCache::listed_children(const std::string& path) const {
  static const std::vector<std::string> none;
  const auto it = children_.find(path);
  return it == children_.end() ? none : it->second;
}

std::optional<std::vector<std::string>> ItemCache::children_of(const std::string& path) const {
  const CachedItem* item = find(path);
  if (!item || item->child_count < 0) return std::nullopt;
  const auto& listed = listed_children(path);
  // The count comes from the application: compared before anything is sized by it.
  if (listed.size() != static_cast<std::size_t>(item->child_count)) return std::nullopt;
  std::vector<std::string> out(listed.size());
  for (const std::string& child : listed) {
    // Never throws: each listed child is a key of items_.
    const std::int32_t at = items_.at(child).index;
    // Each place must fall in 0..n-1 and be free: with a count of 3 and places 2, 0, 1 the result
    // is ordered by place, while a repeated place or a place of 3 gives none.
    if (at < 0 || static_cast<std::size_t>(at) >= out.size() || !out[at].empty()) {
      return std::nullopt;
    }
    out[at] = child;
  }
  return out;
}

}  // namespace corvel_core::accessibility
