#pragma once
// A terminal session's scrollback: output chunks tagged with their byte offset in
// the output stream, kept in a private in-memory SQLite database, capped at 10 MiB.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace corvel_core::pty_store {

/// One stored piece of output.
struct PtyChunk {
  std::uint64_t offset = 0;  ///< byte offset of the chunk's first byte in the stream
  std::string data;          ///< the chunk's text exactly as appended
  friend bool operator==(const PtyChunk&, const PtyChunk&) = default;
};

/// One stored piece of output with the time it was stored.
struct TimedChunk {
  std::uint64_t offset = 0;
  std::uint64_t micros = 0;  ///< microseconds after the store was opened
  std::string data;
};

/// A change of the terminal's size, placed in the output stream: it took effect before
/// the chunk at offset.
struct PtyResize {
  std::uint64_t offset = 0;
  std::uint64_t micros = 0;  ///< microseconds after the store was opened
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

/// What a recording of the session is made from.
struct PtyRecording {
  std::chrono::system_clock::time_point started;  ///< wall time of micros 0
  std::vector<TimedChunk> chunks;                 ///< every retained chunk, oldest first
  /// The size the oldest retained chunk was written for (the starting size when nothing
  /// was trimmed), then every later size, in stream order.
  std::vector<PtyResize> resizes;
  bool trimmed = false;  ///< whether the oldest output is gone
};

class PtyStore {
 public:
  /// Size cap of the retained scrollback.
  static constexpr std::uint64_t kMaxBytes = 10485760;

  /// Opens a fresh in-memory database with the schema and a zero running total.
  static error::Result<std::shared_ptr<PtyStore>> new_in_memory(std::string sandbox_id);

  ~PtyStore();
  PtyStore(const PtyStore&) = delete;
  PtyStore& operator=(const PtyStore&) = delete;

  /// Whether appended text is known to be strict UTF-8 (a session reader's decoded
  /// output always is), so that the store need not check it again.
  enum class Utf8 { unchecked, known_valid };

  /// Stores one chunk; returns the offset it was given (the running total before it).
  /// An empty text stores nothing and returns the running total.
  error::Result<std::uint64_t> append(std::string_view text, Utf8 utf8 = Utf8::unchecked);

  /// Every retained chunk whose offset is at least from_offset (or, when from_offset
  /// lies below the oldest retained chunk, every retained chunk), oldest first.
  /// Stops after the chunk that brings the text read to max_bytes or more, so a long
  /// scrollback can be read a page at a time without holding the store meanwhile.
  error::Result<std::vector<PtyChunk>> read_from(
      std::uint64_t from_offset, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

  /// How many chunks, and bytes of text, read_from(from_offset) would give now.
  struct Extent {
    std::size_t chunks = 0;
    std::uint64_t bytes = 0;
  };
  Extent extent_from(std::uint64_t from_offset);

  /// The retained chunk holding the byte at offset and every later one (every retained
  /// chunk when offset lies below the oldest), oldest first.
  error::Result<std::vector<PtyChunk>> read_since(std::uint64_t offset);

  /// Notes that the terminal now has this size (the first call gives its starting size).
  error::Result<void> record_resize(std::uint16_t cols, std::uint16_t rows);

  /// The retained chunks with their times and the sizes they were written for.
  error::Result<PtyRecording> read_recording();

  /// The running total: the offset the next chunk will get.
  std::uint64_t total_bytes();

  /// The measure of the retained text that trimming uses; always equal to
  /// SELECT SUM(LENGTH(data)) over the store's rows.
  std::uint64_t stored_size();

  /// The id written into every row and into the meta key.
  const std::string& sandbox_id() const { return sandbox_id_; }

  /// Test hook: SELECT COALESCE(SUM(LENGTH(data)),0) FROM pty_output, run on the database.
  std::uint64_t measured_size_for_test();
  /// Test hook: runs a SQL script on the store's connection, to damage or constrain it.
  error::Result<void> exec_for_test(const std::string& sql);

  /// The connection, its kept statements and the size mirror (defined in the source).
  struct Impl;

 private:
  PtyStore(std::string sandbox_id, std::unique_ptr<Impl> impl);
  std::string sandbox_id_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvel_core::pty_store
