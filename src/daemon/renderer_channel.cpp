#include "daemon/renderer_channel.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "common/base64.hpp"
#include "common/common.hpp"
#include "log/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/websocket.hpp"

namespace corvel_core::daemon {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using boost::system::error_code;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kNotConnected =
    "WebSocket not connected (renderer may be closed or not yet connected)";
constexpr std::string_view kSendFailed =
    "Failed to send request over WebSocket (connection broken)";
constexpr std::string_view kTimedOut = "Renderer did not respond within 2s timeout";
constexpr std::string_view kChannelDropped =
    "Response channel dropped (renderer may have disconnected)";

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::daemon");
  return log;
}

CaptureReply failure(std::string_view text) {
  return CaptureReply(boost::system::in_place_error, std::string(text));
}

}  // namespace

/// The reply slot of one capture request: the answer, set under the state lock by the
/// connection that received it, and the timer its request waits on.
class PendingCapture {
 public:
  explicit PendingCapture(const asio::any_io_executor& ex) : timer(ex) {}

  /// Stores the answer and wakes the waiting request. Call with the state lock held.
  static void fulfil(const std::shared_ptr<PendingCapture>& slot, CaptureReply answer) {
    slot->reply = std::move(answer);
    // The timer belongs to the request's executor; only that executor may touch it.
    asio::post(slot->timer.get_executor(), [slot] { slot->timer.cancel(); });
  }

  /// The answer once it has arrived (guarded by the state lock).
  std::optional<CaptureReply> reply;
  /// The request's reply deadline; cancelled when the answer arrives.
  asio::steady_timer timer;
};

/// One renderer connection's outgoing side: a queue of text frames with one writer
/// coroutine, which also sends the keep-alive pings. Every member is used only on the
/// connection's own executor (a strand).
class RendererConnection : public std::enable_shared_from_this<RendererConnection> {
 public:
  explicit RendererConnection(std::shared_ptr<server::WsSocket> socket)
      : socket_(std::move(socket)),
        wake_(socket_->stream().get_executor()),
        stall_(socket_->stream().get_executor()) {
    ws().text(true);
    // Capture requests are small frames a request waits on: never hold one back for an ACK.
    beast::error_code ignored;
    beast::get_lowest_layer(ws()).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }

  websocket::stream<beast::tcp_stream>& ws() { return socket_->stream(); }
  asio::any_io_executor executor() { return ws().get_executor(); }
  bool done() const { return done_; }

  /// Queues one text frame from any executor and completes once it is written, or
  /// with an error when the connection ends first.
  asio::awaitable<error_code> send(std::string text) {
    auto initiate = [self = shared_from_this(), text = std::move(text)](auto handler) mutable {
      // The completion goes back to the sender's own executor; std::function needs a
      // copyable callable and the handler is move-only.
      auto held = std::make_shared<decltype(handler)>(std::move(handler));
      auto target = asio::get_associated_executor(*held, self->executor());
      Done done = [held, target](error_code ec) {
        asio::post(target, [held, ec] { std::move (*held)(ec); });
      };
      asio::dispatch(self->executor(), [self, text = std::move(text), done]() mutable {
        self->enqueue(std::move(text), std::move(done));
      });
    };
    auto [ec] = co_await asio::async_initiate<decltype(use_nothrow), void(error_code)>(
        std::move(initiate), use_nothrow);
    co_return ec;
  }

  /// Writes queued frames one at a time and pings every kRendererPingPeriod.
  asio::awaitable<void> run_writer() {
    auto self = shared_from_this();
    auto next_ping = std::chrono::steady_clock::now() + kRendererPingPeriod;
    while (!done_) {
      if (queue_.empty()) {
        wake_.expires_at(next_ping);
        co_await wake_.async_wait(use_nothrow);
        if (done_) break;
      }
      if (!queue_.empty()) {
        Outgoing frame = std::move(queue_.front());
        queue_.pop_front();
        const error_code ec = co_await write_bounded(&frame.text);
        frame.done(ec);
        if (ec) {
          if (!done_ && stalled_) {
            logger()->warn("[screenshot_ws] renderer stopped reading (write stalled for {}s)",
                           kRendererWriteStall.count() / 1000);
          } else if (!done_) {
            logger()->warn("[screenshot_ws] send error: {}", ec.message());
          }
          break;
        }
      } else if (std::chrono::steady_clock::now() >= next_ping) {
        if (co_await write_bounded(nullptr)) {
          if (!done_) {
            logger()->warn("[screenshot_ws] ping failed, renderer may have disconnected");
          }
          break;
        }
        next_ping = std::chrono::steady_clock::now() + kRendererPingPeriod;
      }
    }
    finish();
  }

  /// Ends the connection: fails the queued frames and closes the socket, which ends
  /// the reader too.
  void finish() {
    if (done_) return;
    done_ = true;
    wake_.cancel();
    stall_.cancel();
    for (auto& frame : queue_) frame.done(asio::error::not_connected);
    queue_.clear();
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws()).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

 private:
  // Completes a sender's send(); posts to the sender's executor.
  using Done = std::function<void(error_code)>;
  struct Outgoing {
    std::string text;
    Done done;
  };

  void enqueue(std::string text, Done done) {
    if (done_) {
      done(asio::error::not_connected);
      return;
    }
    queue_.push_back({std::move(text), std::move(done)});
    wake_.cancel();
  }

  // Writes a text frame (or a ping with an empty payload when text is null); a write
  // still pending after kRendererWriteStall closes the socket so that it fails.
  asio::awaitable<error_code> write_bounded(const std::string* text) {
    stalled_ = false;
    writing_ = true;
    const std::uint64_t write = ++writes_;
    stall_.expires_after(kRendererWriteStall);
    stall_.async_wait([self = shared_from_this(), write](error_code ec) {
      // A expiry that raced with the write's completion must not close a healthy socket.
      if (ec || self->done_ || !self->writing_ || self->writes_ != write) return;
      self->stalled_ = true;
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws()).socket().close(ignored);
    });
    error_code result;
    if (text) {
      auto [ec, n] = co_await ws().async_write(asio::buffer(*text), use_nothrow);
      result = ec;
    } else {
      const websocket::ping_data empty;
      auto [ec] = co_await ws().async_ping(empty, use_nothrow);
      result = ec;
    }
    writing_ = false;
    stall_.cancel();
    co_return result;
  }

  std::shared_ptr<server::WsSocket> socket_;
  asio::steady_timer wake_;
  asio::steady_timer stall_;
  std::deque<Outgoing> queue_;
  bool done_ = false;
  bool writing_ = false;
  bool stalled_ = false;
  std::uint64_t writes_ = 0;
};

namespace {

// Hands an answer to its request, if that request is still waiting.
void deliver(const SharedState& state, std::uint64_t request_id, CaptureReply answer) {
  std::lock_guard lock(state->renderer_mutex);
  auto& pending = state->pending_screenshots;
  auto it = pending.find(request_id);
  if (it == pending.end()) return;
  PendingCapture::fulfil(it->second, std::move(answer));
  pending.erase(it);
}

std::optional<std::uint64_t> request_id_of(const json::object& o) {
  const auto* v = o.if_contains("request_id");
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

void handle_renderer_text(const SharedState& state, std::string_view text) {
  error_code ec;
  json::value message = json::parse(text, ec);
  if (ec) {
    logger()->warn("[screenshot_ws] JSON parse error: {}", ec.message());
    return;
  }
  const json::object* o = message.if_object();
  std::optional<std::string_view> type;
  std::optional<std::uint64_t> request_id;
  if (o) {
    if (const auto* t = o->if_contains("type"); t && t->is_string()) type = t->get_string();
    request_id = request_id_of(*o);
  }
  if (type == "capture_error") {
    if (!request_id) return;
    const auto* e = o->if_contains("error");
    std::string text_of_error =
        e && e->is_string() ? std::string(e->get_string()) : "Unknown error";
    deliver(state, *request_id, failure(text_of_error));
  } else if (type == "capture_response") {
    const auto* image = o->if_contains("image_base64");
    if (!image || !image->is_string() || !request_id) return;
    // Decoded before the lock is taken: a 4K screenshot is megabytes of text.
    CaptureReply decoded = common::base64_decode(image->get_string());
    deliver(state, *request_id, std::move(decoded));
  } else {
    logger()->warn("[screenshot_ws] unknown message type: {}",
                   type ? "Some(" + common::debug_quote(*type) + ")" : std::string("None"));
  }
}

asio::awaitable<void> handle_screenshot_ws(std::shared_ptr<server::WsSocket> socket,
                                           SharedState state) {
  auto conn = std::make_shared<RendererConnection>(std::move(socket));
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state->renderer_mutex);
    auto& st = *state;
    generation = ++st.renderer_generation;
    // An older connection stays open and keeps delivering answers to its requests.
    st.renderer_sink = conn;
  }
  logger()->info("[screenshot_ws] renderer connected");
  asio::co_spawn(conn->executor(), conn->run_writer(), [](std::exception_ptr e) {
    if (e) logger()->error("[screenshot_ws] writer failed: {}", runtime::describe(e));
  });

  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await conn->ws().async_read(buffer, use_nothrow);
    if (ec) {
      // The writer closed the socket and has said why.
      if (conn->done()) break;
      if (ec == websocket::error::closed) {
        logger()->info("[screenshot_ws] renderer sent close frame");
      } else if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        logger()->info("[screenshot_ws] renderer stream ended");
      } else {
        logger()->warn("[screenshot_ws] receive error: {}", ec.message());
      }
      break;
    }
    if (conn->ws().got_text()) {
      const auto data = buffer.cdata();
      handle_renderer_text(state,
                           std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    buffer.consume(buffer.size());
  }
  conn->finish();
  {
    std::lock_guard lock(state->renderer_mutex);
    auto& st = *state;
    // A newer renderer may hold the slot by now; it is not this connection's to clear.
    if (st.renderer_generation == generation) st.renderer_sink.reset();
  }
  logger()->info("[screenshot_ws] renderer disconnected");
}

asio::awaitable<CaptureReply> request_renderer_screenshot(SharedState state,
                                                          std::string sandbox_id) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<PendingCapture>(ex);
  std::shared_ptr<RendererConnection> renderer;
  std::uint64_t request_id = 0;
  {
    std::lock_guard lock(state->renderer_mutex);
    auto& st = *state;
    if (st.renderer_sink) {
      renderer = st.renderer_sink;
      request_id = ++st.next_request_id;
      st.pending_screenshots.emplace(request_id, slot);
    }
  }
  if (!renderer) co_return failure(kNotConnected);

  json::object request;
  request["request_id"] = request_id;
  request["sandbox_id"] = sandbox_id;
  request["type"] = "capture_request";
  std::string frame = json::serialize(request);
  const error_code sent = co_await renderer->send(std::move(frame));
  if (sent) {
    std::lock_guard lock(state->renderer_mutex);
    state->pending_screenshots.erase(request_id);
    co_return failure(kSendFailed);
  }

  // The answer may have come while the send completion travelled back; the timer is
  // only cancelled on this executor, so nothing can slip between this check and the wait.
  bool answered = false;
  {
    std::lock_guard lock(state->renderer_mutex);
    answered = slot->reply.has_value();
  }
  error_code waited;
  if (!answered) {
    slot->timer.expires_after(kRendererReplyTimeout);
    auto [ec] = co_await slot->timer.async_wait(use_nothrow);
    waited = ec;
  }

  std::optional<CaptureReply> reply;
  {
    std::lock_guard lock(state->renderer_mutex);
    if (slot->reply) {
      reply = std::move(slot->reply);
    } else {
      state->pending_screenshots.erase(request_id);
    }
  }
  if (!reply) co_return failure(waited ? kChannelDropped : kTimedOut);
  if (!*reply) co_return failure("Renderer returned error: " + reply->error());
  co_return std::move(*reply);
}

}  // namespace corvel_core::daemon
