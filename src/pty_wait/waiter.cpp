#include "pty_wait/waiter.hpp"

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

#include "process/process_manager.hpp"
#include "runtime/blocking_pool.hpp"

namespace corvel_core::pty_wait {

namespace asio = boost::asio;
namespace json = boost::json;
using error::AppError;
using process::ProcessManager;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Holds at most one wake: any number of signals before the waiter looks again wake it once.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

AppError session_not_found(std::uint32_t pid) {
  return AppError::instance(fmt::format("PTY session {} not found", pid));
}

// What the wait starts from: the store, the starting offset and the output after it.
struct Start {
  std::shared_ptr<pty_store::PtyStore> store;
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
  auto ex = co_await asio::this_coro::executor;
  // Subscribed before the store is read, so no output falls between the two; what
  // both deliver is told apart by offset.
  auto rx = ProcessManager::subscribe_output(pid);
  if (!rx) co_return session_not_found(pid);
  auto wake = std::make_shared<WakeChannel>(ex, 1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto on_end = [wake, ended] {
    ended->store(true);
    wake->try_send(boost::system::error_code{});
  };
  auto end_call = ProcessManager::on_output_end(pid, std::move(on_end));
  if (!end_call) co_return session_not_found(pid);
  rx->set_waker([wake] { wake->try_send(boost::system::error_code{}); });

  auto read_start = [pid, from]() -> error::Result<Start> {
    auto store = ProcessManager::get_store(pid);
    if (!store) return session_not_found(pid);
    const std::uint64_t total = (*store)->total_bytes();
    const std::uint64_t begin = from.value_or(total);
    if (begin > total) {
      return AppError::bad_request(
          fmt::format("from {} is past the end of the output ({})", begin, total));
    }
    auto chunks = (*store)->read_since(begin);
    if (!chunks) return chunks.error();
    return Start{*store, begin, std::move(*chunks)};
  };
  auto start = co_await runtime::spawn_blocking_result("pty_wait", std::move(read_start));
  if (!start) co_return start.error();

  WaitOutcome outcome;
  std::uint64_t begin = start->from;
  // The starting offset was trimmed away: begin at the oldest retained byte.
  if (!start->chunks.empty() && start->chunks.front().offset > begin) {
    begin = start->chunks.front().offset;
    outcome.truncated = true;
  }
  matcher.reset(begin);
  bool changed = true;
  // Adds the part of a chunk the matcher has not seen; false when the chunk lies past
  // a gap (output this receiver missed).
  auto absorb = [&](std::uint64_t offset, std::string_view text) {
    const std::uint64_t next = matcher.end();
    if (offset > next) return false;
    if (offset + text.size() > next) {
      matcher.append(text.substr(static_cast<std::size_t>(next - offset)));
      changed = true;
    }
    return true;
  };
  for (const auto& chunk : start->chunks) absorb(chunk.offset, chunk.data);

  asio::steady_timer deadline(ex, timeout);
  deadline.async_wait([wake, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    wake->try_send(boost::system::error_code{});
  });

  for (;;) {
    // Read before draining: the reader sends its last chunk before it reports the end.
    const bool was_ended = ended->load();
    const bool was_timed_out = timed_out->load();
    bool closed = false;
    bool behind = false;
    for (bool more = true; more;) {
      auto item = rx->try_recv();
      if (auto* chunk = std::get_if<process::broadcast::Item>(&item)) {
        if (!absorb((*chunk)->offset, (*chunk)->text)) behind = true;
      } else if (std::holds_alternative<process::broadcast::Lagged>(item)) {
        behind = true;
      } else {
        closed = std::holds_alternative<process::broadcast::Closed>(item);
        more = false;
      }
    }
    if (behind) {
      // Output the channel dropped is still in the store.
      auto refetch = [store = start->store, next = matcher.end()] {
        return store->read_since(next);
      };
      auto chunks = co_await runtime::spawn_blocking_result("pty_wait", std::move(refetch));
      if (chunks) {
        for (const auto& chunk : *chunks) {
          if (absorb(chunk.offset, chunk.data)) continue;
          // Trimmed from the store before this waiter read it: carry on after the hole.
          matcher.reset(chunk.offset);
          outcome.truncated = true;
          absorb(chunk.offset, chunk.data);
        }
      }
    }
    if (changed) {
      changed = false;
      if (auto m = matcher.find()) {
        outcome.end = m->end;
        outcome.match = std::move(m);
        co_return outcome;
      }
    }
    outcome.end = matcher.end();
    if (was_ended || closed) {
      outcome.exited = true;
      co_return outcome;
    }
    if (was_timed_out) co_return outcome;
    auto [ec] = co_await wake->async_receive(use_nothrow);
    if (ec) co_return outcome;
  }
}

}  // namespace corvel_core::pty_wait
