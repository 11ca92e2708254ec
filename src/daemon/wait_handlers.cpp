// Waiting for the screen to change: for an element of an application's accessibility
// tree to appear (or go), and for a top-level window to be listed (or not). A wait holds
// no thread: it subscribes to the changes its source reports (the application's
// accessibility events, the X server's window events), looks on the blocking pool each
// time one arrives, and sleeps on an Asio timer and a wake channel in between.

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "accessibility/ui_inspector.hpp"
#include "daemon/handlers.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/extract.hpp"
#include "terminal/waiter.hpp"

namespace corvel_core::daemon {

namespace asio = boost::asio;
namespace extract = server::extract;
using error::AppError;
using Clock = std::chrono::steady_clock;

namespace {

// Holds at most one wake: any number of changes before the waiter looks again wake it once.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// How often a wait on an application looks again without being told of a change: events
// a bridge drops, or sends before it learned of the listener, are caught this late.
constexpr auto kUiRecheck = std::chrono::seconds(1);
// Without a source of changes (a backend that cannot tell them), a wait looks this often.
constexpr auto kBlindRecheck = std::chrono::seconds(1);

// The deadline of a wait of timeout_ms (10 s when not given); 400 beyond the longest.
error::Result<Clock::time_point> deadline_of(std::optional<std::uint64_t> timeout_ms) {
  const std::uint64_t limit = terminal::kMaxTimeout.count();
  if (timeout_ms && *timeout_ms > limit) {
    return AppError::bad_request(fmt::format("timeout_ms must be at most {}", limit));
  }
  return Clock::now() + std::chrono::milliseconds(timeout_ms.value_or(10000));
}

// What one look found: the answer that ends the wait, or none to go on waiting.
using Seen = error::Result<std::optional<std::string>>;

// A callback that wakes the waiter of wake.
std::function<void()> waker(const std::shared_ptr<WakeChannel>& wake) {
  return [wake] { wake->try_send(boost::system::error_code{}); };
}

// Looks with check until it answers something, the deadline passes (after one last
// look: none), or it fails. Between looks it sleeps until a wake, the deadline or, when
// recheck is given, that much later.
template <class Check>
asio::awaitable<Seen> look_until(std::shared_ptr<WakeChannel> wake, Check check,
                                 Clock::time_point deadline,
                                 std::optional<Clock::duration> recheck) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto seen = co_await check();
    if (!seen || *seen) co_return seen;
    const auto now = Clock::now();
    if (now >= deadline) co_return seen;
    timer.expires_at(recheck ? std::min(deadline, now + *recheck) : deadline);
    timer.async_wait([wake](boost::system::error_code ec) {
      if (!ec) wake->try_send(boost::system::error_code{});
    });
    auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (ec) co_return seen;
  }
}

std::string not_found() { return R"({"found":false})"; }

}  // namespace

Awaitable ui_wait_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(role, fields.optional_string("role"));
  CORVEL_EXTRACT(title, fields.optional_string("title"));
  CORVEL_EXTRACT(value, fields.optional_string("value"));
  CORVEL_EXTRACT(gone, fields.optional_bool("gone"));
  CORVEL_EXTRACT(timeout_ms, fields.optional_u64("timeout_ms"));
  CORVEL_EXTRACT(window_id, fields.optional_u32("window_id"));
  auto target = state->target(req.param("id"));
  if (!target) co_return Response::from_error(target.error());
  if (!role && !title && !value) {
    co_return Response::from_error(
        AppError::bad_request("Give at least one of role, title and value"));
  }
  auto deadline = deadline_of(timeout_ms);
  if (!deadline) co_return Response::from_error(deadline.error());
  if (!window_id) window_id = target->window;
  if (!window_id) co_return Response::from_error(AppError::bad_request("Sandbox has no window_id"));

  // The application of the window, and its changes from now on: subscribed before the
  // first look, so no change falls between the two.
  auto wake = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
  struct Watched {
    pid_t pid = 0;
    std::shared_ptr<void> handle;
  };
  auto subscribe = [desktop = target->desktop, window = *window_id,
                    on_change = waker(wake)]() -> error::Result<Watched> {
    auto pid = desktop->ui().owner(window);
    if (!pid) return pid.error();
    auto handle = desktop->ui().watch(*pid, on_change);
    if (!handle) return handle.error();
    return Watched{*pid, std::move(*handle)};
  };
  auto watched = co_await runtime::run_blocking(&AppError::accessibility, "UI wait",
                                                " task failed: ", std::move(subscribe));
  if (!watched) co_return Response::from_error(watched.error());

  const bool want_gone = gone.value_or(false);
  const accessibility::UiQuery query{std::move(role), std::move(title), std::move(value), true};
  // The answer once the wait is over: the first match, or nothing when waiting for none.
  auto check = [desktop = target->desktop, pid = watched->pid, &query,
                want_gone]() -> asio::awaitable<Seen> {
    auto job = [desktop, pid, query]() { return desktop->ui().find_in_app(pid, query); };
    auto found = co_await runtime::run_blocking(&AppError::accessibility, "UI wait",
                                                " task failed: ", std::move(job));
    if (!found) co_return found.error();
    if (want_gone) {
      co_return found->empty() ? std::optional<std::string>(R"({"found":true})") : std::nullopt;
    }
    if (found->empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(
        fmt::format(R"({{"found":true,"element":{}}})", accessibility::to_json(found->front())));
  };
  const auto recheck = watched->handle ? Clock::duration(kUiRecheck) : kBlindRecheck;
  auto answer = co_await look_until(wake, check, *deadline, recheck);
  if (!answer) co_return Response::from_error(answer.error());
  co_return Response::json(200, *answer ? **answer : not_found());
}

Awaitable windows_wait_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(title, fields.optional_string("title"));
  CORVEL_EXTRACT(gone, fields.optional_bool("gone"));
  CORVEL_EXTRACT(timeout_ms, fields.optional_u64("timeout_ms"));
  auto target = state->target(req.param("id"));
  if (!target) co_return Response::from_error(target.error());
  auto deadline = deadline_of(timeout_ms);
  if (!deadline) co_return Response::from_error(deadline.error());
  std::shared_ptr<const re2::RE2> pattern;
  if (title) {
    RE2::Options options;
    options.set_log_errors(false);
    pattern = std::make_shared<const re2::RE2>(*title, options);
    if (!pattern->ok()) {
      co_return Response::from_error(AppError::bad_request("Invalid pattern: " + pattern->error()));
    }
  }

  auto wake = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
  auto subscribe = [desktop = target->desktop, on_change = waker(wake)] {
    return desktop->windows().watch_windows(on_change);
  };
  auto handle = co_await runtime::spawn_blocking_result("windows_wait", std::move(subscribe));
  if (!handle) co_return Response::from_error(handle.error());

  const bool want_gone = gone.value_or(false);
  auto check = [desktop = target->desktop, pattern, want_gone]() -> asio::awaitable<Seen> {
    auto list = [desktop] { return desktop->capture().list_windows(); };
    auto windows = co_await runtime::spawn_blocking_result("windows_wait", std::move(list));
    if (!windows) co_return windows.error();
    const auto hit = std::find_if(windows->begin(), windows->end(), [&](const auto& w) {
      return !pattern || RE2::PartialMatch(w.title, *pattern);
    });
    if (want_gone) {
      co_return hit == windows->end() ? std::optional<std::string>(R"({"found":true})")
                                      : std::nullopt;
    }
    if (hit == windows->end()) co_return std::optional<std::string>{};
    boost::json::object o;
    o["found"] = true;
    o["window_id"] = hit->id;
    o["title"] = hit->title;
    co_return std::optional<std::string>(boost::json::serialize(o));
  };
  // Told of every change by the X server, a wait looks only then; without it, now and then.
  const std::optional<Clock::duration> recheck =
      *handle ? std::nullopt : std::optional<Clock::duration>(kBlindRecheck);
  auto answer = co_await look_until(wake, check, *deadline, recheck);
  if (!answer) co_return Response::from_error(answer.error());
  co_return Response::json(200, *answer ? **answer : not_found());
}

}  // namespace corvel_core::daemon
