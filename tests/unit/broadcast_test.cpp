#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "process/broadcast.hpp"

using namespace corvel_core::process;
using namespace corvel_core::process::broadcast;

namespace {

Item chunk(std::uint64_t offset) {
  return std::make_shared<const OutputChunk>(OutputChunk{offset, std::to_string(offset)});
}

// The next item's offset, or -1 for anything that is not an item.
std::int64_t next_offset(Receiver& rx) {
  auto r = rx.try_recv();
  if (auto* item = std::get_if<Item>(&r)) return static_cast<std::int64_t>((*item)->offset);
  return -1;
}

TEST(BroadcastTest, ReceiverSeesOnlyItemsSentAfterItWasMade) {
  Sender tx(8);
  EXPECT_EQ(tx.send(chunk(0)), 0u);
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(chunk(1)), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.send(chunk(2)), 2u);

  EXPECT_EQ(next_offset(early), 1);
  EXPECT_EQ(next_offset(early), 2);
  EXPECT_TRUE(std::holds_alternative<Empty>(early.try_recv()));
  EXPECT_EQ(next_offset(late), 2);
  EXPECT_TRUE(std::holds_alternative<Empty>(late.try_recv()));
}

TEST(BroadcastTest, LaggedReceiverIsToldOnceThenResumesAtOldestRetained) {
  struct Case {
    std::size_t sent;
    std::uint64_t skipped;  // 0: no Lagged expected
  };
  constexpr std::size_t kCapacity = 4;
  for (const Case c : {Case{4, 0}, Case{5, 1}, Case{11, 7}}) {
    SCOPED_TRACE(c.sent);
    Sender tx(kCapacity);
    auto rx = tx.subscribe();
    for (std::size_t i = 0; i < c.sent; ++i) tx.send(chunk(i));

    if (c.skipped > 0) {
      auto r = rx.try_recv();
      ASSERT_TRUE(std::holds_alternative<Lagged>(r));
      EXPECT_EQ(std::get<Lagged>(r).skipped, c.skipped);
    }
    for (std::size_t i = c.sent - kCapacity; i < c.sent; ++i) {
      EXPECT_EQ(next_offset(rx), static_cast<std::int64_t>(i));
    }
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
  }
}

TEST(BroadcastTest, ClosedOnlyAfterLastSenderGoneAndRemainderDrained) {
  auto tx = std::make_unique<Sender>(4);
  auto copy = std::make_unique<Sender>(*tx);
  auto rx = tx->subscribe();
  tx->send(chunk(7));
  tx.reset();
  EXPECT_EQ(next_offset(rx), 7);
  EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));

  // The moved-from copy stays alive but must not keep the channel open.
  auto last = std::make_unique<Sender>(std::move(*copy));
  last->send(chunk(8));
  last.reset();
  EXPECT_EQ(next_offset(rx), 8);
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv()));
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv()));
}

TEST(BroadcastTest, ReceiverCountFollowsLiveReceivers) {
  Sender tx(4);
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto a = tx.subscribe();
  {
    auto b = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
    Receiver c(std::move(b));
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  a = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(BroadcastTest, ConcurrentReceiverSeesEverythingInOrderOrIsToldWhatItMissed) {
  constexpr std::uint64_t kItems = 20000;
  Sender tx(16);
  auto rx = tx.subscribe();
  std::thread producer([tx, n = kItems]() mutable {
    for (std::uint64_t i = 0; i < n; ++i) tx.send(chunk(i));
  });
  tx = Sender(1);  // the producer's copy is now the only sending end

  std::uint64_t expected = 0;
  bool closed = false;
  while (!closed) {
    auto r = rx.try_recv();
    if (auto* item = std::get_if<Item>(&r)) {
      EXPECT_EQ((*item)->offset, expected);
      expected = (*item)->offset + 1;
    } else if (auto* lag = std::get_if<Lagged>(&r)) {
      expected += lag->skipped;
    } else {
      closed = std::holds_alternative<Closed>(r);
    }
  }
  producer.join();
  EXPECT_EQ(expected, kItems);
}

}  // namespace
