#include "terminal/terminal_ws.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "log/log.hpp"
#include "process/output_cursor.hpp"
#include "process/process_manager.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/websocket.hpp"
#include "terminal/answerers.hpp"
#include "terminal/query_filter.hpp"

namespace corvel_core::terminal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using process::OutputCursor;
using process::ProcessManager;
using server::WsSocket;

namespace {

constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
// A client whose send has not completed in this long has stopped reading.
constexpr auto kSendStall = std::chrono::seconds(30);
// Output that arrives while a frame is on its way is gathered into frames of about this size.
constexpr std::size_t kFrameLimit = 1024 * 1024;
// The replay's first page is small, so the client sees the screen at once; then larger.
constexpr std::size_t kFirstReplayPage = 64 * 1024;
constexpr std::size_t kReplayPage = 1024 * 1024;

// The connection's lines keep the target they have always had.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::server");
  return log;
}

std::uint16_t dimension(const boost::json::object& o, std::string_view key,
                        std::uint16_t fallback) {
  const auto* v = o.if_contains(key);
  if (!v) return fallback;
  if (v->is_uint64()) return static_cast<std::uint16_t>(v->get_uint64() & 0xFFFF);
  if (v->is_int64() && v->get_int64() >= 0) {
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(v->get_int64()) & 0xFFFF);
  }
  return fallback;
}

// State shared by the connection's writer (main coroutine) and its reader.
struct Connection {
  // Wakes the writer: new output, the end of the output, or the client gone. Safe to
  // signal from any thread; one pending signal is enough.
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::shared_ptr<WsSocket> socket;
  std::uint32_t pid;
  Signal wake;
  bool done = false;
  std::uint64_t serial;  ///< the place among the session's clients

  Connection(std::shared_ptr<WsSocket> s, std::uint32_t p, const asio::any_io_executor& ex)
      : socket(std::move(s)), pid(p), wake(ex, 1), serial(Answerers::instance().attach(p)) {}
  ~Connection() { Answerers::instance().detach(pid, serial); }

  websocket::stream<beast::tcp_stream>& ws() { return socket->stream(); }

  void signal() { wake.try_send(boost::system::error_code{}); }

  void finish() {
    done = true;
    signal();
  }

  // Sends one binary frame; a send stuck longer than kSendStall drops the client.
  asio::awaitable<beast::error_code> send(std::string_view bytes) {
    asio::steady_timer stall(wake.get_executor(), kSendStall);
    stall.async_wait([this](beast::error_code ec) {
      if (!ec) {
        beast::error_code ignored;
        beast::get_lowest_layer(ws()).socket().close(ignored);
      }
    });
    ws().binary(true);
    auto [ec, n] = co_await ws().async_write(asio::buffer(bytes.data(), bytes.size()), use_nothrow);
    stall.cancel();
    co_return ec;
  }
};

// Reads client frames: resize messages resize, everything else is typed.
asio::awaitable<void> read_client(std::shared_ptr<Connection> c) {
  const std::uint32_t pid = c->pid;
  beast::flat_buffer buffer;
  while (!c->done) {
    auto [ec, n] = co_await c->ws().async_read(buffer, use_nothrow);
    if (ec == websocket::error::closed) {
      logger()->info("[pty_ws] pid={}: client sent Close frame", pid);
      break;
    }
    if (ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      if (!c->done) logger()->info("[pty_ws] pid={}: WebSocket stream ended", pid);
      break;
    }
    if (ec) {
      if (!c->done) logger()->warn("[pty_ws] pid={}: recv error: {}", pid, ec.message());
      break;
    }
    std::string data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    std::optional<ResizeRequest> resize;
    if (c->ws().got_text()) resize = parse_resize(data);
    try {
      if (resize) {
        auto job = [pid, r = *resize] { (void)ProcessManager::resize_pty(pid, r.cols, r.rows); };
        co_await runtime::spawn_blocking(std::move(job));
      } else {
        if (!Answerers::instance().is_first(pid, c->serial)) {
          // Another client answers the program's questions: drop this one's answers,
          // keep its keys.
          std::string keys = strip_terminal_reports(data);
          if (keys.size() != data.size()) {
            logger()->debug("[pty_ws] pid={}: dropped terminal reports from a later client", pid);
          }
          data = std::move(keys);
          if (data.empty()) continue;
        }
        // Keys go straight in when the terminal takes them; only input that would
        // have to wait goes to a blocking thread.
        auto now = ProcessManager::send_input_now(pid, data);
        if (!now || *now == data.size()) continue;
        data.erase(0, *now);
        auto job = [pid, data = std::move(data)] { (void)ProcessManager::send_input(pid, data); };
        co_await runtime::spawn_blocking(std::move(job));
      }
    } catch (const std::exception& e) {
      logger()->warn("[pty_ws] pid={}: input task failed: {}", pid, e.what());
    }
  }
  c->finish();
}

}  // namespace

std::optional<ResizeRequest> parse_resize(std::string_view text) {
  boost::json::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* type = o.if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "resize") return std::nullopt;
  return ResizeRequest{dimension(o, "cols", 80), dimension(o, "rows", 24)};
}

asio::awaitable<void> handle_pty_ws(std::shared_ptr<WsSocket> socket, std::uint32_t pid) {
  auto log = logger();
  auto cursor = OutputCursor::open(pid);
  if (!cursor) {
    log->warn("[pty_ws] pid={}: subscribe failed: {}", pid, cursor.error().display());
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_shared<Connection>(std::move(socket), pid, ex);

  // Phase 1: replay what the store retains, one frame per chunk, read a page at a time
  // so the reader thread is never kept from the store for long.
  {
    auto& store = *cursor->store();
    const auto extent = store.extent_from(0);
    // Everything after this arrives live.
    const std::uint64_t replay_end = store.total_bytes();
    log->info("[pty_ws] pid={}: Phase 1 replaying {} chunks ({} chars) from SQLite", pid,
              extent.chunks, extent.bytes);
    // The program's old questions to its terminal stay out of the replay: this client
    // would answer them into the program.
    QueryFilter queries;
    std::size_t replayed = 0;
    for (std::size_t page_size = kFirstReplayPage; cursor->position() < replay_end;
         page_size = kReplayPage) {
      auto page = cursor->take_stored(page_size, replay_end);
      if (!page) {
        log->warn("[pty_ws] pid={}: SQLite read failed: {}", pid, page.error().display());
        break;
      }
      if (page->empty()) break;
      for (auto& chunk : *page) {
        const std::string frame = queries.feed_string(std::move(chunk.data));
        if (!frame.empty() && co_await c->send(frame)) {
          log->info("[pty_ws] pid={}: client disconnected during replay", pid);
          co_return;
        }
        ++replayed;
      }
    }
    if (const std::string rest = queries.finish(); !rest.empty() && co_await c->send(rest)) {
      log->info("[pty_ws] pid={}: client disconnected during replay", pid);
      co_return;
    }
    log->info("[pty_ws] pid={}: Phase 1 complete, replayed {} chunks", pid, replayed);
  }

  // Phase 2: live output. An idle connection sends each piece the moment it arrives;
  // what arrives while a frame is on its way goes into the next one. The session's
  // reader waits for this client while it is far behind but still reading.
  log->info("[pty_ws] pid={}: Phase 2 starting inline streaming", pid);
  asio::co_spawn(ex, read_client(c), asio::detached);
  auto& rx = cursor->channel();
  rx.set_waker([c] { c->signal(); });
  rx.pace(cursor->position());
  // Two buffers whose capacity is kept: one gathering while the other is on its way.
  std::string pending;
  std::string frame;
  // A chunk taken whole while nothing else is pending: sent from the shared item
  // itself unless more output joins it.
  process::broadcast::Item lone;
  // More output joins a lone chunk: it becomes the start of the pending bytes.
  auto absorb_lone = [&] {
    if (lone) pending.append(std::exchange(lone, nullptr)->text);
  };
  std::uint64_t count = 0;
  bool closed = false;
  while (!c->done) {
    while (pending.size() < kFrameLimit) {
      auto step = cursor->next();
      if (auto* fresh = std::get_if<OutputCursor::Fresh>(&step)) {
        ++count;
        const std::size_t size = fresh->text().size();
        if (fresh->skip == 0 && pending.empty() && !lone) {
          lone = std::move(fresh->item);
        } else {
          absorb_lone();
          pending.append(fresh->text());
        }
        if (count <= 20 || count % 50 == 0) {
          log->info("[pty_ws] pid={}: Phase 2 buffered msg #{}, {} bytes (buf: {})", pid, count,
                    size, pending.size());
        }
      } else if (auto* behind = std::get_if<OutputCursor::Behind>(&step)) {
        // Output the channel could not deliver is still in the store.
        const std::uint64_t from = cursor->position();
        absorb_lone();
        std::size_t got = 0;
        if (auto parts = cursor->take_stored()) {
          for (const auto& part : *parts) {
            pending += part.data;
            got += part.data.size();
          }
        }
        if (behind->lost_items) {
          log->warn(
              "[pty_ws] pid={}: broadcast lagged, skipped {}; refetched {} bytes from offset {}",
              pid, behind->lost_items, got, from);
        }
      } else {
        if (std::holds_alternative<process::broadcast::Closed>(step)) {
          log->info("[pty_ws] pid={}: broadcast closed after {} msgs", pid, count);
          closed = true;
        }
        break;
      }
    }
    if (lone || !pending.empty()) {
      std::string_view bytes;
      process::broadcast::Item sending;
      if (lone) {
        sending = std::exchange(lone, nullptr);
        bytes = sending->text;
      } else {
        frame.swap(pending);
        pending.clear();
        bytes = frame;
      }
      if (auto ec = co_await c->send(bytes)) {
        log->warn("[pty_ws] pid={}: WS send failed: {}", pid, ec.message());
        break;
      }
      rx.delivered(cursor->position());
      log->info("[pty_ws] pid={}: flushed {} bytes to WS (msg #{})", pid, bytes.size(), count);
      continue;
    }
    if (closed) break;
    // Woken by the next output, the end of the session, or the client leaving.
    co_await c->wake.async_receive(use_nothrow);
  }
  log->info("[pty_ws] pid={}: handle_pty_ws returning after {} msgs", pid, count);
  c->done = true;
  // Ends the reader too; the server sends no Close frame of its own.
  beast::error_code ignored;
  beast::get_lowest_layer(c->ws()).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(c->ws()).socket().close(ignored);
}

}  // namespace corvel_core::terminal
