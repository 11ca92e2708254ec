// The asciicast v2 writer, read back with the test's own player-side reader.

#include <gtest/gtest.h>

#include <chrono>

#include "pty_store/asciicast.hpp"
#include "support/asciicast_reader.hpp"

using corvel_core::pty_store::PtyRecording;
using corvel_core::pty_store::to_asciicast;

namespace {

// Builds a recording that starts at 1700000000 s; the second field of each chunk and resize is a
// microsecond offset from that start, so 2500000 becomes the event time 2.5.
PtyRecording sample(bool trimmed) {
  PtyRecording r;
  r.started = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  r.trimmed = trimmed;
  // The first chunk holds escape sequences and CRLF. The second holds a two-byte UTF-8 character,
  // a quote and a backslash, so the output must survive JSON escaping byte for byte.
  r.chunks = {{10, 2500000, "\x1b[1mbold\x1b[0m\r\n"}, {25, 3000000, "caf\xC3\xA9 \"q\"\\"}};
  // The resize at offset zero supplies the header's 80x24. The later two become "r" events at 2.75
  // and 3.1 s, placed between the output events by time.
  r.resizes = {{0, 0, 80, 24}, {25, 2750000, 120, 40}, {33, 3100000, 100, 30}};
  return r;
}

TEST(AsciicastTest, HeaderAndEventsInStreamOrder) {
  std::string error;
  auto cast = corvel_test::read_cast(to_asciicast(sample(false), "zsh"), error);
  ASSERT_TRUE(cast) << error;
  EXPECT_EQ(cast->header.at("version"), 2);
  EXPECT_EQ(cast->header.at("width"), 80);
  EXPECT_EQ(cast->header.at("height"), 24);
  EXPECT_EQ(cast->header.at("timestamp"), 1700000000);
  EXPECT_EQ(cast->header.at("title"), "zsh");
  // Two output chunks and two later resizes; the resize at time zero is not an event.
  ASSERT_EQ(cast->events.size(), 4u);
  const std::pair<double, std::string> want[] = {{2.5, "o"}, {2.75, "r"}, {3.0, "o"}, {3.1, "r"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(cast->events[i].time, want[i].first) << i;
    EXPECT_EQ(cast->events[i].code, want[i].second) << i;
  }
  EXPECT_EQ(cast->output(), "\x1b[1mbold\x1b[0m\r\ncaf\xC3\xA9 \"q\"\\");
  EXPECT_EQ(cast->resizes(), (std::vector<std::string>{"120x40", "100x30"}));
}

// A trimmed recording starts at its oldest chunk: time zero and the header's date there.
TEST(AsciicastTest, TrimmedRecordingStartsAtItsOldestChunk) {
  auto r = sample(true);
  // This resize lies before the oldest chunk at 2.5 s, so it gives the header its 132 width
  // instead of becoming an event. Times count from 2.5 s, so the last resize lands at 3.1 - 2.5 =
  // 0.6, and the whole seconds of 1700000002.5 give the header's timestamp.
  r.resizes.front() = {5, 2400000, 132, 43};
  std::string error;
  auto cast = corvel_test::read_cast(to_asciicast(r, "sh"), error);
  ASSERT_TRUE(cast) << error;
  EXPECT_EQ(cast->header.at("width"), 132);
  EXPECT_EQ(cast->header.at("timestamp"), 1700000002);
  ASSERT_EQ(cast->events.size(), 4u);
  EXPECT_DOUBLE_EQ(cast->events[0].time, 0.0);
  EXPECT_DOUBLE_EQ(cast->events[1].time, 0.25);
  EXPECT_DOUBLE_EQ(cast->events[3].time, 0.6);
}

}  // namespace
