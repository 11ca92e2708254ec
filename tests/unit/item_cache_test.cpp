// When an application's cached list of its accessibles tells an element's children:
// only when it holds all of them, each in a known place.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accessibility/atspi/item_cache.hpp"

namespace {

using namespace corvel_core::accessibility;

// One cache record as test data: path is the key, parent the owning path, index the place among
// the parent's children (-1 unknown) and child_count what the parent reports (-1 when it manages
// its own children).
struct Entry {
  const char* path;
  const char* parent;
  std::int32_t index;
  std::int32_t child_count;
};

// emplace keeps the first of two entries with the same path, so each case lists every path once.
ItemCache cache_of(const std::vector<Entry>& entries) {
  std::unordered_map<std::string, CachedItem> items;
  for (const auto& e : entries) {
    CachedItem item;
    item.parent = e.parent;
    item.index = e.index;
    item.child_count = e.child_count;
    items.emplace(e.path, item);
  }
  return ItemCache(std::move(items));
}

TEST(ItemCacheTest, ChildrenOnlyWhenAllAreHeldInKnownPlaces) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::optional<Paths> children;  // of "/p"
  };
  // Every case asks for the children of /p; only a complete list, with each index used once and
  // below the count, gives paths, sorted by index. The count 2147483647 is the largest int32
  // value, which no held list can match.
  const Case cases[] = {
      {"in place order, not listing order",
       {{"/p", "", 0, 3}, {"/c", "/p", 2, 0}, {"/a", "/p", 0, 0}, {"/b", "/p", 1, 0}},
       Paths{"/a", "/b", "/c"}},
      {"none, and the count says so", {{"/p", "", 0, 0}}, Paths{}},
      {"fewer held than counted",
       {{"/p", "", 0, 3}, {"/a", "/p", 0, 0}, {"/b", "/p", 1, 0}},
       std::nullopt},
      {"more held than counted (a stale entry)",
       {{"/p", "", 0, 1}, {"/a", "/p", 0, 0}, {"/old", "/p", 1, 0}},
       std::nullopt},
      {"manages its own children", {{"/p", "", 0, -1}, {"/a", "/p", 0, 0}}, std::nullopt},
      {"a place unknown",
       {{"/p", "", 0, 2}, {"/a", "/p", 0, 0}, {"/b", "/p", -1, 0}},
       std::nullopt},
      {"two in one place",
       {{"/p", "", 0, 2}, {"/a", "/p", 0, 0}, {"/b", "/p", 0, 0}},
       std::nullopt},
      {"a place past the end",
       {{"/p", "", 0, 2}, {"/a", "/p", 0, 0}, {"/b", "/p", 2, 0}},
       std::nullopt},
      {"a count nothing could hold", {{"/p", "", 0, 2147483647}, {"/a", "/p", 0, 0}}, std::nullopt},
      {"not in the cache", {{"/q", "", 0, 0}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cache_of(c.entries).children_of("/p"), c.children);
  }
}

// Accessible sets no flag, and an empty list gives a default-constructed Interfaces.
TEST(ItemCacheTest, InterfacesThatHoldDetailsOrAct) {
  EXPECT_EQ(interfaces_of({"org.a11y.atspi.Accessible", "org.a11y.atspi.Component",
                           "org.a11y.atspi.Text", "org.a11y.atspi.EditableText"}),
            (Interfaces{.component = true, .text = true, .editable_text = true}));
  EXPECT_EQ(interfaces_of({"org.a11y.atspi.Value", "org.a11y.atspi.Action"}),
            (Interfaces{.value = true, .action = true}));
  EXPECT_EQ(interfaces_of({}), Interfaces{});
}

}  // namespace
