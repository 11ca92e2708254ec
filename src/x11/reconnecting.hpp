#pragma once
// A backend's connection to one display, opened on first use and again after it broke or
// stalled. Calls run one at a time under a lock; a call that finds the connection lost
// answers that failure and leaves the next call to connect afresh. The calls that were
// already waiting for the lock when the server was found stuck (a reply or a connect
// that timed out) answer the same failure at once instead of each waiting out its own
// timeout; calls that arrive later try the server again. Both X backends (window capture
// and input) use it, each with its own error texts and its own set-up of a fresh
// connection (atoms, extensions).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "error/app_error.hpp"
#include "x11/connection.hpp"

namespace corvel_core::x11 {

/// How a backend words its failures.
struct FailureTexts {
  /// Makes the backend's kind of error (AppError::screenshot, AppError::input).
  error::AppError (*make)(std::string);
  /// Leading text of a failure to connect.
  std::string no_connection;
  /// The text of a call that did not get the connection within the lock timeout; it
  /// gets the call's own failure text, the display and the timeout.
  std::string (*busy)(std::string_view failure, const std::string& display,
                      std::chrono::seconds lock_timeout);
};

/// Conn derives from Connection and is constructible from the raw connection.
template <class Conn>
class Reconnecting {
 public:
  /// Completes a fresh connection (screen: the display's default screen number); an
  /// error is the answer of the call that connected, and nothing is kept.
  using Setup = std::function<error::Result<void>(Conn&, int screen)>;

  Reconnecting(std::string display, std::chrono::seconds lock_timeout, FailureTexts texts,
               Setup setup, std::shared_ptr<spdlog::logger> logger)
      : display_(std::move(display)),
        lock_timeout_(lock_timeout),
        texts_(std::move(texts)),
        setup_(std::move(setup)),
        logger_(std::move(logger)) {}

  const std::string& display() const { return display_; }

  /// Runs f on the connection under the lock, connecting first when needed. When the
  /// connection broke or stalled during f, the answer is "<failure><why>" and the next
  /// call reconnects; otherwise events and errors f left queued are dropped.
  template <class F>
  std::invoke_result_t<F, Conn&> run(std::string_view failure, F f) {
    const std::uint64_t stalls_seen = stalls_.load();
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!lock.try_lock_for(lock_timeout_)) {
      return texts_.make(texts_.busy(failure, display_, lock_timeout_));
    }
    // The server was found stuck while this call waited, and has not answered since.
    if (stalls_.load() != stalls_seen && stuck_) return stuck_error(failure);
    auto conn = connect_locked();
    if (!conn) return conn.error();
    auto result = f(**conn);
    if (!(*conn)->lost().empty()) {
      std::string why = (*conn)->lost();
      logger_->warn("X connection to {} dropped: {}", display_, why);
      conn_.reset();
      note_stuck(why, /*at_connect=*/false);
      return texts_.make(fmt::format("{}{}", failure, why));
    }
    stuck_ = false;
    (void)(*conn)->drain();
    return result;
  }

 private:
  error::Result<Conn*> connect_locked() {
    if (conn_ && conn_->usable()) return conn_.get();
    conn_.reset();
    int screen = 0;
    xcb_connection_t* raw = connect_bounded(display_, &screen);
    if (!raw) {
      note_stuck(fmt::format("the X server on {} did not answer within {} s", display_,
                             kReplyTimeout.count()),
                 /*at_connect=*/true);
      return stuck_error({});
    }
    auto conn = std::make_unique<Conn>(raw);
    if (int err = xcb_connection_has_error(raw)) {
      return texts_.make(
          fmt::format("{}cannot open display {} (error {})", texts_.no_connection, display_, err));
    }
    if (auto ready = setup_(*conn, screen); !ready) return ready.error();
    conn_ = std::move(conn);
    return conn_.get();
  }

  // Records (under the lock) that the server did not answer: why, and whether it was
  // the connect that timed out or a call on a live connection.
  void note_stuck(std::string why, bool at_connect) {
    stuck_ = true;
    stuck_why_ = std::move(why);
    stuck_at_connect_ = at_connect;
    stalls_.fetch_add(1);
  }

  // The failure a call answers while the server is stuck: the connect's text, or the
  // call's own failure text followed by why the connection was dropped.
  error::AppError stuck_error(std::string_view failure) const {
    if (stuck_at_connect_) return texts_.make(texts_.no_connection + stuck_why_);
    return texts_.make(fmt::format("{}{}", failure, stuck_why_));
  }

  const std::string display_;
  const std::chrono::seconds lock_timeout_;
  const FailureTexts texts_;
  const Setup setup_;
  const std::shared_ptr<spdlog::logger> logger_;
  std::timed_mutex mutex_;
  std::unique_ptr<Conn> conn_;
  // How often the server was found stuck; read before waiting for the lock.
  std::atomic<std::uint64_t> stalls_{0};
  // Under the lock: whether the last thing that happened was the server not answering.
  bool stuck_ = false;
  bool stuck_at_connect_ = false;
  std::string stuck_why_;
};

}  // namespace corvel_core::x11
