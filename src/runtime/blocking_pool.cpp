/*
 * Runs blocking jobs on detached threads started on demand; each worker drains the shared queue,
 * then waits keep_alive for more and exits on timeout or stop. mutex_ guards the queue and the
 * idle and thread counts.
 */
#include "runtime/blocking_pool.hpp"

#include <thread>

namespace corvel_core::runtime {

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive) : keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
  // Threads are detached; wait until every one has left so none touches freed memory.
  cv_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::submit(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // Wakes an idle worker only when idle ones cover every queued job; with 1 idle and 2 queued, a
  // new thread starts.
  if (idle_ >= jobs_.size()) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  std::thread([this] { worker(); }).detach();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Destroys the job's captures before retaking mutex_.
      job = nullptr;
      lock.lock();
      continue;
    }
    // Stop takes effect only once the queue is empty.
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, keep_alive_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  // Also wakes the destructor, which waits for threads_ to reach zero.
  cv_.notify_all();
}

BlockingPool& BlockingPool::global() {
  // Never destroyed: detached workers may still be finishing while the process exits.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace corvel_core::runtime
