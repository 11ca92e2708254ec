#pragma once
// Following one session's output from an offset: the live items of its broadcast
// channel, and from its store whatever the channel could not deliver (output before the
// subscription, a gap between items, items a slow receiver lost). The terminal
// WebSocket and the waits on output both read a session this way; each keeps its own
// pace and decides where the store is read (here, or on a blocking thread).

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "error/app_error.hpp"
#include "process/broadcast.hpp"
#include "pty_store/pty_store.hpp"

namespace corvel_core::process {

class OutputCursor {
 public:
  /// Read the whole rest of the store, not a page.
  static constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
  /// No offset limit.
  static constexpr std::uint64_t kNoEnd = std::numeric_limits<std::uint64_t>::max();

  /// New live output: the text of item from skip on, which starts at position().
  struct Fresh {
    broadcast::Item item;
    std::size_t skip = 0;
    std::uint64_t offset() const { return item->offset + skip; }
    std::string_view text() const { return std::string_view(item->text).substr(skip); }
  };
  /// The channel lost output before the item it had next: a gap between items
  /// (lost_items 0) or items dropped for a receiver that fell behind. The output after
  /// position() is in the store.
  struct Behind {
    std::uint64_t lost_items = 0;
  };
  using Step = std::variant<Fresh, Behind, broadcast::Empty, broadcast::Closed>;

  /// Subscribes to session pid's output and then takes its store, so that no output
  /// falls between the two; the position is 0. Errors: the session is unknown.
  static error::Result<OutputCursor> open(std::uint32_t pid);
  /// A cursor at offset 0 over a receiver and the store its sender writes first.
  OutputCursor(broadcast::Receiver rx, std::shared_ptr<pty_store::PtyStore> store);

  /// Offset just past the last byte handed out.
  std::uint64_t position() const { return position_; }
  /// Continues from offset (output before it is not handed out).
  void seek(std::uint64_t offset) { position_ = offset; }
  const std::shared_ptr<pty_store::PtyStore>& store() const { return store_; }
  /// The receiving end, for its waker and pacing.
  broadcast::Receiver& channel() { return rx_; }

  /// The channel's next item past position() (items already handed out from the store
  /// are passed over), Behind when output is missing before it, Empty, or Closed.
  Step next();

  /// Stored chunks from offset from on (the one holding from first), oldest first; with
  /// a page size, only until the chunk that brings the text to page bytes (from must
  /// then lie at a chunk's start). Safe on any thread.
  static error::Result<std::vector<pty_store::PtyChunk>> read_store(pty_store::PtyStore& store,
                                                                    std::uint64_t from,
                                                                    std::size_t page = kWhole);
  /// The parts of chunks (as read_store gives them) not yet handed out, each cut at
  /// position(), leaving chunks that start at or past until; moves position() past them.
  /// A part that starts after the old position() follows output the store no longer holds.
  std::vector<pty_store::PtyChunk> take(std::vector<pty_store::PtyChunk> chunks,
                                        std::uint64_t until = kNoEnd);
  /// read_store from position() and take, on this thread.
  error::Result<std::vector<pty_store::PtyChunk>> take_stored(std::size_t page = kWhole,
                                                              std::uint64_t until = kNoEnd);

 private:
  broadcast::Receiver rx_;
  std::shared_ptr<pty_store::PtyStore> store_;
  std::uint64_t position_ = 0;
};

}  // namespace corvel_core::process
