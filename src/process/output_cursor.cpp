/*
 * Follows one session's output through position_, the offset just past the last byte handed out.
 * next consumes live channel items, trimming or passing over what is already out. It returns
 * Behind when output is missing before the next item. The caller then reads the store with
 * take_stored, or with read_store on another thread followed by take; both advance position_ the
 * same way, and next can resume afterwards.
 */
#include "process/output_cursor.hpp"

#include <utility>

#include "process/process_manager.hpp"

namespace corvel_core::process {

error::Result<OutputCursor> OutputCursor::open(std::uint32_t pid) {
  // Subscribing before taking the store means any output the receiver misses is already stored.
  auto rx = ProcessManager::subscribe_output(pid);
  if (!rx) return rx.error();
  auto store = ProcessManager::get_store(pid);
  if (!store) return store.error();
  return OutputCursor(std::move(*rx), std::move(*store));
}

OutputCursor::OutputCursor(broadcast::Receiver rx, std::shared_ptr<pty_store::PtyStore> store)
    : rx_(std::move(rx)), store_(std::move(store)) {}

OutputCursor::Step OutputCursor::next() {
  for (;;) {
    auto item = rx_.try_recv();
    if (auto* chunk = std::get_if<broadcast::Item>(&item)) {
      const auto& ch = **chunk;
      const std::uint64_t end = ch.offset + ch.text.size();
      // Already handed out (from the store): look at the next one.
      if (end <= position_) continue;
      // Output this receiver never saw lies before the item; the store has both.
      if (ch.offset > position_) return Behind{};
      // With an item at offset 100 holding 50 bytes and position 120, skip is 20 and position
      // becomes 150.
      const auto skip = static_cast<std::size_t>(position_ - ch.offset);
      position_ = end;
      return Fresh{std::move(*chunk), skip};
    }
    // The channel dropped items for this receiver; position stays put so the store can fill the
    // gap.
    if (auto* lag = std::get_if<broadcast::Lagged>(&item)) return Behind{lag->skipped};
    if (std::holds_alternative<broadcast::Closed>(item)) return broadcast::Closed{};
    return broadcast::Empty{};
  }
}

error::Result<std::vector<pty_store::PtyChunk>> OutputCursor::read_store(pty_store::PtyStore& store,
                                                                         std::uint64_t from,
                                                                         std::size_t page) {
  // kWhole reads everything after from; any other page size reads a bounded page.
  if (page == kWhole) return store.read_since(from);
  return store.read_from(from, page);
}

std::vector<pty_store::PtyChunk> OutputCursor::take(std::vector<pty_store::PtyChunk> chunks,
                                                    std::uint64_t until) {
  std::vector<pty_store::PtyChunk> parts;
  parts.reserve(chunks.size());
  for (auto& chunk : chunks) {
    // Chunks come oldest first, so the first one at or past until ends the take.
    if (chunk.offset >= until) break;
    const std::uint64_t end = chunk.offset + chunk.data.size();
    if (end <= position_) continue;
    if (chunk.offset < position_) {
      // A chunk at offset 90 with 30 bytes and position 100 loses its first 10 bytes, starts at
      // 100 and moves position to 120.
      chunk.data.erase(0, static_cast<std::size_t>(position_ - chunk.offset));
      chunk.offset = position_;
    }
    position_ = end;
    parts.push_back(std::move(chunk));
  }
  return parts;
}

error::Result<std::vector<pty_store::PtyChunk>> OutputCursor::take_stored(std::size_t page,
                                                                          std::uint64_t until) {
  // Without a store nothing is taken, and position stays where it was.
  if (!store_) return std::vector<pty_store::PtyChunk>{};
  auto chunks = read_store(*store_, position_, page);
  if (!chunks) return chunks.error();
  return take(std::move(*chunks), until);
}

}  // namespace corvel_core::process
