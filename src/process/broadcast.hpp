#pragma once
// A bounded broadcast channel: every receiver sees every item sent after it
// subscribed; a receiver that falls more than `capacity` items (or `max_bytes` of
// text) behind loses the oldest ones and is told how many. Sending never blocks; a
// sender that wants to go no faster than its readers asks wait_for_readers between
// sends.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <variant>

namespace corvel_core::process {

/// One piece of terminal output and where it sits in the session's output stream.
struct OutputChunk {
  std::uint64_t offset = 0;  ///< store offset of the first byte
  std::string text;          ///< the chunk as whole UTF-8 characters
};

namespace broadcast {

struct Empty {};
struct Closed {};
struct Lagged {
  std::uint64_t skipped = 0;
};
using Item = std::shared_ptr<const OutputChunk>;
using RecvResult = std::variant<Item, Lagged, Empty, Closed>;

/// How far a paced receiver may fall behind before the sender waits for it.
struct Pacing {
  std::uint64_t high = 4u << 20;  ///< the sender waits once a receiver is this many bytes behind
  std::uint64_t low = 1u << 20;   ///< ... until every such receiver is at most this far behind
  /// A receiver that has confirmed nothing for this long while behind holds nobody back.
  std::chrono::milliseconds idle{2000};
};

struct Shared;
struct Member;

/// A sending end; copies share the channel. The channel closes when the last
/// sending end is destroyed.
class Sender {
 public:
  /// Keeps at most capacity items, and of the items some receiver has not taken yet at
  /// most max_bytes of text (the newest item always).
  explicit Sender(std::size_t capacity, Pacing pacing = {},
                  std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
  Sender(const Sender&);
  Sender& operator=(const Sender&);
  Sender(Sender&&) noexcept;
  Sender& operator=(Sender&&) noexcept;
  ~Sender();

  /// Delivers item to every current receiver; returns how many there were.
  std::size_t send(Item item) const;
  /// How many receiving ends exist now.
  std::size_t receiver_count() const;
  /// A new receiving end that sees items sent from now on.
  class Receiver subscribe() const;
  /// Returns at once unless an active paced receiver is more than pacing.high bytes
  /// behind the newest item; then waits until every active paced receiver is at most
  /// pacing.low behind, or stop is set. Returns whether it waited.
  bool wait_for_readers(const std::atomic<bool>& stop) const;

 private:
  std::shared_ptr<Shared> shared_;
};

/// A receiving end; sees only items sent after it was made.
class Receiver {
 public:
  /// Joins the channel behind shared, starting after its newest item.
  explicit Receiver(std::shared_ptr<Shared> shared);
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  /// The next item, Lagged once after items were lost, Empty, or Closed once the
  /// channel has no senders and every remaining item has been taken.
  RecvResult try_recv();

  /// Calls wake once, from the sending thread, when an item or the close arrives
  /// after try_recv last returned Empty (or right away when one is already waiting).
  /// wake runs under the channel's lock: it may only signal (post, try_send), never
  /// call back into the channel.
  void set_waker(std::function<void()> wake);

  /// Paces the sender by this receiver from now on: it has passed on every byte
  /// before offset. A paced receiver reports its progress with delivered().
  void pace(std::uint64_t offset);
  /// Every byte before offset has been passed on.
  void delivered(std::uint64_t offset);

 private:
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Member> member_;
};

}  // namespace broadcast
}  // namespace corvel_core::process
