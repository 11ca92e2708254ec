#include "process/broadcast.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace corvel_core::process::broadcast {

// The item with sequence number s lives in ring[s % capacity] until item s + capacity
// replaces it, so the retained items are always [tail - capacity, tail).
struct Shared {
  explicit Shared(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

  std::mutex mutex;
  std::vector<Item> ring;
  std::uint64_t tail = 0;  ///< sequence number the next item gets
  std::size_t senders = 1;
  std::size_t receivers = 0;

  std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }
};

Sender::Sender(std::size_t capacity) : shared_(std::make_shared<Shared>(capacity)) {}

Sender::Sender(const Sender& other) : shared_(other.shared_) {
  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
}

Sender& Sender::operator=(const Sender& other) {
  if (this != &other) *this = Sender(other);
  return *this;
}

Sender::Sender(Sender&& other) noexcept = default;

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    Sender old(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Sender::~Sender() {
  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    --shared_->senders;
  }
}

std::size_t Sender::send(Item item) const {
  std::lock_guard lock(shared_->mutex);
  // Nobody could ever read it: later receivers start after the newest item.
  if (shared_->receivers == 0) return 0;
  shared_->ring[shared_->tail % shared_->ring.size()] = std::move(item);
  ++shared_->tail;
  return shared_->receivers;
}

std::size_t Sender::receiver_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->receivers;
}

Receiver Sender::subscribe() const { return Receiver(shared_); }

Receiver::Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  if (shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers;
    next_ = shared_->tail;
  }
}

Receiver::Receiver(Receiver&& other) noexcept = default;

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    Receiver old(std::move(*this));
    shared_ = std::move(other.shared_);
    next_ = other.next_;
  }
  return *this;
}

Receiver::~Receiver() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  // The last receiver gone: nothing retained can be read any more, so free it now
  // instead of when it is overwritten.
  if (--shared_->receivers == 0) std::fill(shared_->ring.begin(), shared_->ring.end(), nullptr);
}

RecvResult Receiver::try_recv() {
  if (!shared_) return Closed{};
  std::lock_guard lock(shared_->mutex);
  if (next_ < shared_->oldest()) {
    Lagged lagged{shared_->oldest() - next_};
    next_ = shared_->oldest();
    return lagged;
  }
  if (next_ < shared_->tail) return shared_->ring[next_++ % shared_->ring.size()];
  if (shared_->senders == 0) return Closed{};
  return Empty{};
}

}  // namespace corvel_core::process::broadcast
