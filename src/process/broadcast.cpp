#include "process/broadcast.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace corvel_core::process::broadcast {

using Clock = std::chrono::steady_clock;

// One receiving end's place in the channel.
struct Member {
  std::uint64_t next = 0;  ///< sequence number of the next item to take
  std::function<void()> wake;
  bool armed = false;  ///< wake is owed at the next item or the close
  bool paced = false;
  std::uint64_t delivered = 0;  ///< every byte before this offset has been passed on
  Clock::time_point progress;   ///< last report of progress
  bool behind = false;          ///< more than pacing.low behind since behind_since
  Clock::time_point behind_since;
};

// The item with sequence number s lives in ring[s % capacity] until it is freed: once
// every receiver has taken it, or once it is dropped to make room (the ring comes round,
// or the items held pass max_bytes), which a receiver that had not taken it is told.
struct Shared {
  Shared(std::size_t capacity, Pacing p, std::size_t bytes)
      : ring(std::max<std::size_t>(capacity, 1)), pacing(p), max_bytes(bytes) {}

  std::mutex mutex;
  std::condition_variable room;  ///< a paced receiver made progress or left
  std::vector<Item> ring;
  std::uint64_t tail = 0;  ///< sequence number the next item gets
  std::size_t senders = 1;
  std::vector<Member*> members;
  Pacing pacing;
  std::uint64_t produced = 0;  ///< end offset of the newest item
  std::size_t max_bytes;
  std::uint64_t freed = 0;     ///< items before this one are freed; the rest are held
  std::uint64_t dropped = 0;   ///< items before this one are gone for every receiver
  std::size_t held_bytes = 0;  ///< text of the held items
  bool sender_waiting = false;

  std::uint64_t oldest() const { return dropped; }
  void free_until(std::uint64_t seq) {
    for (; freed < seq; ++freed) {
      Item& slot = ring[freed % ring.size()];
      held_bytes -= slot->text.size();
      slot = nullptr;
    }
  }
  void drop_until(std::uint64_t seq) {
    free_until(seq);
    dropped = std::max(dropped, seq);
  }
  std::uint64_t lag(const Member& m) const {
    return produced > m.delivered ? produced - m.delivered : 0;
  }
  // Whether a paced member more than limit bytes behind is still reading: it made
  // progress, or fell behind, within the idle time.
  bool holds(const Member& m, std::uint64_t limit, Clock::time_point now) const {
    if (!m.paced || lag(m) <= limit) return false;
    const auto last = m.behind ? std::max(m.progress, m.behind_since) : m.progress;
    return now - last < pacing.idle;
  }
  bool anyone_holds(std::uint64_t limit, Clock::time_point now) const {
    return std::any_of(members.begin(), members.end(),
                       [&](const Member* m) { return holds(*m, limit, now); });
  }
  void wake(Member& m) {
    if (!m.armed || !m.wake) return;
    m.armed = false;
    m.wake();
  }
};

Sender::Sender(std::size_t capacity, Pacing pacing, std::size_t max_bytes)
    : shared_(std::make_shared<Shared>(capacity, pacing, max_bytes)) {}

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
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (--shared_->senders == 0) {
    for (Member* m : shared_->members) shared_->wake(*m);
  }
}

std::size_t Sender::send(Item item) const {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  s.produced = std::max(s.produced, item->offset + item->text.size());
  // Nobody could ever read it: later receivers start after the newest item.
  if (s.members.empty()) return 0;
  // Items every receiver has taken are of no use to anyone either: freed now, their
  // memory serves the next rounds while it is still warm, instead of a ring's worth of
  // large chunks staying allocated until they are overwritten.
  std::uint64_t taken = s.tail;
  for (const Member* m : s.members) taken = std::min(taken, m->next);
  s.free_until(taken);
  // Room in the ring, then within max_bytes, at the cost of the oldest items.
  if (s.tail >= s.ring.size()) s.drop_until(s.tail + 1 - s.ring.size());
  s.held_bytes += item->text.size();
  s.ring[s.tail % s.ring.size()] = std::move(item);
  ++s.tail;
  while (s.held_bytes > s.max_bytes && s.freed + 1 < s.tail) s.drop_until(s.freed + 1);
  std::optional<Clock::time_point> now;
  for (Member* m : s.members) {
    s.wake(*m);
    if (m->paced && !m->behind && s.lag(*m) > s.pacing.low) {
      if (!now) now = Clock::now();
      m->behind = true;
      m->behind_since = *now;
    }
  }
  return s.members.size();
}

std::size_t Sender::receiver_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->members.size();
}

Receiver Sender::subscribe() const { return Receiver(shared_); }

bool Sender::wait_for_readers(const std::atomic<bool>& stop) const {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (!s.anyone_holds(s.pacing.high, Clock::now())) return false;
  s.sender_waiting = true;
  // Woken by progress; the timeout notices stop and receivers that went idle.
  while (!stop.load() && s.anyone_holds(s.pacing.low, Clock::now())) {
    s.room.wait_for(lock, std::chrono::milliseconds(50));
  }
  s.sender_waiting = false;
  return true;
}

Receiver::Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  if (!shared_) return;
  member_ = std::make_unique<Member>();
  std::lock_guard lock(shared_->mutex);
  member_->next = shared_->tail;
  shared_->members.push_back(member_.get());
}

Receiver::Receiver(Receiver&& other) noexcept = default;

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    Receiver old(std::move(*this));
    shared_ = std::move(other.shared_);
    member_ = std::move(other.member_);
  }
  return *this;
}

Receiver::~Receiver() {
  if (!shared_ || !member_) return;
  std::lock_guard lock(shared_->mutex);
  std::erase(shared_->members, member_.get());
  // The last receiver gone: nothing retained can be read any more, so free it now
  // instead of when it is overwritten.
  if (shared_->members.empty()) shared_->free_until(shared_->tail);
  // A paced receiver that leaves may be the one the sender waits for.
  if (member_->paced && shared_->sender_waiting) shared_->room.notify_all();
}

RecvResult Receiver::try_recv() {
  if (!shared_ || !member_) return Closed{};
  Shared& s = *shared_;
  Member& m = *member_;
  std::lock_guard lock(s.mutex);
  if (m.next < s.oldest()) {
    Lagged lagged{s.oldest() - m.next};
    m.next = s.oldest();
    return lagged;
  }
  if (m.next < s.tail) return s.ring[m.next++ % s.ring.size()];
  if (s.senders == 0) return Closed{};
  m.armed = true;
  return Empty{};
}

void Receiver::set_waker(std::function<void()> wake) {
  if (!shared_ || !member_) return;
  std::lock_guard lock(shared_->mutex);
  member_->wake = std::move(wake);
  member_->armed = true;
  if (member_->next < shared_->tail || shared_->senders == 0) shared_->wake(*member_);
}

void Receiver::pace(std::uint64_t offset) {
  if (!shared_ || !member_) return;
  std::lock_guard lock(shared_->mutex);
  member_->paced = true;
  member_->delivered = offset;
  member_->progress = Clock::now();
  member_->behind = false;
}

void Receiver::delivered(std::uint64_t offset) {
  if (!shared_ || !member_) return;
  Shared& s = *shared_;
  Member& m = *member_;
  std::lock_guard lock(s.mutex);
  m.delivered = std::max(m.delivered, offset);
  m.progress = Clock::now();
  if (m.behind && s.lag(m) <= s.pacing.low) m.behind = false;
  if (s.sender_waiting) s.room.notify_all();
}

}  // namespace corvel_core::process::broadcast
