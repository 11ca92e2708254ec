#include <algorithm>

#include <boost/json.hpp>

#include "daemon/daemon.hpp"
#include "daemon/handlers.hpp"
#include "log/log.hpp"

namespace corvel_core::daemon {

namespace json = boost::json;

Awaitable health_handler(SharedState state, Request&) {
  std::uint64_t uptime = 0;
  std::size_t sandboxes = 0;
  {
    std::lock_guard lock(state->mutex);
    uptime =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::steady_clock::now() - state->state.start_time)
                                       .count());
    sandboxes = state->state.sandboxes.size();
  }
  json::object o;
  o["status"] = "ok";
  o["version"] = CORVEL_VERSION;
  o["uptime_secs"] = uptime;
  o["sandboxes"] = sandboxes;
  co_return Response::json(200, json::serialize(o));
}

Awaitable list_handler(SharedState state, Request&) {
  std::vector<ManagedSandbox> copies;
  {
    std::lock_guard lock(state->mutex);
    copies.reserve(state->state.sandboxes.size());
    for (const auto& [id, s] : state->state.sandboxes) copies.push_back(s);
  }
  std::stable_sort(copies.begin(), copies.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  json::array arr;
  for (const auto& s : copies) arr.push_back(to_json(s));
  co_return Response::json(200, json::serialize(arr));
}

Awaitable shutdown_handler(SharedState, Request&) {
  static auto log = log::get("corvel_core::daemon");
  log->info("Daemon shutdown requested via HTTP");
  start_exit_thread();
  co_return Response::json(200, R"({"status":"shutting_down"})");
}

}  // namespace corvel_core::daemon
