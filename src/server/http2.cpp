#include "server/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "log/log.hpp"
#include "server/extract.hpp"

namespace corvel_core::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Handlers still running for streams the peer has already reset count as well: past
// this many on one connection, reading pauses until some finish (a reset storm).
constexpr std::size_t kMaxRunningHandlers = 2 * kHttp2MaxConcurrentStreams;
// Request bodies held at once on one connection; a stream that would go past it is refused.
constexpr std::size_t kConnectionBodyBudget = 16 * 1024 * 1024;
// A header block this far past the header limit is not a mistake: the connection ends.
constexpr std::size_t kHeaderAbuseFactor = 4;
// Streams the peer may reset: a burst, then this many a second (opening streams only to
// reset them at once makes work for nothing).
constexpr double kResetBurst = 200;
constexpr double kResetsPerSecond = 50;
// Bytes taken from the framer for one socket write.
constexpr std::size_t kWriteBatch = 256 * 1024;
// How long a connection that has said GOAWAY waits for the peer to read it and close.
constexpr auto kClosingGrace = std::chrono::seconds(2);

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::server");
  return log;
}

// Ends a coroutine of a connection: an exception here is a bug, logged.
void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logger()->error("HTTP/2 connection failed: {}", ex.what());
  }
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values while it submits; nothing is kept past the call.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// nghttp2's options: every bound the framer enforces on what a peer may make it hold.
struct SessionOptions {
  SessionOptions() {
    nghttp2_option_new(&opt);
    // SETTINGS and PING answers queued while the peer does not read: past this, a flood.
    nghttp2_option_set_max_outbound_ack(opt, 256);
    nghttp2_option_set_max_settings(opt, 16);
    // Our encoder's table, whatever size the peer offers.
    nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
    // A header block may span a few frames, not an endless run of CONTINUATIONs.
    nghttp2_option_set_max_continuations(opt, 8);
    // A backstop behind the connection's own reset budget, which ends a reset storm
    // first and with ENHANCE_YOUR_CALM (nghttp2 says INTERNAL_ERROR).
    nghttp2_option_set_stream_reset_rate_limit(opt, static_cast<std::uint64_t>(2 * kResetBurst),
                                               static_cast<std::uint64_t>(2 * kResetsPerSecond));
    // Closed streams are not kept for the priority tree.
    nghttp2_option_set_no_closed_streams(opt, 1);
  }
  ~SessionOptions() { nghttp2_option_del(opt); }
  SessionOptions(const SessionOptions&) = delete;
  SessionOptions& operator=(const SessionOptions&) = delete;
  nghttp2_option* opt = nullptr;
};

// One request stream and, once answered, the body being sent.
struct Stream {
  Request req;
  std::string authority;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool body_too_large = false;
  bool complete = false;  // the request's last frame arrived
  bool answered = false;  // a response is submitted
  std::string out;        // the response body
  std::size_t out_sent = 0;
  Clock::time_point started;   // the request's headers began
  Clock::time_point progress;  // the framer last took bytes of the response
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Router> router, Limits limits)
      : socket_(std::move(socket)),
        router_(std::move(router)),
        limits_(std::move(limits)),
        writer_wake_(socket_.get_executor()),
        reader_wake_(socket_.get_executor()),
        tick_(socket_.get_executor()) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    static const SessionOptions options;
    nghttp2_session_server_new2(&session_, cbs, this, options.opt);
    nghttp2_session_callbacks_del(cbs);
    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxConcurrentStreams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.header_limit)},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    last_activity_ = Clock::now();
  }
  ~Connection() { nghttp2_session_del(session_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Feeds received bytes to the framer; a fatal error ends the session with GOAWAY.
  void receive(const std::uint8_t* data, std::size_t size) {
    if (ending_) return;
    const auto rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
      logger()->debug("HTTP/2 connection ends: {}", nghttp2_strerror(static_cast<int>(rv)));
      const bool abuse = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
      const std::uint32_t code = abuse ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR;
      nghttp2_session_terminate_session(session_, code);
    }
    note_ending();
  }

  /// Appends what the framer has to send now; false when it failed.
  bool take_output(std::string& out) {
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    note_ending();
    return true;
  }

  /// Reads, writes and keeps the deadlines until the session is over.
  asio::awaitable<void> run() {
    auto self = shared_from_this();
    // Answers go out at once, not after the peer's delayed ACK.
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    auto ex = socket_.get_executor();
    asio::co_spawn(ex, read_loop(self), log_failure);
    asio::co_spawn(ex, tick_loop(self), log_failure);
    co_await write_loop();
  }

 private:
  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void wake_writer() { writer_wake_.cancel(); }

  // Once the framer reads no more (GOAWAY either way), the connection is ending: the
  // writer sends what is left and the grace period starts.
  void note_ending() {
    if (ending_ || nghttp2_session_want_read(session_)) return;
    ending_ = true;
    ending_since_ = Clock::now();
    wake_writer();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
    writer_wake_.cancel();
    reader_wake_.cancel();
    tick_.cancel();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(user_data);
    auto stream = std::make_unique<Stream>();
    stream->started = Clock::now();
    stream->req.http2 = true;
    c.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame,
                       const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                       std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& c = self(user_data);
    Stream* s = c.find(frame->hd.stream_id);
    if (!s) return 0;
    // Counted as HTTP/1.1 counts a header line: name, ": ", value, CRLF.
    s->header_bytes += namelen + valuelen + 4;
    if (s->header_bytes > c.limits_.header_limit * kHeaderAbuseFactor) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (s->header_bytes > c.limits_.header_limit) {
      s->headers_too_large = true;
      s->req.headers.clear();
    }
    // Trailers and fields past the limit are not kept.
    if (s->headers_too_large || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->req.method = std::move(v);
    } else if (n == ":path") {
      s->req.set_target(std::move(v));
    } else if (n == ":authority") {
      s->authority = std::move(v);
    } else if (!n.starts_with(':')) {
      // nghttp2 has refused upper-case names already.
      s->req.headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user_data) {
    auto& c = self(user_data);
    Stream* s = c.find(id);
    if (!s || s->answered || s->body_too_large) return 0;
    if (s->req.body.size() + len > extract::kBodyLimit) {
      s->body_too_large = true;
      c.bodies_held_ -= s->req.body.size();
      std::string().swap(s->req.body);
      c.answer(id, Response::body_too_large(), false);
      return 0;
    }
    if (c.bodies_held_ + len > kConnectionBodyBudget) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    s->req.body.append(reinterpret_cast<const char*>(data), len);
    c.bodies_held_ += len;
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    auto& c = self(user_data);
    c.last_activity_ = Clock::now();
    if (frame->hd.type == NGHTTP2_RST_STREAM && !c.take_reset_token()) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Stream* s = c.find(frame->hd.stream_id);
    if (!s || s->answered) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      // Refused at once, as HTTP/1.1 refuses it before the body is read.
      if (s->headers_too_large) {
        c.answer(frame->hd.stream_id, Response::headers_too_large(), false);
        return 0;
      }
      if (auto length = s->req.header("content-length")) {
        std::size_t declared = 0;
        const auto* end = length->data() + length->size();
        if (std::from_chars(length->data(), end, declared).ptr == end &&
            declared > extract::kBodyLimit) {
          s->body_too_large = true;
          c.answer(frame->hd.stream_id, Response::body_too_large(), false);
          return 0;
        }
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) c.dispatch(frame->hd.stream_id, *s);
    return 0;
  }

  // One reset from the peer's budget; false when it is spent.
  bool take_reset_token() {
    const auto now = Clock::now();
    const std::chrono::duration<double> since = now - resets_refilled_;
    reset_tokens_ = std::min(kResetBurst, reset_tokens_ + since.count() * kResetsPerSecond);
    resets_refilled_ = now;
    if (reset_tokens_ < 1) return false;
    reset_tokens_ -= 1;
    return true;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user_data) {
    auto& c = self(user_data);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    c.bodies_held_ -= it->second->req.body.size();
    c.streams_.erase(it);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    auto& c = self(user_data);
    Stream* s = c.find(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, s->out.size() - s->out_sent);
    std::memcpy(buf, s->out.data() + s->out_sent, n);
    s->out_sent += n;
    s->progress = Clock::now();
    if (s->out_sent == s->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // The request is whole: hand it to the router in a coroutine of its own.
  void dispatch(std::int32_t id, Stream& s) {
    s.complete = true;
    if (s.body_too_large) return;
    Request req = std::move(s.req);
    s.req.body.clear();
    // The body is counted again below while its handler holds it.
    const std::size_t held = req.body.size();
    bodies_held_ -= held;
    // The request's authority stands where HTTP/1.1 has Host, for the guard.
    if (!s.authority.empty()) {
      auto host = req.header("host");
      if (host && *host != s.authority) {
        answer(id, Response::text(400, "Bad request: Host and :authority differ"), false);
        return;
      }
      if (!host) req.headers.emplace_back("host", s.authority);
    }
    bodies_held_ += held;
    ++running_;
    asio::co_spawn(socket_.get_executor(),
                   run_handler(shared_from_this(), id, std::move(req), held), log_failure);
  }

  static asio::awaitable<void> run_handler(std::shared_ptr<Connection> self, std::int32_t id,
                                           Request req, std::size_t held) {
    Response res = co_await self->router_->handle(req);
    self->bodies_held_ -= held;
    if (self->running_-- == kMaxRunningHandlers) self->reader_wake_.cancel();
    if (self->closed_) co_return;
    self->answer(id, std::move(res), req.method == "HEAD");
    self->wake_writer();
  }

  // Submits the answer on a stream that is still open.
  void answer(std::int32_t id, Response res, bool head) {
    Stream* s = find(id);
    if (!s || s->answered) return;
    s->answered = true;
    s->progress = Clock::now();
    const std::string status = std::to_string(res.status);
    const std::string length = std::to_string(res.body.size());
    std::vector<std::string> names;
    names.reserve(res.headers.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(res.headers.size() + 3);
    nva.push_back(field(":status", status));
    if (!res.content_type.empty()) nva.push_back(field("content-type", res.content_type));
    for (const auto& [k, v] : res.headers) {
      auto& name = names.emplace_back(k);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      nva.push_back(field(name, v));
    }
    // HEAD answers carry the GET's headers, content-length included, and no body.
    nva.push_back(field("content-length", length));
    nghttp2_data_provider body{};
    body.read_callback = read_body;
    const bool with_body = !head && !res.body.empty();
    if (with_body) s->out = std::move(res.body);
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), with_body ? &body : nullptr);
  }

  asio::awaitable<void> write_loop() {
    std::string out;
    while (!closed_) {
      out.clear();
      if (!take_output(out)) break;
      if (out.empty()) {
        if (ending_ && !nghttp2_session_want_write(session_)) break;
        writer_wake_.expires_at(Clock::time_point::max());
        co_await writer_wake_.async_wait(use_nothrow);
        continue;
      }
      writing_since_ = Clock::now();
      auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_nothrow);
      writing_since_.reset();
      if (ec) {
        close();
        co_return;
      }
    }
    // Said all there is: the peer reads it and closes, or the grace period ends it.
    if (!ending_) {
      ending_ = true;
      ending_since_ = Clock::now();
    }
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Connection> self) {
    std::array<std::uint8_t, 16384> buf;
    while (!self->closed_) {
      while (self->running_ >= kMaxRunningHandlers && !self->closed_) {
        self->reader_wake_.expires_at(Clock::time_point::max());
        co_await self->reader_wake_.async_wait(use_nothrow);
      }
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buf), use_nothrow);
      if (ec) break;
      self->last_activity_ = Clock::now();
      // After GOAWAY what still comes is read and dropped, so the close is not a reset.
      self->receive(buf.data(), n);
      self->wake_writer();
    }
    self->close();
  }

  // Deadlines, once a second: requests that do not arrive, answers the peer does not
  // take, a peer that does not read, and an idle connection.
  static asio::awaitable<void> tick_loop(std::shared_ptr<Connection> self) {
    while (!self->closed_) {
      self->tick_.expires_after(std::chrono::seconds(1));
      co_await self->tick_.async_wait(use_nothrow);
      if (self->closed_) break;
      self->check_deadlines(Clock::now());
    }
  }

  void check_deadlines(Clock::time_point now) {
    if (ending_ && now - ending_since_ > kClosingGrace) return close();
    if (writing_since_ && now - *writing_since_ > limits_.request_deadline) return close();
    for (const auto& [id, s] : streams_) {
      const bool late_request =
          !s->complete && !s->answered && now - s->started > limits_.request_deadline;
      const bool stalled_answer = s->answered && now - s->progress > limits_.request_deadline;
      if (late_request || stalled_answer) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      }
    }
    if (streams_.empty() && running_ == 0 && now - last_activity_ > limits_.idle_timeout) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    }
    note_ending();
    wake_writer();
  }

  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  Limits limits_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::size_t running_ = 0;
  std::size_t bodies_held_ = 0;
  double reset_tokens_ = kResetBurst;
  Clock::time_point resets_refilled_ = Clock::now();
  asio::steady_timer writer_wake_;
  asio::steady_timer reader_wake_;
  asio::steady_timer tick_;
  Clock::time_point last_activity_;
  std::optional<Clock::time_point> writing_since_;
  bool ending_ = false;
  Clock::time_point ending_since_;
  bool closed_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string received,
                                  std::shared_ptr<const Router> router, Limits limits) {
  auto c = std::make_shared<Connection>(std::move(socket), std::move(router), std::move(limits));
  c->receive(reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
  co_await c->run();
}

std::string http2_exchange(asio::io_context& io, std::shared_ptr<const Router> router,
                           std::string_view bytes) {
  auto c = std::make_shared<Connection>(tcp::socket(io), std::move(router), Limits{});
  c->receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::string out;
  c->take_output(out);
  io.run();
  c->take_output(out);
  return out;
}

}  // namespace corvel_core::server
