/*
 * Serves a sandbox's full-window screenshot, rectangle capture and window list over HTTP, plus a
 * WebSocket endpoint handed to handle_screenshot_ws. Picture options come from the query first. A
 * plain request for a shared-display sandbox tries the renderer and falls back to X11; a private
 * display, or any request with options, goes straight to X11. Every X11 call runs on the blocking
 * pool through capture_blocking or spawn_blocking_result. When a stored window id has gone stale
 * on the shared display, the window is found again by title and written back with set_window
 * before capturing again.
 */
#include <algorithm>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "capture/image_codec.hpp"
#include "daemon/handlers.hpp"
#include "daemon/renderer_channel.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/extract.hpp"

namespace corvel_core::daemon {

namespace json = boost::json;
using error::AppError;
namespace extract = server::extract;
using capture::Picture;
using capture::PictureOptions;

namespace {

// The desktop application's window, which re-discovery looks for whatever the sandbox.
constexpr std::string_view kDesktopTitle = "Corvel";

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::daemon");
  return log;
}

// Runs a capture-layer call on the blocking pool; a call that throws becomes the
// Screenshot error "<failure_prefix><description>".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> capture_blocking(std::string_view failure_prefix,
                                                                 F job) {
  // The awaited value has F's own return type. The capture jobs here return results, which callers
  // test with !x before using them.
  return runtime::run_blocking(&AppError::screenshot, failure_prefix, "", std::move(job));
}

/// 200 with the PNG bytes as they are and the headers that say where they came from.
Response screenshot_response(const std::vector<std::uint8_t>& png, std::string_view source,
                             std::optional<std::string_view> reason) {
  // source becomes x-screenshot-source ("renderer" or "x11"). The fallback-reason header is added
  // only when a reason is given.
  Response r;
  r.status = 200;
  r.content_type = "image/png";
  r.headers.emplace_back("x-screenshot-source", source);
  if (reason) r.headers.emplace_back("x-screenshot-fallback-reason", *reason);
  r.body.assign(png.begin(), png.end());
  return r;
}

// The plain X11 answer on the shared display: source x11, reason renderer_unavailable.
Response fallback_response(const std::vector<std::uint8_t>& png) {
  return screenshot_response(png, "x11", "renderer_unavailable");
}

/// 200 with a picture made as asked, its type and where its pixels are on the screen.
Response picture_response(const Picture& picture, const PictureOptions& options,
                          std::optional<std::string_view> source) {
  Response r;
  r.status = 200;
  // The content type follows the requested format. Scale is sent as written by fmt, and the origin
  // as "x,y" from the picture's origin fields.
  r.content_type = capture::content_type(options.format);
  if (source) r.headers.emplace_back("x-screenshot-source", *source);
  r.headers.emplace_back("x-screenshot-scale", fmt::format("{}", picture.scale));
  r.headers.emplace_back("x-screenshot-origin",
                         fmt::format("{},{}", picture.origin_x, picture.origin_y));
  r.body.assign(picture.bytes.begin(), picture.bytes.end());
  return r;
}

constexpr std::string_view kQueryPhrase = "Failed to deserialize query string";

// Every bad value gives a 400 worded like a query-parsing failure. For example, quality=0 yields
// "Failed to deserialize query string: quality: expected a number from 1 to 100: `0`".
server::Rejection bad_option(std::string_view key, std::string_view why, std::string_view value) {
  return server::Rejection{400, fmt::format("{}: {}: {}: `{}`", kQueryPhrase, key, why, value)};
}

// The picture options of a screenshot query; none when the query names none of them,
// which keeps the answer as it always was.
extract::Extracted<std::optional<PictureOptions>> picture_options(
    const extract::QueryFields& query) {
  // Each key that is present sets any, even if its value is then rejected. Keys that are absent
  // leave the PictureOptions defaults in place. Each number is checked against the limit passed to
  // parse_unsigned and against the < 1 test.
  PictureOptions o;
  bool any = false;
  if (auto format = query.get("format")) {
    any = true;
    auto named = capture::image_format_named(*format);
    if (!named) return bad_option("format", "expected one of `png`, `jpeg`, `webp`", *format);
    o.format = *named;
  }
  if (auto quality = query.get("quality")) {
    any = true;
    auto n = extract::parse_unsigned(*quality, 100);
    if (!n || *n < 1) return bad_option("quality", "expected a number from 1 to 100", *quality);
    o.quality = static_cast<int>(*n);
  }
  // max_width and max_height share one loop, each writing through a pointer into o. For example,
  // max_width=800 alone sets o.max_width to 800 and leaves max_height at its default.
  for (auto [key, limit] : {std::pair{"max_width", &o.max_width}, {"max_height", &o.max_height}}) {
    auto text = query.get(key);
    if (!text) continue;
    any = true;
    auto n = extract::parse_unsigned(*text, UINT32_MAX);
    if (!n || *n < 1) {
      return bad_option(key, "expected a number of pixels from 1 to 4294967295", *text);
    }
    *limit = static_cast<std::uint32_t>(*n);
  }
  if (auto cursor = query.get("cursor")) {
    any = true;
    // Only the exact words true and false are accepted, so 1, yes or TRUE give a 400.
    if (*cursor != "true" && *cursor != "false") {
      return bad_option("cursor", "expected `true` or `false`", *cursor);
    }
    o.cursor = *cursor == "true";
  }
  // With no option key at all the result is an empty optional, which every caller takes as the
  // plain-PNG path.
  if (!any) return std::optional<PictureOptions>{};
  return std::optional(o);
}

// Either a picture made as asked or, without options, the plain PNG of today.
using Shot = std::variant<std::vector<std::uint8_t>, Picture>;

// The variant's alternative follows the same test that capture_shot used: PNG bytes at index 0
// when options is empty, a Picture at index 1 otherwise. That is why std::get here is paired with
// that test.
Response shot_response(const Shot& shot, const std::optional<PictureOptions>& options) {
  if (!options) return fallback_response(std::get<0>(shot));
  return picture_response(std::get<1>(shot), *options, "x11");
}

// Captures window w as a PNG, or as a picture when options are given.
boost::asio::awaitable<error::Result<Shot>> capture_shot(
    std::shared_ptr<const desktop::Desktop> desktop, std::uint32_t w,
    std::optional<PictureOptions> options) {
  // The options are copied into the job, and desktop is held by shared_ptr, so the blocking task
  // doesn't depend on this coroutine's locals.
  if (options) {
    auto job = [desktop, w, o = *options] {
      return desktop->capture().capture_window_picture(w, o);
    };
    auto picture = co_await capture_blocking("screenshot task failed: ", std::move(job));
    if (!picture) co_return picture.error();
    co_return Shot(std::move(*picture));
  }
  auto job = [desktop, w] { return desktop->capture().capture_window(w); };
  auto png = co_await capture_blocking("screenshot task failed: ", std::move(job));
  if (!png) co_return png.error();
  co_return Shot(std::move(*png));
}

// Captures the sandbox's whole window with X11: the stored window, or the desktop
// application's window found anew when none is stored or the stored one has gone.
Awaitable screenshot_fallback(SharedState state, std::string id,
                              std::optional<PictureOptions> options) {
  // Logged only on the plain path, since requests with options reach this function directly rather
  // than after a renderer failure.
  if (!options) {
    logger()->info("[screenshot] using X11 fallback for sandbox {} (captures entire window)", id);
  }
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());
  const auto desktop = target->desktop;
  const std::optional<std::uint32_t> stored = target->window;
  if (stored) {
    auto shot = co_await capture_shot(desktop, *stored, options);
    if (shot) co_return shot_response(*shot, options);
    // Only WindowNotFound counts as a stale window and leads to re-discovery; any other capture
    // error is returned as it is.
    if (shot.error().kind() != AppError::Kind::WindowNotFound) {
      co_return Response::from_error(shot.error());
    }
    logger()->warn("Stored window_id={} for sandbox {} is stale, re-discovering", *stored, id);
  }

  // Discovery looks for the desktop application's title whatever the sandbox. The window it finds
  // replaces the stored one in memory and in the instance file before the second capture.
  auto find = [desktop] { return desktop->capture().find_window_by_title(kDesktopTitle); };
  auto found = co_await capture_blocking("window discovery task failed: ", std::move(find));
  if (!found) co_return Response::from_error(found.error());
  const std::uint32_t w2 = *found;
  // If the sandbox was removed in the meantime, set_window returns false and the capture still
  // goes ahead with the window that was found.
  state->sandboxes.set_window(id, w2, InstanceFile::Update);
  logger()->info("Re-discovered window_id={} for sandbox {}", w2, id);

  auto shot = co_await capture_shot(desktop, w2, options);
  if (!shot) co_return Response::from_error(shot.error());
  co_return shot_response(*shot, options);
}

// A private display's picture: the sandbox's window when it has one, else the whole
// screen.
Awaitable private_screenshot(const SharedState& state, const std::string& id,
                             std::optional<PictureOptions> options) {
  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());
  const auto desktop = target->desktop;
  // Unlike screenshot_fallback, a plain PNG here carries no fallback-reason header, because X11 is
  // the only source for a private display.
  auto respond = [&](const Shot& shot) {
    if (!options) return screenshot_response(std::get<0>(shot), "x11", std::nullopt);
    return picture_response(std::get<1>(shot), *options, "x11");
  };
  // A stale window falls through to a whole-screen capture rather than re-discovery, since the
  // whole private display belongs to this sandbox.
  if (target->window) {
    auto shot = co_await capture_shot(desktop, *target->window, options);
    if (shot) co_return respond(*shot);
    if (shot.error().kind() != AppError::Kind::WindowNotFound) {
      co_return Response::from_error(shot.error());
    }
  }
  // Screen bounds and the capture run in one blocking job; a bounds error is returned before
  // anything is captured.
  auto job = [desktop, options]() -> error::Result<Shot> {
    auto screen = desktop->windows().screen_bounds();
    if (!screen) return screen.error();
    if (options) {
      auto picture = desktop->capture().capture_region_picture(screen->x, screen->y, screen->width,
                                                               screen->height, *options);
      if (!picture) return picture.error();
      return Shot(std::move(*picture));
    }
    auto png =
        desktop->capture().capture_region(screen->x, screen->y, screen->width, screen->height);
    if (!png) return png.error();
    return Shot(std::move(*png));
  };
  auto shot = co_await capture_blocking("screenshot task failed: ", std::move(job));
  if (!shot) co_return Response::from_error(shot.error());
  co_return respond(*shot);
}

}  // namespace

// The record is looked up only to choose a path: private display first, then options, then the
// renderer with X11 as fallback.
Awaitable screenshot_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(query, extract::QueryFields::parse(req));
  CORVEL_EXTRACT(options, picture_options(query));
  const std::string id(req.param("id"));
  auto record = state->sandboxes.get(id);
  if (!record) co_return Response::from_error(sandbox_not_found(id));
  // The desktop app cannot see a private display: its pictures always come from X11.
  if (record->display) co_return co_await private_screenshot(state, id, options);
  // A picture made to measure comes from the X11 capture: it knows where the window is
  // on the screen and where the pointer is, which a renderer's image does not say.
  if (options) co_return co_await screenshot_fallback(std::move(state), std::move(id), options);
  // The renderer is tried only for a plain request on the shared display. Its failure is logged
  // and turned into the X11 fallback rather than returned.
  auto reply = co_await request_renderer_screenshot(state, id);
  if (reply) {
    logger()->info("[screenshot] sandbox {} captured via renderer ({} bytes)", id, reply->size());
    co_return screenshot_response(*reply, "renderer", std::nullopt);
  }
  logger()->warn("[screenshot] renderer capture failed for sandbox {}: {}; falling back to X11", id,
                 reply.error());
  co_return co_await screenshot_fallback(std::move(state), std::move(id), std::nullopt);
}

// x and y are signed and width and height unsigned, so a rectangle may start left of or above the
// screen origin.
Awaitable screenshot_region_handler(SharedState state, Request& req) {
  CORVEL_EXTRACT(query, extract::QueryFields::parse(req));
  CORVEL_EXTRACT(x, query.required_i32("x"));
  CORVEL_EXTRACT(y, query.required_i32("y"));
  CORVEL_EXTRACT(width, query.required_u32("width"));
  CORVEL_EXTRACT(height, query.required_u32("height"));
  CORVEL_EXTRACT(options, picture_options(query));
  const std::string id(req.param("id"));

  auto target = state->target(id);
  if (!target) co_return Response::from_error(target.error());
  const auto desktop = target->desktop;
  std::optional<std::uint32_t> window = target->window;
  // A private display is the sandbox's own: any rectangle of it is the sandbox's.
  if (!window && !target->display) {
    auto find = [desktop] { return desktop->capture().find_window_by_title(kDesktopTitle); };
    auto found = co_await capture_blocking("window discovery task failed: ", std::move(find));
    if (!found) co_return Response::from_error(found.error());
    window = *found;
    state->sandboxes.set_window(id, *window, InstanceFile::Update);
  }

  // The rectangle is screen-relative; the sandbox's window only has to exist.
  if (window) {
    // The window's position is not used here, only whether its id is in the current list; an id
    // that is absent gives WindowNotFound.
    auto list = [desktop] { return desktop->capture().list_windows(); };
    auto windows = co_await capture_blocking("list_windows panicked: ", std::move(list));
    if (!windows) co_return Response::from_error(windows.error());
    const bool listed = std::any_of(windows->begin(), windows->end(),
                                    [w = *window](const auto& entry) { return entry.id == w; });
    if (!listed) {
      co_return Response::from_error(
          AppError::window_not_found(fmt::format("Window {} not found", *window)));
    }
  }

  // With options the answer carries scale and origin but no source header.
  if (options) {
    auto job = [desktop, x, y, width, height, o = *options] {
      return desktop->capture().capture_region_picture(x, y, width, height, o);
    };
    auto picture = co_await capture_blocking("capture_region task failed: ", std::move(job));
    if (!picture) co_return Response::from_error(picture.error());
    co_return picture_response(*picture, *options, std::nullopt);
  }
  auto capture = [desktop, x, y, width, height] {
    return desktop->capture().capture_region(x, y, width, height);
  };
  auto png = co_await capture_blocking("capture_region task failed: ", std::move(capture));
  if (!png) co_return Response::from_error(png.error());
  // The plain rectangle answer has no x-screenshot headers, unlike the window screenshot.
  Response r;
  r.status = 200;
  r.content_type = "image/png";
  r.body.assign(png->begin(), png->end());
  co_return r;
}

Awaitable windows_handler(SharedState state, Request& req) {
  auto target = state->target(req.param("id"));
  if (!target) co_return Response::from_error(target.error());
  auto list = [desktop = target->desktop] { return desktop->capture().list_windows(); };
  auto windows = co_await runtime::spawn_blocking_result("list_windows", std::move(list));
  if (!windows) co_return Response::from_error(windows.error());
  json::array body;
  // Each window becomes a two-element array of id and title, so the body looks like
  // [[id,"title"],...].
  for (const auto& w : *windows) body.push_back(json::array{w.id, json::string(w.title)});
  co_return Response::json(200, json::serialize(body));
}

Awaitable screenshot_ws_handler(SharedState state, Request&) {
  // The socket callback captures its own copy of state, because it may run after this handler's
  // coroutine has returned.
  co_return Response::websocket([state](std::shared_ptr<server::WsSocket> socket) {
    return handle_screenshot_ws(std::move(socket), state);
  });
}

}  // namespace corvel_core::daemon
