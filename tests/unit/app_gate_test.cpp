// An application's gate: one request at a time; the requests waiting when a call to
// the application times out give up at once, later ones try it again, and an answer
// ends the stuck mark.

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "accessibility/atspi/app_gate.hpp"

namespace {

using corvel_core::accessibility::atspi::AppGate;
using corvel_core::accessibility::atspi::Clock;
using Entry = AppGate::Entry;
using std::chrono::milliseconds;

constexpr auto kLong = std::chrono::seconds(5);

// Enters the gate on another thread, as a request arriving now.
std::future<Entry> enter_later(AppGate& gate, Clock::duration patience = kLong) {
  const auto arrival = Clock::now();
  return std::async(std::launch::async,
                    [&gate, arrival, patience] { return gate.enter(arrival, arrival + patience); });
}

bool still_waiting(std::future<Entry>& f) {
  return f.wait_for(milliseconds(50)) == std::future_status::timeout;
}

TEST(AppGateTest, WaitersGiveUpWhenTheHolderTimesOutAndLaterArrivalsTryAgain) {
  AppGate gate;
  const auto first = Clock::now();
  ASSERT_EQ(gate.enter(first, first + kLong), Entry::entered);
  auto a = enter_later(gate);
  auto b = enter_later(gate);
  EXPECT_TRUE(still_waiting(a));

  const auto start = Clock::now();
  gate.timed_out();
  EXPECT_EQ(a.get(), Entry::stuck);
  EXPECT_EQ(b.get(), Entry::stuck);
  EXPECT_LT(Clock::now() - start, milliseconds(500));

  // Arriving after the timeout: waits for the turn, then gets it.
  auto c = enter_later(gate);
  EXPECT_TRUE(still_waiting(c));
  gate.leave();
  EXPECT_EQ(c.get(), Entry::entered);

  // It times out too: a request that was waiting meanwhile gives up, even after an
  // answer ends the mark for those that come later.
  auto d = enter_later(gate);
  EXPECT_TRUE(still_waiting(d));
  gate.timed_out();
  EXPECT_EQ(d.get(), Entry::stuck);
  gate.answered();
  auto e = enter_later(gate);
  EXPECT_TRUE(still_waiting(e));
  gate.leave();
  EXPECT_EQ(e.get(), Entry::entered);
  gate.leave();
}

TEST(AppGateTest, ATurnThatDoesNotComeEndsAtTheDeadline) {
  AppGate gate;
  const auto now = Clock::now();
  ASSERT_EQ(gate.enter(now, now + kLong), Entry::entered);
  const auto start = Clock::now();
  EXPECT_EQ(enter_later(gate, milliseconds(200)).get(), Entry::late);
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  gate.leave();
  // A free gate is entered at once, whatever it was before.
  EXPECT_EQ(enter_later(gate, milliseconds(1)).get(), Entry::entered);
}

}  // namespace
