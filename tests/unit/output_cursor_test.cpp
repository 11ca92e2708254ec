// The output cursor against a real store and broadcast channel, written the way a
// session's reader writes them: the store first, then the channel.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/output_cursor.hpp"

using namespace corvel_core::process;
using corvel_core::pty_store::PtyChunk;
using corvel_core::pty_store::PtyStore;

namespace {

class OutputCursorTest : public ::testing::Test {
 protected:
  // Stores text as one row and, unless told not to, sends it.
  void write(const std::string& text, bool send = true) {
    const std::uint64_t offset = store->append(text).value();
    if (send) tx.send(std::make_shared<const OutputChunk>(OutputChunk{offset, text}));
  }
  OutputCursor cursor() { return OutputCursor(tx.subscribe(), store); }

  // Everything the cursor hands out until the channel is empty, the store's parts
  // bracketed, and "|" for each Behind.
  std::string drain(OutputCursor& c) {
    std::string out;
    for (;;) {
      auto step = c.next();
      if (auto* fresh = std::get_if<OutputCursor::Fresh>(&step)) {
        out += fresh->text();
      } else if (std::holds_alternative<OutputCursor::Behind>(step)) {
        out += "|";
        for (const auto& part : c.take_stored().value()) out += "[" + part.data + "]";
      } else {
        return out;
      }
    }
  }

  std::shared_ptr<PtyStore> store = PtyStore::new_in_memory("1000").value();
  broadcast::Sender tx{4};
};

TEST_F(OutputCursorTest, StoredOutputThenLiveWithoutRepeatsOrHoles) {
  write("old ");
  auto c = cursor();
  write("live1 ");
  // The replay reads the store, which already holds the first live chunk too.
  std::string seen;
  for (const auto& part : c.take_stored().value()) seen += part.data;
  EXPECT_EQ(seen, "old live1 ");
  write("live2");
  // The live item the store already gave is passed over.
  EXPECT_EQ(drain(c), "live2");
  EXPECT_EQ(c.position(), 15u);
}

TEST_F(OutputCursorTest, GapsAndLagsAreFilledFromTheStore) {
  auto c = cursor();
  write("a");
  write("b", /*send=*/false);  // never reaches the channel: a gap
  write("c");
  EXPECT_EQ(drain(c), "a|[b][c]");

  // More items than the channel keeps: the oldest are lost, and fetched.
  for (const char* t : {"1", "2", "3", "4", "5", "6"}) write(t);
  EXPECT_EQ(drain(c), "|[1][2][3][4][5][6]");
  EXPECT_EQ(c.position(), 9u);
}

TEST_F(OutputCursorTest, TakeCutsAtThePositionAndStopsBeforeUntil) {
  write("hello ");
  write("world");
  write("!");
  auto c = cursor();
  c.seek(3);
  // A wait that starts inside a chunk sees the rest of it.
  auto parts = c.take(OutputCursor::read_store(*store, 3).value(), /*until=*/11);
  EXPECT_EQ(parts, (std::vector<PtyChunk>{{3, "lo "}, {6, "world"}}));
  EXPECT_EQ(c.position(), 11u);
  // Pages from the position on.
  auto page = c.take_stored(1);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, (std::vector<PtyChunk>{{11, "!"}}));
  EXPECT_TRUE(c.take_stored().value().empty());
}

TEST_F(OutputCursorTest, TrimmedOutputShowsAsAPartAfterThePosition) {
  auto c = cursor();
  // The store keeps only the newest 10 MiB: the first row goes.
  const std::string big(PtyStore::kMaxBytes, 'x');
  write("first", /*send=*/false);
  write(big, /*send=*/false);
  auto parts = c.take_stored().value();
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.front().offset, 5u) << "starts after the hole";
  EXPECT_EQ(c.position(), 5u + big.size());
}

TEST_F(OutputCursorTest, ClosedOnceTheSendersAreGone) {
  auto c = cursor();
  write("end");
  tx = broadcast::Sender(4);
  EXPECT_EQ(drain(c), "end");
  EXPECT_TRUE(std::holds_alternative<broadcast::Closed>(c.next()));
}

}  // namespace
