#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pty_store/pty_store.hpp"

using corvel_core::pty_store::PtyChunk;
using corvel_core::pty_store::PtyStore;

namespace {

constexpr std::uint64_t kCap = PtyStore::kMaxBytes;

class PtyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store = PtyStore::new_in_memory("1000").value(); }

  std::uint64_t append(std::string_view text) {
    auto r = store->append(text);
    EXPECT_TRUE(r.has_value()) << r.error().payload();
    return r.has_value() ? *r : UINT64_MAX;
  }

  std::vector<PtyChunk> read(std::uint64_t from) {
    auto r = store->read_from(from);
    EXPECT_TRUE(r.has_value()) << r.error().payload();
    return r.has_value() ? *r : std::vector<PtyChunk>{};
  }

  // Fills the store with 4096-byte ASCII chunks up to exactly `bytes` (a multiple of 4096).
  void fill_ascii(std::uint64_t bytes) {
    const std::string chunk(4096, 'x');
    for (std::uint64_t i = 0; i < bytes / chunk.size(); ++i) append(chunk);
  }

  std::shared_ptr<PtyStore> store;
};

TEST_F(PtyStoreTest, OffsetsAdvanceByUtf8Bytes) {
  struct Step {
    std::string text;
    std::uint64_t offset;
  };
  // é is two bytes but one character: offsets count bytes, the stored size counts characters.
  const Step steps[] = {{"abc", 0}, {"\xC3\xA9", 3}, {"", 5}, {"\xE2\x94\x80\n", 5}, {"z", 9}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    EXPECT_EQ(append(step.text), step.offset);
  }
  EXPECT_EQ(store->total_bytes(), 10u);
  EXPECT_EQ(store->stored_size(), 7u);
  EXPECT_EQ(store->stored_size(), store->measured_size_for_test());
  // The empty text left no row behind to share offset 5 with the next chunk.
  EXPECT_EQ(read(0),
            (std::vector<PtyChunk>{{0, "abc"}, {3, "\xC3\xA9"}, {5, "\xE2\x94\x80\n"}, {9, "z"}}));
}

TEST_F(PtyStoreTest, ReadFromStartsAtTheFirstChunkAtOrAfterTheOffset) {
  EXPECT_TRUE(read(0).empty());
  EXPECT_TRUE(read(7).empty());

  append("ab");   // 0..2
  append("cde");  // 2..5
  append("f");    // 5..6
  struct Case {
    std::uint64_t from;
    std::vector<std::uint64_t> offsets;
  };
  const Case cases[] = {
      {0, {0, 2, 5}}, {1, {2, 5}}, {2, {2, 5}}, {3, {5}},
      {5, {5}},       {6, {}},     {1000, {}},  {UINT64_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    std::vector<std::uint64_t> got;
    for (const auto& chunk : read(c.from)) got.push_back(chunk.offset);
    EXPECT_EQ(got, c.offsets);
  }
}

TEST_F(PtyStoreTest, UnreadableMetaValueMeansOffsetZero) {
  struct Case {
    std::string value;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {"-5", 0},
      {"", 0},
      {"abc", 0},
      {" 7", 0},
      {"7 ", 0},
      {"+", 0},
      {"18446744073709551616", 0},  // one past 2^64 - 1
      {"+7", 7},
      {"4294967296", 4294967296},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("meta value '" + c.value + "'");
    store = PtyStore::new_in_memory("1000").value();
    append("hello");
    ASSERT_TRUE(store->exec_for_test("UPDATE meta SET value = '" + c.value + "'").has_value());
    EXPECT_EQ(store->total_bytes(), c.offset);
    EXPECT_EQ(append("x"), c.offset);
  }
}

// LENGTH stops at a NUL and folds a lead byte with every continuation byte after it;
// the running size has to agree with it on any text a terminal can produce.
TEST_F(PtyStoreTest, StoredSizeMatchesSqliteLengthForAnyText) {
  const std::string texts[] = {
      "plain",
      "\xC3\xA9t\xC3\xA9",
      "\xE6\x97\xA5\xE6\x9C\xAC",  // two CJK characters
      "\xF0\x9F\x98\x80!",         // emoji outside the BMP
      std::string("a\0b", 3),      // embedded NUL
      std::string("\0x", 2),       // leading NUL
      "\x80\x80z",                 // stray continuation bytes
      "\xC3",                      // cut two-byte character
      "\xE2\x82",                  // cut three-byte character
      "\xFF\x80\x80\x80\x80",      // invalid lead with a run of continuations
      "\xC3\xA9\x80",              // valid character followed by a stray continuation
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    append(text);
    EXPECT_EQ(store->stored_size(), store->measured_size_for_test());
  }
}

// Text the caller has already checked is counted eight bytes at a time: every place a
// character or a NUL can sit within a word, and a tail shorter than a word.
TEST_F(PtyStoreTest, StoredSizeOfKnownValidTextMatchesSqliteLength) {
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const std::size_t count = rng() % 40;
    for (std::size_t i = 0; i < count; ++i) text += pieces[rng() % 4];
    if (round % 5 == 0 && !text.empty()) text.insert(text.size() / 2, 1, '\0');
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_TRUE(store->append(text, PtyStore::Utf8::known_valid).has_value());
    ASSERT_EQ(store->stored_size(), store->measured_size_for_test());
  }
}

TEST_F(PtyStoreTest, ReadFromLeavesOutChunksThatAreNotValidUtf8) {
  append("ok");
  append("\xFF");
  append(std::string("a\0b", 3));
  EXPECT_EQ(read(0), (std::vector<PtyChunk>{{0, "ok"}, {3, std::string("a\0b", 3)}}));
}

TEST_F(PtyStoreTest, FailedInsertLeavesTheTotalAlone) {
  append("abc");
  ASSERT_TRUE(store
                  ->exec_for_test("CREATE TRIGGER no_insert BEFORE INSERT ON pty_output "
                                  "BEGIN SELECT RAISE(ABORT, 'no room'); END")
                  .has_value());
  auto r = store->append("def");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Process error: PT store insert failed: no room");
  EXPECT_EQ(store->total_bytes(), 3u);
  EXPECT_EQ(store->stored_size(), 3u);
}

// --- the size cap

TEST_F(PtyStoreTest, ExactlyTheCapKeepsEverythingOneByteMoreTrims) {
  fill_ascii(kCap);
  EXPECT_EQ(store->total_bytes(), kCap);
  EXPECT_EQ(read(0).size(), kCap / 4096);
  EXPECT_EQ(store->measured_size_for_test(), kCap);

  EXPECT_EQ(append("!"), kCap);
  const auto chunks = read(0);
  ASSERT_FALSE(chunks.empty());
  EXPECT_GT(chunks.front().offset, 0u);
  EXPECT_EQ(chunks.back(), (PtyChunk{kCap, "!"}));
  EXPECT_LE(store->measured_size_for_test(), kCap);
  EXPECT_EQ(store->stored_size(), store->measured_size_for_test());
  EXPECT_EQ(store->total_bytes(), kCap + 1);
}

// The cap is on characters, as SQLite measures text: 12 MiB of two-byte characters is
// 6 Mi characters and stays whole.
TEST_F(PtyStoreTest, MultiByteTextPastTheByteCapIsNotTrimmed) {
  std::string chunk;
  for (int i = 0; i < 2048; ++i) chunk += "\xC3\xA9";
  const std::uint64_t n = 12 * 1024 * 1024 / chunk.size();
  for (std::uint64_t i = 0; i < n; ++i) append(chunk);
  EXPECT_EQ(store->total_bytes(), n * chunk.size());
  EXPECT_EQ(read(0).front().offset, 0u);
  EXPECT_EQ(store->stored_size(), n * 2048);
  EXPECT_EQ(store->stored_size(), store->measured_size_for_test());
}

// A long-running terminal: random chunk sizes and mixed text, three times the cap.
TEST_F(PtyStoreTest, TrimmingKeepsTheNewestTextWithinTheCap) {
  std::mt19937 rng(7);
  std::vector<std::string> appended;
  std::vector<std::uint64_t> offsets;
  std::uint64_t expected_offset = 0;
  std::uint64_t previous_size = 0;
  int trims = 0;
  while (expected_offset < 3 * kCap) {
    std::string text;
    switch (rng() % 4) {
      case 0:
        text = std::string(4096, static_cast<char>('a' + rng() % 26));
        break;
      case 1:
        for (auto k = rng() % 600 + 1; k > 0; --k) text += "\xE2\x94\x80";
        break;
      default:
        text = std::string(rng() % 200 + 1, 'x');
        break;
    }
    const std::uint64_t offset = append(text);
    ASSERT_EQ(offset, expected_offset);
    expected_offset += text.size();
    appended.push_back(text);
    offsets.push_back(offset);

    const std::uint64_t size = store->stored_size();
    if (size < previous_size) {
      ++trims;
      ASSERT_LE(size, kCap);
      ASSERT_EQ(size, store->measured_size_for_test());
    }
    previous_size = size;
  }
  EXPECT_GE(trims, 2);
  EXPECT_EQ(store->total_bytes(), expected_offset);
  EXPECT_EQ(store->stored_size(), store->measured_size_for_test());
  EXPECT_LE(store->measured_size_for_test(), kCap);

  // What is left is an unbroken run of the newest chunks, oldest first, and a read from
  // before it starts at its first chunk.
  const auto kept = read(0);
  ASSERT_FALSE(kept.empty());
  ASSERT_GT(kept.front().offset, 0u);
  const std::size_t first = appended.size() - kept.size();
  for (std::size_t i = 0; i < kept.size(); ++i) {
    ASSERT_EQ(kept[i].offset, offsets[first + i]) << i;
    ASSERT_EQ(kept[i].data, appended[first + i]) << i;
  }
  EXPECT_EQ(read(kept.front().offset - 1), kept);
}

TEST_F(PtyStoreTest, ChunkLargerThanTheCapIsKeptAlone) {
  append("old");
  const std::string huge(kCap + 10, 'h');
  EXPECT_EQ(append(huge), 3u);
  const auto chunks = read(0);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].offset, 3u);
  EXPECT_EQ(store->stored_size(), huge.size());
  EXPECT_EQ(append("new"), 3 + huge.size());
  EXPECT_EQ(read(0), (std::vector<PtyChunk>{{3 + huge.size(), "new"}}));
  EXPECT_EQ(store->stored_size(), store->measured_size_for_test());
}

TEST_F(PtyStoreTest, FailedTrimKeepsTheChunkAndTheTotalAndRetriesLater) {
  fill_ascii(kCap);
  ASSERT_TRUE(store
                  ->exec_for_test("CREATE TRIGGER no_delete BEFORE DELETE ON pty_output "
                                  "BEGIN SELECT RAISE(ABORT, 'locked'); END")
                  .has_value());
  auto r = store->append("!");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().payload(), "PT store truncate failed: locked");
  EXPECT_EQ(store->total_bytes(), kCap + 1);
  EXPECT_EQ(read(kCap), (std::vector<PtyChunk>{{kCap, "!"}}));
  EXPECT_EQ(store->stored_size(), kCap + 1);
  EXPECT_EQ(store->stored_size(), store->measured_size_for_test());

  ASSERT_TRUE(store->exec_for_test("DROP TRIGGER no_delete").has_value());
  EXPECT_EQ(append("?"), kCap + 1);
  EXPECT_LE(store->stored_size(), kCap);
  EXPECT_EQ(store->stored_size(), store->measured_size_for_test());
}

}  // namespace

namespace {

using corvel_core::pty_store::PtyRecording;

class PtyStoreRecordingTest : public PtyStoreTest {
 protected:
  PtyRecording recording() {
    auto r = store->read_recording();
    EXPECT_TRUE(r.has_value()) << r.error().payload();
    return r.has_value() ? *r : PtyRecording{};
  }
};

// A read from inside a chunk starts with that chunk, so a wait from the end of an earlier
// match sees the rest of it.
TEST_F(PtyStoreRecordingTest, ReadSinceIncludesTheChunkHoldingTheOffset) {
  append("abc");
  append("defg");
  append("h");
  struct Case {
    std::uint64_t from;
    std::vector<PtyChunk> want;
  };
  const Case cases[] = {
      {0, {{0, "abc"}, {3, "defg"}, {7, "h"}}},
      {2, {{0, "abc"}, {3, "defg"}, {7, "h"}}},
      {3, {{3, "defg"}, {7, "h"}}},
      {6, {{3, "defg"}, {7, "h"}}},
      {8, {{7, "h"}}},
      {UINT64_MAX, {{7, "h"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto got = store->read_since(c.from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(PtyStoreRecordingTest, ChunksAndResizesCarryNonDecreasingTimesInStreamOrder) {
  ASSERT_TRUE(store->record_resize(80, 24).has_value());
  append("one");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(store->record_resize(100, 30).has_value());
  append("two");
  const auto rec = recording();
  EXPECT_FALSE(rec.trimmed);
  ASSERT_EQ(rec.chunks.size(), 2u);
  ASSERT_EQ(rec.resizes.size(), 2u);
  EXPECT_EQ(rec.resizes[0].offset, 0u);
  EXPECT_EQ(rec.resizes[0].cols, 80);
  EXPECT_EQ(rec.resizes[1].offset, 3u);
  EXPECT_EQ(rec.resizes[1].cols, 100);
  EXPECT_EQ(rec.resizes[1].rows, 30);
  EXPECT_LE(rec.resizes[0].micros, rec.chunks[0].micros);
  EXPECT_GE(rec.resizes[1].micros, rec.chunks[0].micros + 20000);
  EXPECT_LE(rec.resizes[1].micros, rec.chunks[1].micros);
  const auto age = std::chrono::system_clock::now() - rec.started;
  EXPECT_GE(age, std::chrono::milliseconds(20));
  EXPECT_LT(age, std::chrono::seconds(10));
}

// Resizing with no output between keeps only the last size (after the first), so a
// client that resizes in a loop cannot grow the store.
TEST_F(PtyStoreRecordingTest, ResizesWithoutOutputBetweenReplaceEachOther) {
  ASSERT_TRUE(store->record_resize(80, 24).has_value());
  for (std::uint16_t cols = 90; cols < 200; ++cols) {
    ASSERT_TRUE(store->record_resize(cols, 40).has_value());
  }
  append("x");
  ASSERT_TRUE(store->record_resize(120, 50).has_value());
  const auto rec = recording();
  ASSERT_EQ(rec.resizes.size(), 3u);
  EXPECT_EQ(rec.resizes[0].cols, 80);
  EXPECT_EQ(rec.resizes[1].cols, 199);
  EXPECT_EQ(rec.resizes[2].cols, 120);
  EXPECT_EQ(rec.resizes[2].offset, 1u);
}

// After trimming, the recording starts with the size the oldest retained chunk was
// written for, and sizes older than that are gone from the store too.
TEST_F(PtyStoreRecordingTest, TrimmedRecordingStartsWithTheSizeInEffect) {
  ASSERT_TRUE(store->record_resize(80, 24).has_value());
  append("a");
  ASSERT_TRUE(store->record_resize(100, 30).has_value());
  append("b");
  ASSERT_TRUE(store->record_resize(132, 43).has_value());
  fill_ascii(kCap);
  const auto rec = recording();
  EXPECT_TRUE(rec.trimmed);
  ASSERT_FALSE(rec.chunks.empty());
  EXPECT_GT(rec.chunks.front().offset, 2u);
  ASSERT_EQ(rec.resizes.size(), 1u);
  EXPECT_EQ(rec.resizes[0].cols, 132);
  EXPECT_EQ(rec.resizes[0].rows, 43);
  EXPECT_EQ(store->measured_size_for_test(), store->stored_size());
}

}  // namespace
