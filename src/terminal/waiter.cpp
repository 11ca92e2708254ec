/*
 * Waits for a matcher's pattern in a terminal session's output and turns the result into JSON.
 * wait_for_output opens an output cursor, registers a callback for the end of output and a waker
 * on the cursor's channel, and reads the stored output from the starting offset on the blocking
 * pool. It then loops: drain the cursor into the matcher, refetch from the store when the cursor
 * fell behind, test for a match, and otherwise suspend on a one-slot wake channel. Output, the
 * session's end and the deadline timer all signal that channel. The callbacks hold shared_ptr
 * copies of the channel and flags.
 */
#include "terminal/waiter.hpp"

#include <atomic>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "process/output_cursor.hpp"
#include "process/process_manager.hpp"
#include "runtime/blocking_pool.hpp"

namespace corvel_core::terminal {

namespace asio = boost::asio;
namespace json = boost::json;
using error::AppError;
using process::OutputCursor;
using process::ProcessManager;

namespace {

// as_tuple hands errors back as a tuple element instead of throwing, so a failed receive simply
// ends the wait with the outcome so far.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Holds at most one wake: any number of signals before the waiter looks again wake it once.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

AppError session_not_found(std::uint32_t pid) {
  return AppError::instance(fmt::format("PTY session {} not found", pid));
}

// What the wait starts from: the starting offset and the output from it on.
struct Start {
  // The caller's from, or the store's total bytes when none was given.
  std::uint64_t from = 0;
  std::vector<pty_store::PtyChunk> chunks;
};

}  // namespace

json::value to_json(const WaitOutcome& outcome) {
  json::object o;
  o["matched"] = outcome.match.has_value();
  if (outcome.match) {
    o["match"] = outcome.match->text;
    json::array groups;
    for (const auto& g : outcome.match->groups) {
      // An unset group becomes JSON null, so array positions still line up with group numbers.
      groups.push_back(g ? json::value(*g) : json::value(nullptr));
    }
    o["groups"] = std::move(groups);
    o["start"] = outcome.match->start;
  }
  o["end"] = outcome.end;
  if (outcome.exited) o["exited"] = true;
  if (outcome.truncated) o["truncated"] = true;
  return o;
}

asio::awaitable<error::Result<WaitOutcome>> wait_for_output(std::uint32_t pid,
                                                            OutputMatcher matcher,
                                                            std::optional<std::uint64_t> from,
                                                            std::chrono::milliseconds timeout) {
  // The wake channel and the deadline timer both run on the coroutine's own executor.
  auto ex = co_await asio::this_coro::executor;
  // Subscribed before the store is read, so no output falls between the two.
  auto cursor = OutputCursor::open(pid);
  if (!cursor) co_return session_not_found(pid);
  // Capacity 1: while a wake is pending, further try_send calls fail, which loses nothing because
  // a single wake makes the loop drain everything queued.
  auto wake = std::make_shared<WakeChannel>(ex, 1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto on_end = [wake, ended] {
    ended->store(true);
    wake->try_send(boost::system::error_code{});
  };
  auto end_call = ProcessManager::on_output_end(pid, std::move(on_end));
  if (!end_call) co_return session_not_found(pid);
  cursor->channel().set_waker([wake] { wake->try_send(boost::system::error_code{}); });

  // Runs on the blocking pool. Example: with 100 bytes stored, from 150 is a bad request; from 100
  // yields no chunks and the wait watches only new output.
  auto read_start = [store = cursor->store(), from]() -> error::Result<Start> {
    const std::uint64_t total = store->total_bytes();
    const std::uint64_t begin = from.value_or(total);
    if (begin > total) {
      return AppError::bad_request(
          fmt::format("from {} is past the end of the output ({})", begin, total));
    }
    auto chunks = OutputCursor::read_store(*store, begin);
    if (!chunks) return chunks.error();
    return Start{begin, std::move(*chunks)};
  };
  auto start = co_await runtime::spawn_blocking_result("pty_wait", std::move(read_start));
  if (!start) co_return start.error();

  WaitOutcome outcome;
  cursor->seek(start->from);
  matcher.reset(start->from);
  // Starts true so the first pass calls find even when the store gave no chunks.
  bool changed = true;
  // Adds output at offset; output that does not follow what the matcher has seen comes
  // after a part trimmed from the store before this wait read it: carry on after the hole.
  auto absorb = [&](std::uint64_t offset, std::string_view text) {
    // Example: the matcher has seen up to 100 and the next part starts at 160; the matcher
    // restarts at 160, and the 60 missing bytes are never matched.
    if (offset != matcher.end()) {
      matcher.reset(offset);
      outcome.truncated = true;
    }
    matcher.append(text);
    changed = true;
  };
  for (const auto& part : cursor->take(std::move(start->chunks))) absorb(part.offset, part.data);

  // The handler ignores errors, so a cancelled timer (the coroutine returned) neither sets
  // timed_out nor sends a wake.
  asio::steady_timer deadline(ex, timeout);
  deadline.async_wait([wake, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    wake->try_send(boost::system::error_code{});
  });

  for (;;) {
    // Read before draining: the reader sends its last chunk before it reports the end.
    const bool was_ended = ended->load();
    // Read before draining as well, so output that came before the deadline still gets one last
    // match attempt.
    const bool was_timed_out = timed_out->load();
    bool closed = false;
    bool behind = false;
    // Drains until the step is neither Fresh nor Behind; Closed means the broadcast ended, and
    // anything else means nothing more for now.
    for (bool more = true; more;) {
      auto step = cursor->next();
      if (auto* fresh = std::get_if<OutputCursor::Fresh>(&step)) {
        absorb(fresh->offset(), fresh->text());
      } else if (std::holds_alternative<OutputCursor::Behind>(step)) {
        // Keep draining what the channel still holds; the gap is filled from the store below.
        behind = true;
      } else {
        closed = std::holds_alternative<process::broadcast::Closed>(step);
        more = false;
      }
    }
    if (behind) {
      // Output the channel dropped is still in the store.
      auto refetch = [store = cursor->store(), next = cursor->position()] {
        return OutputCursor::read_store(*store, next);
      };
      auto chunks = co_await runtime::spawn_blocking_result("pty_wait", std::move(refetch));
      // When the refetch fails, the loop goes on; the next part absorbed then starts past
      // matcher.end() and is marked truncated.
      if (chunks) {
        for (const auto& part : cursor->take(std::move(*chunks))) absorb(part.offset, part.data);
      }
    }
    if (changed) {
      changed = false;
      if (auto m = matcher.find()) {
        // A later wait that passes this end as its from resumes just past the match.
        outcome.end = m->end;
        outcome.match = std::move(m);
        co_return outcome;
      }
    }
    outcome.end = matcher.end();
    // An ended session wins over a timeout when both hold.
    if (was_ended || closed) {
      outcome.exited = true;
      co_return outcome;
    }
    if (was_timed_out) co_return outcome;
    // Suspends until a wake; one already pending is taken at once.
    auto [ec] = co_await wake->async_receive(use_nothrow);
    if (ec) co_return outcome;
  }
}

}  // namespace corvel_core::terminal
