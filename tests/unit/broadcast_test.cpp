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

Item bytes(std::uint64_t offset, std::size_t size) {
  return std::make_shared<const OutputChunk>(OutputChunk{offset, std::string(size, 'x')});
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

// A chunk is up to 64 KiB: one that every receiver has taken is freed at the next send,
// not kept until the ring comes round, while one a receiver still lacks stays.
TEST(BroadcastTest, ItemsEveryReceiverTookAreReleasedAtTheNextSend) {
  Sender tx(8);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  const Item first = chunk(0);
  const Item second = chunk(1);
  tx.send(first);
  tx.send(second);
  EXPECT_EQ(next_offset(fast), 0);
  EXPECT_EQ(next_offset(fast), 1);
  EXPECT_EQ(next_offset(slow), 0);
  tx.send(chunk(2));
  EXPECT_EQ(first.use_count(), 1) << "taken by both receivers";
  EXPECT_EQ(second.use_count(), 2) << "the slow receiver has not taken it yet";
  EXPECT_EQ(next_offset(slow), 1);
  EXPECT_EQ(next_offset(slow), 2);
  EXPECT_EQ(next_offset(fast), 2);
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

// Large chunks are bounded by their bytes too: a receiver that stopped reading holds at
// most max_bytes of them (the newest always), is told what it lost, and goes on from the
// oldest kept; what it lost is freed.
TEST(BroadcastTest, ItemsPastTheByteLimitAreDroppedOldestFirst) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {{100, 100, 100, 100}, 0},      // exactly the limit
      {{100, 100, 100, 100, 1}, 1},   // one byte over drops a whole item
      {{300, 300, 300}, 2},           // a large item leaves room for nothing older
      {{50, 500, 50}, 2},             // an item over the limit by itself is kept alone
      {{10, 10, 10, 10, 10, 10}, 2},  // the ring's count binds first
  };
  constexpr std::size_t kLimit = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sizes));
    Sender tx(4, {}, kLimit);
    auto rx = tx.subscribe();
    std::vector<std::weak_ptr<const OutputChunk>> sent;
    std::uint64_t offset = 0;
    for (std::size_t size : c.sizes) {
      Item item = bytes(offset, size);
      sent.push_back(item);
      tx.send(std::move(item));
      offset += size;
    }
    if (c.skipped > 0) {
      auto r = rx.try_recv();
      ASSERT_TRUE(std::holds_alternative<Lagged>(r));
      EXPECT_EQ(std::get<Lagged>(r).skipped, c.skipped);
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].expired(), i < c.skipped) << "item " << i;
    }
    for (std::size_t i = c.skipped; i < c.sizes.size(); ++i) {
      auto r = rx.try_recv();
      ASSERT_TRUE(std::holds_alternative<Item>(r)) << "item " << i;
      EXPECT_EQ(std::get<Item>(r)->text.size(), c.sizes[i]);
    }
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
  }
}

// What every receiver has taken no longer counts against the limit: a receiver one item
// behind never loses one.
TEST(BroadcastTest, ByteLimitCountsOnlyWhatSomeReceiverLacks) {
  Sender tx(8, {}, 200);
  auto rx = tx.subscribe();
  tx.send(bytes(0, 80));
  for (std::uint64_t i = 1; i < 20; ++i) {
    tx.send(bytes(i * 80, 80));
    EXPECT_EQ(next_offset(rx), static_cast<std::int64_t>((i - 1) * 80));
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

TEST(BroadcastTest, WakerFiresOncePerWaitAndAtClose) {
  auto tx = std::make_unique<Sender>(8);
  auto rx = tx->subscribe();
  int wakes = 0;
  tx->send(chunk(0));
  rx.set_waker([&] { ++wakes; });
  EXPECT_EQ(wakes, 1) << "an item already waiting wakes at once";
  tx->send(chunk(1));
  EXPECT_EQ(wakes, 1) << "owed only after try_recv found nothing";
  while (!std::holds_alternative<Empty>(rx.try_recv())) {
  }
  tx->send(chunk(2));
  tx->send(chunk(3));
  EXPECT_EQ(wakes, 2);
  while (!std::holds_alternative<Empty>(rx.try_recv())) {
  }
  tx.reset();
  EXPECT_EQ(wakes, 3) << "the close wakes a waiting receiver";
  EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_recv()));
}

// The sender waits for a paced receiver more than `high` behind until it is back
// within `low`, for nobody else, and never for one that has stopped reading.
TEST(BroadcastTest, PacedReceiversHoldTheSenderBackWhileTheyRead) {
  using namespace std::chrono_literals;
  const Pacing pacing{100, 40, 300ms};
  std::atomic<bool> stop{false};
  Sender tx(64, pacing);
  auto unpaced = tx.subscribe();
  auto rx = tx.subscribe();
  rx.pace(0);
  tx.send(bytes(0, 100));
  EXPECT_FALSE(tx.wait_for_readers(stop)) << "at the high mark, not past it";
  tx.send(bytes(100, 50));

  // Progress to within `low` releases the sender; progress that stays above does not.
  std::atomic<bool> waited{false};
  std::thread sender([&] { waited = tx.wait_for_readers(stop); });
  std::this_thread::sleep_for(50ms);
  rx.delivered(100);  // 50 behind: still above low
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waited.load());
  rx.delivered(120);  // 30 behind
  sender.join();
  EXPECT_TRUE(waited.load());

  // A receiver that confirms nothing stops holding the sender after the idle time.
  tx.send(bytes(150, 200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(tx.wait_for_readers(stop));
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_GE(held, 250ms);
  EXPECT_LT(held, 5s);
  EXPECT_FALSE(tx.wait_for_readers(stop)) << "an idle receiver holds nobody back";
  rx.delivered(350);  // reading again: it holds the sender once more
  tx.send(bytes(350, 200));
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);
    rx.delivered(550);
  });
  EXPECT_TRUE(tx.wait_for_readers(stop));
  reader.join();

  // Stop and a departing receiver both end a wait.
  tx.send(bytes(550, 200));
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  EXPECT_TRUE(tx.wait_for_readers(stop));
  stopper.join();
  stop = false;
  rx.delivered(750);
  tx.send(bytes(750, 200));
  std::thread leaver([&] {
    std::this_thread::sleep_for(50ms);
    Receiver gone(std::move(rx));
  });
  EXPECT_TRUE(tx.wait_for_readers(stop));
  leaver.join();
}

}  // namespace
