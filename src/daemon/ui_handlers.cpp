// The UI endpoints: the accessibility tree of a window, a search by role and title,
// the value of one element, one element with its states and actions, and acting on an
// element. Reading the tree waits on the inspected application, so it runs on the
// blocking pool. (The waits for elements are in wait_handlers.cpp.)

#include <fmt/format.h>
#include <boost/json.hpp>

#include "accessibility/ui_inspector.hpp"
#include "daemon/handlers.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/extract.hpp"

namespace corvel_core::daemon {

namespace extract = server::extract;
using error::AppError;

namespace {

// Returned when a request needs the sandbox's own window and the target holds none.
AppError no_window() { return AppError::bad_request("Sandbox has no window_id"); }

// Runs an inspector call on the blocking pool; a call that throws becomes the
// Accessibility error "<what> task failed: ...".
template <class F>
auto run_ui(std::string_view what, F job) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  // The awaited value has the job's own result type, so callers test it exactly as they would the
  // job's Result.
  return runtime::run_blocking(&AppError::accessibility, what, " task failed: ", std::move(job));
}

// The desktop pointer is moved into the job, so it stays alive on the pool thread while the tree
// is read.
Awaitable inspect(std::shared_ptr<const desktop::Desktop> desktop, std::uint32_t window_id) {
  auto job = [desktop = std::move(desktop), window_id] {
    return desktop->ui().inspect_window(window_id);
  };
  auto tree = co_await run_ui("UI inspect", std::move(job));
  if (!tree) co_return Response::from_error(tree.error());
  co_return Response::json(200, accessibility::to_json(*tree));
}

// The request's element_id query parameter and its sandbox's desktop, then job(ui, id)
// on the blocking pool, its result made into the response by answer.
template <class Job, class Answer>
Awaitable on_element(SharedState state, Request& req, std::string_view what, Job job,
                     Answer answer) {
  CORVEL_EXTRACT(query, extract::QueryFields::parse(req));
  // The query string is parsed before the sandbox lookup, and the sandbox before element_id, so a
  // malformed query or unknown sandbox is reported first.
  auto target = state->target(req.param("id"));
  if (!target) co_return Response::from_error(target.error());
  auto element_id = query.get("element_id");
  if (!element_id) {
    co_return Response::from_error(AppError::bad_request("Missing element_id query param"));
  }
  // The element id is copied into a string, so the job owns everything it reads on the pool
  // thread.
  auto run = [desktop = target->desktop, id = std::string(*element_id), job] {
    return job(desktop->ui(), id);
  };
  auto result = co_await run_ui(what, std::move(run));
  if (!result) co_return Response::from_error(result.error());
  // answer gets the unwrapped value and builds the whole response, including its status.
  co_return answer(*result);
}

}  // namespace

Awaitable ui_inspect_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(window_id, extract::path_u32(req, "window_id"));
  // The window comes from the path rather than the sandbox record; the sandbox is looked up only
  // for its desktop.
  auto target = state->target(req.param("id"));
  if (!target) co_return Response::from_error(target.error());
  co_return co_await inspect(target->desktop, window_id);
}

Awaitable ui_inspect_by_id_handler(SharedState state, Request& req) {
  auto target = state->target(req.param("id"));
  if (!target) co_return Response::from_error(target.error());
  if (!target->window) co_return Response::from_error(no_window());
  co_return co_await inspect(target->desktop, *target->window);
}

Awaitable ui_find_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(role, fields.required_string("role"));
  CORVEL_EXTRACT(title, fields.optional_string("title"));
  CORVEL_EXTRACT(ids, fields.optional_bool("ids"));
  auto target = state->target(req.param("id"));
  if (!target) co_return Response::from_error(target.error());
  if (!target->window) co_return Response::from_error(no_window());
  // The third member, which the wait handler uses for a value, is left empty; the last is the ids
  // flag, false unless given.
  accessibility::UiQuery query{role, title, std::nullopt, ids.value_or(false)};
  // query is captured by reference; it lives in this coroutine's frame, which stays suspended at
  // the co_await while the job runs.
  auto job = [desktop = target->desktop, window_id = *target->window, &query] {
    // The search covers the whole application that owns the window, found through its pid, not
    // only that window's subtree.
    auto pid = desktop->ui().owner(window_id);
    // Wraps owner's error in the vector Result type, so both returns of the lambda have one type.
    if (!pid) return error::Result<std::vector<accessibility::UiElement>>(pid.error());
    return desktop->ui().find_in_app(*pid, query);
  };
  auto found = co_await run_ui("UI find", std::move(job));
  if (!found) co_return Response::from_error(found.error());
  co_return Response::json(200, accessibility::to_json(*found));
}

Awaitable ui_value_handler(SharedState state, Request& req) {
  return on_element(
      std::move(state), req, "UI value",
      [](const accessibility::UiInspector& ui, const std::string& id) {
        return ui.get_element_value(id);
      },
      [](const std::optional<std::string>& value) {
        boost::json::object body;
        // An element without a value answers {"value":null} rather than an error.
        body["value"] = value ? boost::json::value(*value) : boost::json::value(nullptr);
        return Response::json(200, boost::json::serialize(body));
      });
}

Awaitable ui_element_handler(SharedState state, Request& req) {
  return on_element(
      std::move(state), req, "UI element",
      [](const accessibility::UiInspector& ui, const std::string& id) { return ui.element(id); },
      [](const accessibility::ElementDetails& element) {
        return Response::json(200, accessibility::to_json(element));
      });
}

Awaitable ui_action_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(element_id, fields.required_string("element_id"));
  CORVEL_EXTRACT(name, fields.required_string("action"));
  CORVEL_EXTRACT(text, fields.optional_string("text"));
  CORVEL_EXTRACT(value, fields.optional_f64("value"));
  auto target = state->target(req.param("id"));
  if (!target) co_return Response::from_error(target.error());
  // Only set_text and set_value are checked for their arguments here; any other action name goes
  // to act unchecked.
  if (name == accessibility::kSetText && !text) {
    co_return Response::from_error(AppError::bad_request(R"(set_text needs "text")"));
  }
  if (name == accessibility::kSetValue && !value) {
    co_return Response::from_error(AppError::bad_request(R"(set_value needs "value")"));
  }
  accessibility::UiAction action{std::move(name), std::move(text), value};
  // element_id and action live in this coroutine's frame, which is suspended until the job
  // finishes, so they are captured by reference.
  auto job = [desktop = target->desktop, &element_id, &action] {
    return desktop->ui().act(element_id, action);
  };
  auto done = co_await run_ui("UI action", std::move(job));
  if (!done) co_return Response::from_error(done.error());
  // Success always answers the same fixed body; act's result carries nothing else to report.
  co_return Response::json(200, R"({"done":true})");
}

}  // namespace corvel_core::daemon
