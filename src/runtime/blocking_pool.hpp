#pragma once
// A pool of plain threads for calls that block (process spawn and kill, terminal
// input, platform queries). It grows on demand: a call never waits for another
// call to finish, so one hung platform call cannot starve the rest. Idle threads
// retire after a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/app_error.hpp"

namespace corvel_core::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// Runs job on an idle thread, or on a new one when none is idle.
  void submit(std::function<void()> job);

  /// Threads alive right now (busy or idle).
  std::size_t thread_count() const;

  /// The process-wide pool used by the daemon.
  static BlockingPool& global();

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds keep_alive_;
};

/// Runs f on the blocking pool and resumes the calling coroutine on its own executor
/// with f's result. An exception thrown by f is rethrown in the caller, which turns it
/// into its "... panicked: ..." error.
///
/// Callers pass a named function object (std::move(job)), never a temporary: GCC 12
/// can destroy a temporary of a co_await expression twice. For the same reason no
/// temporary with a destructor appears in the co_await below.
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>>> spawn_blocking(F&& f) {
  using Job = std::decay_t<F>;
  using R = std::invoke_result_t<Job>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  using Outcome = std::tuple<std::exception_ptr, Slot>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto job = std::make_shared<Job>(std::forward<F>(f));
  auto initiate = [ex, job](auto handler) {
    // std::function needs a copyable callable; the handler is move-only.
    auto held = std::make_shared<decltype(handler)>(std::move(handler));
    BlockingPool::global().submit([ex, job, held]() {
      Outcome outcome{};
      try {
        if constexpr (std::is_void_v<R>) {
          (*job)();
          std::get<1>(outcome) = true;
        } else {
          std::get<1>(outcome).emplace((*job)());
        }
      } catch (...) {
        std::get<0>(outcome) = std::current_exception();
      }
      auto target = boost::asio::get_associated_executor(*held, ex);
      boost::asio::post(target, [held, outcome = std::move(outcome)]() mutable {
        std::move (*held)(std::move(outcome));
      });
    });
  };
  auto [error, slot] =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Outcome)>(
          std::move(initiate), boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

/// Describes an exception caught from spawn_blocking, for "... panicked: {}" texts.
std::string describe(const std::exception_ptr& e);

/// spawn_blocking for a job that returns an error::Result: a job that throws instead
/// becomes the error make("<what><separator><description>"), of the caller's kind
/// (error::AppError::screenshot, ::input, ...). The job is taken by value, so the
/// awaitable may outlive the caller's frame; what and separator must outlive it too
/// (callers pass string literals).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(error::AppError (*make)(std::string),
                                                             std::string_view what,
                                                             std::string_view separator, F f) {
  std::exception_ptr caught;
  try {
    co_return co_await spawn_blocking(std::move(f));
  } catch (...) {
    caught = std::current_exception();
  }
  std::string text(what);
  text.append(separator);
  text.append(describe(caught));
  co_return make(std::move(text));
}

/// run_blocking with the Process error "<operation> panicked: <description>".
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>>> spawn_blocking_result(
    std::string_view operation, F&& f) {
  std::decay_t<F> job(std::forward<F>(f));
  return run_blocking(&error::AppError::process, operation, " panicked: ", std::move(job));
}

}  // namespace corvel_core::runtime
