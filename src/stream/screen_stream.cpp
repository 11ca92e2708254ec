#include "stream/screen_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "capture/image_codec.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/websocket.hpp"

namespace corvel_core::stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using capture::Rect;
using capture::RgbaImage;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// A client whose send has not completed in this long has stopped reading.
constexpr auto kSendStall = std::chrono::seconds(30);
// How long a feed waits before it looks at the sandbox's window again.
constexpr auto kFeedTick = std::chrono::seconds(1);
// Updates of at least this many pixels go as JPEG, smaller ones as PNG.
constexpr std::uint64_t kJpegArea = 128 * 128;
constexpr int kJpegQuality = 80;

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::stream");
  return log;
}

// One encoded update.
struct Update {
  std::string header;
  std::vector<std::uint8_t> image;
};

// State shared by the connection's writer, its reader and its feed thread.
struct View {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  View(std::shared_ptr<server::WsSocket> s, ViewTarget t, const asio::any_io_executor& ex)
      : socket(std::move(s)), target(std::move(t)), wake(ex, 1) {}

  std::shared_ptr<server::WsSocket> socket;
  ViewTarget target;
  Signal wake;
  std::atomic<bool> done = false;

  std::mutex mutex;
  std::unique_ptr<capture::DamageFeed> feed;  ///< replaced by the feed thread only
  std::optional<std::uint32_t> window;        ///< the window followed now
  Rect pending;
  bool reset = true;  ///< the first update is the whole picture
  bool gone = false;

  websocket::stream<beast::tcp_stream>& ws() { return socket->stream(); }
  void signal() { wake.try_send(boost::system::error_code{}); }
  void finish() {
    done = true;
    {
      std::lock_guard lock(mutex);
      if (feed) feed->interrupt();
    }
    signal();
  }
};

// Follows the display's changes until the view ends; runs on a blocking-pool thread,
// asleep in the display connection while nothing changes.
void follow(const std::shared_ptr<View>& v) {
  while (!v->done) {
    capture::DamageFeed* feed = nullptr;
    {
      std::lock_guard lock(v->mutex);
      feed = v->feed.get();
    }
    capture::Changes changes = feed->wait(kFeedTick);
    if (v->done) return;
    // A window given to the sandbox since: follow that one from its whole picture on.
    if (v->target.current_window) {
      auto now = v->target.current_window();
      std::optional<std::uint32_t> followed;
      {
        std::lock_guard lock(v->mutex);
        followed = v->window;
      }
      if (now && now != followed) {
        auto replacement = v->target.desktop->follow_changes(now);
        if (replacement) {
          std::lock_guard lock(v->mutex);
          v->feed = std::move(*replacement);
          v->window = now;
          v->reset = true;
          v->gone = false;
          v->signal();
          continue;
        }
      }
    }
    if (changes.rects.empty() && !changes.reset && !changes.gone) continue;
    {
      std::lock_guard lock(v->mutex);
      for (const auto& r : changes.rects) v->pending = capture::unite(v->pending, r);
      v->reset = v->reset || changes.reset;
      v->gone = v->gone || changes.gone;
    }
    v->signal();
    if (changes.gone && !v->target.current_window) return;
  }
}

// Captures and encodes what changed. Blocks: runs on the blocking pool.
error::Result<std::optional<Update>> make_update(const desktop::Desktop& desktop,
                                                 std::optional<std::uint32_t> window, Rect changed,
                                                 bool whole) {
  auto& backend = desktop.windows();
  RgbaImage image;
  Rect area;
  std::int32_t screen_x = 0;
  std::int32_t screen_y = 0;
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;
  if (window) {
    RgbaImage full;
    if (auto got = backend.capture_window(*window, full); !got) return got.error();
    if (auto bounds = backend.window_bounds(*window); bounds && *bounds) {
      screen_x = (*bounds)->x;
      screen_y = (*bounds)->y;
    }
    full_width = full.width;
    full_height = full.height;
    area = whole ? Rect{0, 0, full.width, full.height} : clip(changed, full.width, full.height);
    if (area.width == 0 || area.height == 0) return std::optional<Update>{};
    image =
        area.width == full.width && area.height == full.height ? std::move(full) : crop(full, area);
  } else {
    auto screen = backend.screen_bounds();
    if (!screen) return screen.error();
    full_width = screen->width;
    full_height = screen->height;
    area = whole ? Rect{0, 0, screen->width, screen->height}
                 : clip(changed, screen->width, screen->height);
    if (area.width == 0 || area.height == 0) return std::optional<Update>{};
    Rect on_screen{screen->x + area.x, screen->y + area.y, area.width, area.height};
    if (auto got = backend.capture_screen_rect(on_screen, image); !got) return got.error();
  }
  const bool large = std::uint64_t{area.width} * area.height >= kJpegArea;
  const auto format = large ? capture::ImageFormat::Jpeg : capture::ImageFormat::Png;
  auto bytes = capture::encode_image(image, format, kJpegQuality, "live view: ");
  if (!bytes) return bytes.error();
  return std::optional(Update{
      update_header(area, large ? "jpeg" : "png", full_width, full_height, screen_x, screen_y),
      std::move(*bytes)});
}

// Sends one frame; a send stuck longer than kSendStall drops the client.
asio::awaitable<beast::error_code> send(View& v, bool binary, const void* data, std::size_t size) {
  asio::steady_timer stall(v.wake.get_executor(), kSendStall);
  stall.async_wait([&v](beast::error_code ec) {
    if (!ec) {
      beast::error_code ignored;
      beast::get_lowest_layer(v.ws()).socket().close(ignored);
    }
  });
  v.ws().binary(binary);
  auto [ec, n] = co_await v.ws().async_write(asio::buffer(data, size), use_nothrow);
  stall.cancel();
  co_return ec;
}

// Reads (and drops) what the client sends, to see it leave.
asio::awaitable<void> read_client(std::shared_ptr<View> v) {
  beast::flat_buffer buffer;
  while (!v->done) {
    auto [ec, n] = co_await v->ws().async_read(buffer, use_nothrow);
    if (ec) break;
    buffer.consume(buffer.size());
  }
  v->finish();
}

}  // namespace

std::string update_header(const Rect& rect, std::string_view format, std::uint32_t full_width,
                          std::uint32_t full_height, std::int32_t screen_x, std::int32_t screen_y) {
  boost::json::object o;
  o["x"] = rect.x;
  o["y"] = rect.y;
  o["width"] = rect.width;
  o["height"] = rect.height;
  o["format"] = format;
  o["full_width"] = full_width;
  o["full_height"] = full_height;
  o["screen_x"] = screen_x;
  o["screen_y"] = screen_y;
  return boost::json::serialize(o);
}

Rect clip(const Rect& rect, std::uint32_t width, std::uint32_t height) {
  const std::int64_t left = std::max<std::int64_t>(rect.x, 0);
  const std::int64_t top = std::max<std::int64_t>(rect.y, 0);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, width);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, height);
  if (right <= left || bottom <= top) return Rect{};
  return Rect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
              static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

RgbaImage crop(const RgbaImage& image, const Rect& rect) {
  RgbaImage out;
  out.width = rect.width;
  out.height = rect.height;
  out.pixels.resize(std::size_t{rect.width} * rect.height * 4);
  const std::size_t row = std::size_t{rect.width} * 4;
  for (std::uint32_t y = 0; y < rect.height; ++y) {
    const std::size_t from = (std::size_t{rect.y + y} * image.width + rect.x) * 4;
    std::memcpy(out.pixels.data() + y * row, image.pixels.data() + from, row);
  }
  return out;
}

asio::awaitable<void> handle_screen_ws(std::shared_ptr<server::WsSocket> socket,
                                       ViewTarget target) {
  auto ex = co_await asio::this_coro::executor;
  auto v = std::make_shared<View>(std::move(socket), std::move(target), ex);
  v->window = v->target.window;
  auto open = [desktop = v->target.desktop, window = v->window] {
    return desktop->follow_changes(window);
  };
  auto feed = co_await runtime::spawn_blocking(std::move(open));
  if (!feed) {
    logger()->warn("[screen_ws] cannot follow changes: {}", feed.error().display());
    co_await v->ws().async_close(
        websocket::close_reason(websocket::close_code::internal_error, feed.error().display()),
        use_nothrow);
    co_return;
  }
  v->feed = std::move(*feed);
  runtime::BlockingPool::global().submit([v] { follow(v); });
  asio::co_spawn(ex, read_client(v), asio::detached);

  const auto period = std::chrono::microseconds(1'000'000 / std::clamp(v->target.fps, 1, 60));
  auto last = std::chrono::steady_clock::now() - period;
  asio::steady_timer pace(ex);
  v->signal();
  while (!v->done) {
    auto [wait_ec] = co_await v->wake.async_receive(use_nothrow);
    if (wait_ec || v->done) break;
    // At most fps updates a second: changes in between are gathered into the next one.
    pace.expires_at(last + period);
    co_await pace.async_wait(use_nothrow);
    Rect changed;
    bool whole = false;
    bool gone = false;
    std::optional<std::uint32_t> window;
    {
      std::lock_guard lock(v->mutex);
      changed = std::exchange(v->pending, Rect{});
      whole = std::exchange(v->reset, false);
      gone = std::exchange(v->gone, false);
      window = v->window;
    }
    if (gone && !v->target.current_window) break;
    if (gone) continue;
    auto make = [desktop = v->target.desktop, window, changed, whole] {
      return make_update(*desktop, window, changed, whole);
    };
    // Updates fall due every period from the last one's due time, so the time a wake-up
    // takes does not slow the rate down; after a quiet spell the count starts afresh.
    const auto now = std::chrono::steady_clock::now();
    last = now - last > 2 * period ? now : last + period;
    auto update = co_await runtime::spawn_blocking_result("live view", std::move(make));
    if (!update) {
      logger()->debug("[screen_ws] update failed: {}", update.error().display());
      // A window that is not shown or has gone: wait for the next change.
      continue;
    }
    if (!*update) continue;
    const auto& u = **update;
    if (co_await send(*v, false, u.header.data(), u.header.size())) break;
    if (co_await send(*v, true, u.image.data(), u.image.size())) break;
  }
  v->finish();
  co_await v->ws().async_close(websocket::close_code::normal, use_nothrow);
}

}  // namespace corvel_core::stream
