#include <boost/json.hpp>

#include "daemon/daemon.hpp"
#include "daemon/handlers.hpp"
#include "log/log.hpp"

namespace corvel_core::daemon {

namespace json = boost::json;

Awaitable health_handler(SharedState state, Request&) {
  const auto uptime =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - state->start_time)
                                     .count());
  const std::size_t sandboxes = state->sandboxes.size();
  json::object o;
  o["status"] = "ok";
  o["version"] = CORVEL_VERSION;
  o["uptime_secs"] = uptime;
  o["sandboxes"] = sandboxes;
  co_return Response::json(200, json::serialize(o));
}

Awaitable list_handler(SharedState state, Request&) {
  json::array arr;
  for (const auto& s : state->sandboxes.list()) arr.push_back(to_json(s));
  co_return Response::json(200, json::serialize(arr));
}

Awaitable shutdown_handler(SharedState, Request&) {
  static auto log = log::get("corvel_core::daemon");
  log->info("Daemon shutdown requested via HTTP");
  start_exit_thread();
  co_return Response::json(200, R"({"status":"shutting_down"})");
}

}  // namespace corvel_core::daemon
