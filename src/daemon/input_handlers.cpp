// The input endpoints for a sandbox: move, click, drag, type, key, scroll, the pointer's
// position, batches of actions, and raising the sandbox's window. The events go to the
// sandbox's window (keyboard focus) or the pointer position; posting them waits on the
// display server, so it runs on the blocking pool.

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "common/text.hpp"
#include "daemon/handlers.hpp"
#include "input/input_simulator.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/extract.hpp"

namespace corvel_core::daemon {

namespace json = boost::json;
namespace extract = server::extract;
using error::AppError;
using input::Action;
using input::Point;
using input::TargetWindow;

namespace {

// Runs a simulator call on the blocking pool; a call that throws becomes the Input
// error "<operation> panicked: ...".
template <class F>
boost::asio::awaitable<error::Result<void>> post_input(std::string_view operation, F job) {
  return runtime::run_blocking(&AppError::input, operation, " panicked: ", std::move(job));
}

std::string json_text(std::string_view s) { return json::serialize(json::string(s)); }

// A number as a JSON float: always with a fraction or an exponent (100 -> "100.0").
std::string json_float(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits and the decimal exponent, laid out the way common JSON
  // writers do: plain up to 16 integer digits, "0.000ddd" down to 1e-5, else "d.ddde±x".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  // The value is 0.digits * 10^point.
  const int point = exponent + 1;
  if (point >= length && point <= 16) {
    out += digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (length == 1) {
    out += fmt::format("{}e{}", digits, point - 1);
  } else {
    out += fmt::format("{}.{}e{}", digits.substr(0, 1), digits.substr(1), point - 1);
  }
  return out;
}

// How a client's picture coordinates map to the screen: screen = origin + picture / scale.
struct PictureSpace {
  double scale = 1.0;
  double origin_x = 0;
  double origin_y = 0;
  /// The screen point of a picture point, rounded to the nearest pixel.
  std::pair<double, double> to_screen(double x, double y) const {
    return {std::round(origin_x + x / scale), std::round(origin_y + y / scale)};
  }
};

// The optional "space" of a pointer request: {"scale": S, "origin": [X, Y]}, as a
// screenshot's x-screenshot-scale and x-screenshot-origin headers give them.
extract::Extracted<std::optional<PictureSpace>> picture_space(const extract::JsonBody& body) {
  const auto* space = body.value.as_object().if_contains("space");
  if (!space || space->is_null()) return std::optional<PictureSpace>{};
  constexpr std::string_view kShape =
      "space: expected {\"scale\": a number above 0, \"origin\": [x, y]}";
  const auto* o = space->if_object();
  const auto* scale = o ? o->if_contains("scale") : nullptr;
  const auto* origin = o ? o->if_contains("origin") : nullptr;
  const auto* xy = origin ? origin->if_array() : nullptr;
  if (!scale || !scale->is_number() || !(scale->to_number<double>() > 0) ||
      !std::isfinite(scale->to_number<double>()) || !xy || xy->size() != 2 ||
      !(*xy)[0].is_number() || !(*xy)[1].is_number()) {
    return extract::shape_error(kShape);
  }
  return std::optional(PictureSpace{scale->to_number<double>(), (*xy)[0].to_number<double>(),
                                    (*xy)[1].to_number<double>()});
}

// The button a request names ("left" when it names none); "Unknown button: <lower-cased>".
error::Result<input::MouseButton> button_named(const std::optional<std::string>& text) {
  const std::string lowered = common::lower(text.value_or("left"));
  auto b = input::mouse_button_from_text(lowered);
  if (!b) return AppError::bad_request(fmt::format("Unknown button: {}", lowered));
  return *b;
}

// Reads the fields of one batch item; every failure is a bad request naming the field.
class ItemFields {
 public:
  explicit ItemFields(const json::object& o) : o_(o) {}

  error::Result<double> number(std::string_view key) const {
    const auto* v = o_.if_contains(key);
    if (!v || !v->is_number())
      return AppError::bad_request(fmt::format("{}: expected a number", key));
    return v->to_number<double>();
  }
  error::Result<std::string> string(std::string_view key) const {
    const auto* v = o_.if_contains(key);
    if (!v || !v->is_string())
      return AppError::bad_request(fmt::format("{}: expected a string", key));
    return std::string(v->get_string());
  }
  /// A whole number in [min, max]; absent or null gives fallback.
  error::Result<std::int64_t> integer(std::string_view key, std::int64_t min, std::int64_t max,
                                      std::optional<std::int64_t> fallback) const {
    const auto* v = o_.if_contains(key);
    if ((!v || v->is_null()) && fallback) return *fallback;
    const auto expected = [&] {
      return AppError::bad_request(
          fmt::format("{}: expected a whole number from {} to {}", key, min, max));
    };
    if (!v) return expected();
    std::int64_t n = 0;
    if (v->is_int64()) {
      n = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(max)) {
      n = static_cast<std::int64_t>(v->get_uint64());
    } else {
      return expected();
    }
    if (n < min || n > max) return expected();
    return n;
  }
  /// "left" when absent or null.
  error::Result<input::MouseButton> button() const {
    const auto* v = o_.if_contains("button");
    if (!v || v->is_null()) return input::MouseButton::Left;
    if (!v->is_string()) return AppError::bad_request("button: expected a string");
    return button_named(std::string(v->get_string()));
  }
  error::Result<std::vector<std::string>> strings(std::string_view key) const {
    std::vector<std::string> out;
    const auto* v = o_.if_contains(key);
    if (!v || v->is_null()) return out;
    const auto* a = v->if_array();
    if (!a) return AppError::bad_request(fmt::format("{}: expected an array of strings", key));
    for (const auto& e : *a) {
      if (!e.is_string()) {
        return AppError::bad_request(fmt::format("{}: expected an array of strings", key));
      }
      out.emplace_back(e.get_string());
    }
    return out;
  }

 private:
  const json::object& o_;
};

#define CORVEL_TRY(var, expr)                 \
  auto var##_read = (expr);                   \
  if (!var##_read) return var##_read.error(); \
  auto var = std::move(*var##_read)

// The point of an item's "x" and "y", in screen pixels.
error::Result<Point> item_point(const ItemFields& f, const std::optional<PictureSpace>& space) {
  CORVEL_TRY(x, f.number("x"));
  CORVEL_TRY(y, f.number("y"));
  if (space) std::tie(x, y) = space->to_screen(x, y);
  return Point{x, y};
}

// One item of a batch; its type decides which fields it reads.
error::Result<Action> batch_item(const json::value& item,
                                 const std::optional<PictureSpace>& space) {
  using Type = Action::Type;
  const auto* o = item.if_object();
  if (!o) return AppError::bad_request("expected an object with a \"type\"");
  const ItemFields f(*o);
  CORVEL_TRY(type, f.string("type"));
  static const std::pair<std::string_view, Type> kTypes[] = {
      {"move", Type::Move},        {"down", Type::Down},     {"up", Type::Up},
      {"key_down", Type::KeyDown}, {"key_up", Type::KeyUp},  {"key", Type::Key},
      {"type", Type::Type},        {"scroll", Type::Scroll}, {"click", Type::Click},
      {"pause", Type::Pause},
  };
  Action a;
  const auto* known = std::find_if(std::begin(kTypes), std::end(kTypes),
                                   [&](const auto& t) { return t.first == type; });
  if (known == std::end(kTypes)) {
    return AppError::bad_request(fmt::format(
        "type: unknown action type '{}' (move, down, up, key_down, key_up, key, type, scroll, "
        "click, pause)",
        type));
  }
  a.type = known->second;
  switch (a.type) {
    case Type::Move: {
      CORVEL_TRY(p, item_point(f, space));
      a.point = p;
      break;
    }
    case Type::Down:
    case Type::Up: {
      CORVEL_TRY(b, f.button());
      a.button = b;
      break;
    }
    case Type::KeyDown:
    case Type::KeyUp:
    case Type::Key: {
      CORVEL_TRY(key, f.string("key"));
      CORVEL_TRY(modifiers, f.strings("modifiers"));
      a.key = std::move(key);
      a.modifiers = std::move(modifiers);
      break;
    }
    case Type::Type: {
      CORVEL_TRY(text, f.string("text"));
      a.text = std::move(text);
      break;
    }
    case Type::Scroll: {
      CORVEL_TRY(p, item_point(f, space));
      CORVEL_TRY(direction, f.string("direction"));
      CORVEL_TRY(amount, f.integer("amount", INT32_MIN, INT32_MAX, std::nullopt));
      CORVEL_TRY(modifiers, f.strings("modifiers"));
      a.point = p;
      a.text = std::move(direction);
      a.amount = static_cast<std::int32_t>(amount);
      a.modifiers = std::move(modifiers);
      break;
    }
    case Type::Click: {
      CORVEL_TRY(p, item_point(f, space));
      CORVEL_TRY(b, f.button());
      CORVEL_TRY(count, f.integer("count", 1, 3, 1));
      CORVEL_TRY(modifiers, f.strings("modifiers"));
      a.point = p;
      a.button = b;
      a.count = count;
      a.modifiers = std::move(modifiers);
      break;
    }
    case Type::Pause: {
      CORVEL_TRY(ms, f.integer("ms", 0, input::kMaxPause.count(), std::nullopt));
      a.duration = std::chrono::milliseconds(ms);
      break;
    }
    case Type::Drag:
      break;
  }
  return a;
}

// The "actions" of a batch body: 422 when it is not an array, 400 naming the item.
extract::Extracted<error::Result<std::vector<Action>>> batch_actions(
    const extract::JsonBody& body, const std::optional<PictureSpace>& space) {
  const auto* list = body.value.as_object().if_contains("actions");
  if (!list || !list->is_array()) {
    return extract::shape_error("actions: expected an array of actions");
  }
  const auto& items = list->get_array();
  if (items.size() > input::kMaxActions) {
    return error::Result<std::vector<Action>>(AppError::bad_request(fmt::format(
        "actions: {} items; a batch has at most {}", items.size(), input::kMaxActions)));
  }
  std::vector<Action> actions;
  actions.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto a = batch_item(items[i], space);
    if (!a) {
      return error::Result<std::vector<Action>>(
          AppError::bad_request(fmt::format("actions[{}]: {}", i, a.error().payload())));
    }
    actions.push_back(std::move(*a));
  }
  return error::Result<std::vector<Action>>(std::move(actions));
}

// A drag's "path": [[x, y], ...] in screen pixels; a bad request naming the point.
error::Result<std::vector<Point>> drag_path(const extract::JsonBody& body,
                                            const std::optional<PictureSpace>& space) {
  const auto* path = body.value.as_object().if_contains("path");
  const auto* points = path ? path->if_array() : nullptr;
  if (!points) return AppError::bad_request("path: expected an array of [x, y] points");
  std::vector<Point> out;
  out.reserve(points->size());
  for (std::size_t i = 0; i < points->size(); ++i) {
    const auto* xy = (*points)[i].if_array();
    if (!xy || xy->size() != 2 || !(*xy)[0].is_number() || !(*xy)[1].is_number()) {
      return AppError::bad_request(fmt::format("path[{}]: expected [x, y]", i));
    }
    double x = (*xy)[0].to_number<double>();
    double y = (*xy)[1].to_number<double>();
    if (space) std::tie(x, y) = space->to_screen(x, y);
    out.push_back({x, y});
  }
  return out;
}

#undef CORVEL_TRY

// Posts one action for the sandbox on the blocking pool.
boost::asio::awaitable<error::Result<void>> perform(const SandboxTarget& target, std::string id,
                                                    Action action, std::string_view operation) {
  auto job = [desktop = target.desktop, action = std::move(action),
              who = input::Performer{target.window, std::move(id)}] {
    return desktop->input().perform(action, who);
  };
  return post_input(operation, std::move(job));
}

std::string json_point(Point p) { return fmt::format("[{},{}]", json_float(p.x), json_float(p.y)); }

}  // namespace

boost::asio::awaitable<void> release_held_input(const SharedState& state, std::string_view id) {
  auto target = state->target(id);
  if (!target) co_return;
  auto job = [desktop = target->desktop, holder = std::string(id)] {
    return desktop->input().release_held(holder);
  };
  auto released = co_await post_input("release_held", std::move(job));
  if (!released) {
    log::get("corvel_core::daemon")
        ->warn("keys held by sandbox {} not released: {}", id, released.error().display());
  }
}

Awaitable move_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(x, fields.required_f64("x"));
  CORVEL_EXTRACT(y, fields.required_f64("y"));
  CORVEL_EXTRACT(space, picture_space(body));
  if (space) std::tie(x, y) = space->to_screen(x, y);
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());

  Action move;
  move.type = Action::Type::Move;
  move.point = {x, y};
  auto posted = co_await perform(*target, id, std::move(move), "move");
  if (!posted) co_return Response::from_error(posted.error());
  co_return Response::json(
      200, fmt::format(R"({{"moved":{{"x":{},"y":{}}}}})", json_float(x), json_float(y)));
}

Awaitable click_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(x, fields.required_f64("x"));
  CORVEL_EXTRACT(y, fields.required_f64("y"));
  CORVEL_EXTRACT(button_text, fields.optional_string("button"));
  CORVEL_EXTRACT(count, fields.optional_u64("count"));
  CORVEL_EXTRACT(modifiers, fields.string_list("modifiers"));
  CORVEL_EXTRACT(action_text, fields.optional_string("action"));
  CORVEL_EXTRACT(space, picture_space(body));
  if (space) std::tie(x, y) = space->to_screen(x, y);
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());

  const std::string sent = button_text.value_or("left");
  const auto button = button_named(sent);
  if (!button) co_return Response::from_error(button.error());
  const std::string action = common::lower(action_text.value_or("click"));
  error::Result<void> posted;
  if (action == "down" || action == "up") {
    // The button stays down across requests, as a key held with the key endpoint does.
    Action edge;
    edge.type = action == "down" ? Action::Type::Down : Action::Type::Up;
    edge.point = {x, y};
    edge.at_point = true;
    edge.button = *button;
    posted = co_await perform(*target, id, std::move(edge), "click");
  } else if (action != "click") {
    co_return Response::from_error(AppError::bad_request(
        fmt::format("action: unknown click action '{}' (click, down or up)", *action_text)));
  } else if (count.value_or(1) == 1 && modifiers.empty()) {
    auto job = [desktop = target->desktop, button = *button, window = target->window, x, y] {
      return desktop->input().click(button, window, x, y);
    };
    posted = co_await post_input("click", std::move(job));
  } else {
    Action click;
    click.type = Action::Type::Click;
    click.point = {x, y};
    click.button = *button;
    click.count = static_cast<std::int64_t>(std::min<std::uint64_t>(count.value_or(1), 4));
    click.modifiers = std::move(modifiers);
    posted = co_await perform(*target, id, std::move(click), "click");
  }
  if (!posted) co_return Response::from_error(posted.error());
  if (action != "click") {
    co_return Response::json(
        200, fmt::format(R"({{"clicked":{{"action":{},"button":{},"x":{},"y":{}}}}})",
                         json_text(action), json_text(sent), json_float(x), json_float(y)));
  }
  co_return Response::json(200, fmt::format(R"({{"clicked":{{"button":{},"x":{},"y":{}}}}})",
                                            json_text(sent), json_float(x), json_float(y)));
}

Awaitable drag_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(button_text, fields.optional_string("button"));
  CORVEL_EXTRACT(modifiers, fields.string_list("modifiers"));
  CORVEL_EXTRACT(duration, fields.optional_u64("duration_ms"));
  CORVEL_EXTRACT(space, picture_space(body));
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());

  auto path = drag_path(body, space);
  if (!path) co_return Response::from_error(path.error());
  const auto button = button_named(button_text);
  if (!button) co_return Response::from_error(button.error());
  Action drag;
  drag.type = Action::Type::Drag;
  drag.path = std::move(*path);
  drag.button = *button;
  drag.modifiers = std::move(modifiers);
  // Out of range here is out of range for the check as well.
  drag.duration = duration
                      ? std::chrono::milliseconds(std::min<std::uint64_t>(*duration, INT32_MAX))
                      : input::kDefaultDragTime;
  const std::string answer =
      drag.path.empty() ? std::string()
                        : fmt::format(R"({{"dragged":{{"from":{},"to":{}}}}})",
                                      json_point(drag.path.front()), json_point(drag.path.back()));
  auto posted = co_await perform(*target, id, std::move(drag), "drag");
  if (!posted) co_return Response::from_error(posted.error());
  co_return Response::json(200, answer);
}

Awaitable type_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(text, fields.required_string("text"));
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());

  auto job = [desktop = target->desktop, &text, window = target->window] {
    return desktop->input().type_text(text, window);
  };
  auto posted = co_await post_input("type_text", std::move(job));
  if (!posted) co_return Response::from_error(posted.error());
  co_return Response::json(200, fmt::format(R"({{"typed":{}}})", json_text(text)));
}

Awaitable key_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(key, fields.required_string("key"));
  CORVEL_EXTRACT(modifiers, fields.string_list("modifiers"));
  CORVEL_EXTRACT(action_text, fields.optional_string("action"));
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());

  const std::string action = common::lower(action_text.value_or("press"));
  json::array names;
  for (const auto& m : modifiers) names.emplace_back(m);
  error::Result<void> posted;
  if (action == "press") {
    auto job = [desktop = target->desktop, &key, &modifiers, window = target->window] {
      return desktop->input().press_key(key, modifiers, window);
    };
    posted = co_await post_input("press_key", std::move(job));
  } else if (action == "down" || action == "up") {
    Action edge;
    edge.type = action == "down" ? Action::Type::KeyDown : Action::Type::KeyUp;
    edge.key = key;
    edge.modifiers = modifiers;
    edge.lenient_modifiers = true;
    posted = co_await perform(*target, id, std::move(edge), "press_key");
  } else {
    co_return Response::from_error(AppError::bad_request(
        fmt::format("action: unknown key action '{}' (press, down or up)", *action_text)));
  }
  if (!posted) co_return Response::from_error(posted.error());
  if (action == "press") {
    co_return Response::json(200, fmt::format(R"({{"pressed":{{"key":{},"modifiers":{}}}}})",
                                              json_text(key), json::serialize(names)));
  }
  co_return Response::json(200,
                           fmt::format(R"({{"pressed":{{"action":{},"key":{},"modifiers":{}}}}})",
                                       json_text(action), json_text(key), json::serialize(names)));
}

Awaitable scroll_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(x, fields.required_f64("x"));
  CORVEL_EXTRACT(y, fields.required_f64("y"));
  CORVEL_EXTRACT(direction, fields.required_string("direction"));
  CORVEL_EXTRACT(amount, fields.required_i32("amount"));
  CORVEL_EXTRACT(modifiers, fields.string_list("modifiers"));
  CORVEL_EXTRACT(space, picture_space(body));
  if (space) std::tie(x, y) = space->to_screen(x, y);
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());

  error::Result<void> posted;
  if (modifiers.empty()) {
    auto job = [desktop = target->desktop, &direction, amount, x, y, window = target->window] {
      return desktop->input().scroll(direction, amount, x, y, window);
    };
    posted = co_await post_input("scroll", std::move(job));
  } else {
    Action scroll;
    scroll.type = Action::Type::Scroll;
    scroll.point = {x, y};
    scroll.text = direction;
    scroll.amount = amount;
    scroll.modifiers = std::move(modifiers);
    posted = co_await perform(*target, id, std::move(scroll), "scroll");
  }
  if (!posted) co_return Response::from_error(posted.error());
  co_return Response::json(200, R"({"scrolled":true})");
}

Awaitable cursor_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());
  auto job = [desktop = target->desktop] { return desktop->input().pointer(); };
  auto at =
      co_await runtime::run_blocking(&AppError::input, "cursor", " panicked: ", std::move(job));
  if (!at) co_return Response::from_error(at.error());
  co_return Response::json(
      200, fmt::format(R"({{"x":{},"y":{}}})", static_cast<long>(at->x), static_cast<long>(at->y)));
}

Awaitable actions_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(space, picture_space(body));
  CORVEL_EXTRACT(actions, batch_actions(body, space));
  (void)fields;
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());
  if (!actions) co_return Response::from_error(actions.error());

  const std::size_t count = actions->size();
  // A batch with pauses runs for seconds on a pool thread, never on the async workers.
  auto job = [desktop = target->desktop, actions = std::move(*actions),
              who = input::Performer{target->window, id}] {
    return desktop->input().perform_batch(actions, who);
  };
  auto posted = co_await post_input("actions", std::move(job));
  if (!posted) co_return Response::from_error(posted.error());
  co_return Response::json(200, fmt::format(R"({{"performed":{}}})", count));
}

Awaitable window_activate_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());
  if (!target->window) {
    co_return Response::from_error(AppError::bad_request("Sandbox has no window_id"));
  }
  const std::uint32_t window = *target->window;
  auto job = [desktop = target->desktop, window] { return desktop->input().activate(window); };
  auto done = co_await post_input("activate", std::move(job));
  if (!done) co_return Response::from_error(done.error());
  co_return Response::json(200, fmt::format(R"({{"activated":{}}})", window));
}

}  // namespace corvel_core::daemon
