/*
 * Keeps subscriptions in a map keyed by increasing ids under one mutex. subscribe returns a handle
 * whose destructor erases that id, and both notify calls run the matching callbacks while holding
 * the mutex.
 */
#include "common/change_feed.hpp"

#include <utility>

namespace corvel_core::common {

ChangeFeed::Handle::~Handle() {
  // The handle holds only a weak pointer, so it may outlive the feed; then there is nothing to
  // erase.
  if (auto f = feed.lock()) {
    std::lock_guard lock(f->mutex_);
    f->entries_.erase(id);
  }
}

std::shared_ptr<void> ChangeFeed::subscribe(std::string key, std::function<void()> on_change) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_++;
    entries_.emplace(id, Entry{std::move(key), std::move(on_change)});
  }
  auto handle = std::make_shared<Handle>();
  // This is empty unless the feed is owned by a shared_ptr, and then dropping the handle never
  // removes the entry.
  handle->feed = weak_from_this();
  handle->id = id;
  return handle;
}

void ChangeFeed::notify(std::string_view key) {
  std::lock_guard lock(mutex_);
  // A callback must not subscribe or drop a handle on this feed, because mutex_ is held here and
  // is not recursive.
  for (auto& [id, entry] : entries_) {
    if (entry.key == key) entry.call();
  }
}

void ChangeFeed::notify_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, entry] : entries_) entry.call();
}

bool ChangeFeed::wanted(std::string_view key) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : entries_) {
    if (entry.key == key) return true;
  }
  return false;
}

}  // namespace corvel_core::common
