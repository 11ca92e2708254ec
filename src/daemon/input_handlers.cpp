// The input endpoints: click, type, key and scroll for a sandbox. The events go to the
// sandbox's window (keyboard focus) or the pointer position; posting them waits on the
// display server, so it runs on the blocking pool.

#include <charconv>
#include <cmath>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "common/text.hpp"
#include "daemon/handlers.hpp"
#include "input/input_simulator.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/extract.hpp"

namespace corvel_core::daemon {

namespace json = boost::json;
namespace extract = server::extract;
using error::AppError;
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

}  // namespace

Awaitable click_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(x, fields.required_f64("x"));
  CORVEL_EXTRACT(y, fields.required_f64("y"));
  CORVEL_EXTRACT(button_text, fields.optional_string("button"));
  CORVEL_EXTRACT(space, picture_space(body));
  if (space) std::tie(x, y) = space->to_screen(x, y);
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());

  const std::string sent = button_text.value_or("left");
  const std::string lowered = common::lower(sent);
  const auto button = input::mouse_button_from_text(lowered);
  if (!button) {
    co_return Response::from_error(
        AppError::bad_request(fmt::format("Unknown button: {}", lowered)));
  }
  auto job = [desktop = target->desktop, button = *button, window = target->window, x, y] {
    return desktop->input().click(button, window, x, y);
  };
  auto posted = co_await post_input("click", std::move(job));
  if (!posted) co_return Response::from_error(posted.error());
  co_return Response::json(200, fmt::format(R"({{"clicked":{{"button":{},"x":{},"y":{}}}}})",
                                            json_text(sent), json_float(x), json_float(y)));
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
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());

  auto job = [desktop = target->desktop, &key, &modifiers, window = target->window] {
    return desktop->input().press_key(key, modifiers, window);
  };
  auto posted = co_await post_input("press_key", std::move(job));
  if (!posted) co_return Response::from_error(posted.error());
  json::array names;
  for (const auto& m : modifiers) names.emplace_back(m);
  co_return Response::json(200, fmt::format(R"({{"pressed":{{"key":{},"modifiers":{}}}}})",
                                            json_text(key), json::serialize(names)));
}

Awaitable scroll_handler(SharedState state, Request& req) {
  const std::string id(req.param("id"));
  CORVEL_EXTRACT(body, extract::json_body(req));
  CORVEL_EXTRACT(fields, extract::JsonFields::open(body));
  CORVEL_EXTRACT(x, fields.required_f64("x"));
  CORVEL_EXTRACT(y, fields.required_f64("y"));
  CORVEL_EXTRACT(direction, fields.required_string("direction"));
  CORVEL_EXTRACT(amount, fields.required_i32("amount"));
  CORVEL_EXTRACT(space, picture_space(body));
  if (space) std::tie(x, y) = space->to_screen(x, y);
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());

  auto job = [desktop = target->desktop, &direction, amount, x, y, window = target->window] {
    return desktop->input().scroll(direction, amount, x, y, window);
  };
  auto posted = co_await post_input("scroll", std::move(job));
  if (!posted) co_return Response::from_error(posted.error());
  co_return Response::json(200, R"({"scrolled":true})");
}

}  // namespace corvel_core::daemon
