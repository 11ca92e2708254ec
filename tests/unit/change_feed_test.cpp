// The change feed the waits subscribe to: callbacks by key, and subscriptions that end
// with their handle, also while the source is notifying from another thread.

#include "common/change_feed.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

using corvel_core::common::ChangeFeed;

namespace {

TEST(ChangeFeed, NotifiesByKeyUntilTheHandleGoes) {
  auto feed = std::make_shared<ChangeFeed>();
  int a = 0, b = 0;
  auto ha = feed->subscribe(":1.5", [&] { ++a; });
  auto hb = feed->subscribe(":1.6", [&] { ++b; });
  feed->notify(":1.5");
  feed->notify(":1.7");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(feed->wanted(":1.6"));
  feed->notify_all();
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  hb.reset();
  EXPECT_FALSE(feed->wanted(":1.6"));
  feed->notify_all();
  EXPECT_EQ(b, 1);
  // A handle that outlives its feed ends quietly.
  feed.reset();
  ha.reset();
}

TEST(ChangeFeed, NoCallAfterTheHandleIsDropped) {
  auto feed = std::make_shared<ChangeFeed>();
  std::atomic<bool> stop{false};
  std::thread source([&] {
    while (!stop.load()) feed->notify("k");
  });
  for (int round = 0; round < 200; ++round) {
    auto alive = std::make_shared<std::atomic<bool>>(true);
    auto calls_after = std::make_shared<std::atomic<int>>(0);
    auto handle = feed->subscribe("k", [alive, calls_after] {
      if (!alive->load()) calls_after->fetch_add(1);
    });
    std::this_thread::yield();
    handle.reset();
    alive->store(false);
    std::this_thread::yield();
    EXPECT_EQ(calls_after->load(), 0);
  }
  stop.store(true);
  source.join();
}

}  // namespace
