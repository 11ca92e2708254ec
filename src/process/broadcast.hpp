#pragma once
// A bounded broadcast channel: every receiver sees every item sent after it
// subscribed; a receiver that falls more than `capacity` items behind loses the
// oldest ones and is told how many. Sending never blocks.

#include <cstddef>
#include <cstdint>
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

struct Shared;

/// A sending end; copies share the channel. The channel closes when the last
/// sending end is destroyed.
class Sender {
 public:
  explicit Sender(std::size_t capacity);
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

 private:
  std::shared_ptr<Shared> shared_;
  std::uint64_t next_ = 0;
};

}  // namespace broadcast
}  // namespace corvel_core::process
