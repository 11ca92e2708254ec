// The renderer channel in-process, over a real loopback WebSocket: what a client cannot
// provoke through the daemon's HTTP API (a capture request big enough to stall its
// write) and the keep-alive ping, which needs a client that sees control frames.

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "daemon/renderer_channel.hpp"
#include "platform/platform.hpp"
#include "server/websocket.hpp"
#include "support/daemon_process.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace corvel_core;
using daemon::CaptureReply;

// The daemon side: its state, a listener that runs renderer connections, and the
// request operation, on two threads like the daemon's runtime.
class Channel {
 public:
  Channel() : acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(asio::make_strand(ioc_), accept_one(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Channel() {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const daemon::SharedState& state() const { return state_; }

  /// request_renderer_screenshot on a strand of its own, as a handler would run it.
  std::future<CaptureReply> request(std::string sandbox_id) {
    auto done = std::make_shared<std::promise<CaptureReply>>();
    auto result = done->get_future();
    asio::co_spawn(asio::make_strand(ioc_),
                   daemon::request_renderer_screenshot(state_, std::move(sandbox_id)),
                   [done](std::exception_ptr e, CaptureReply reply) {
                     if (e) {
                       done->set_exception(e);
                     } else {
                       done->set_value(std::move(reply));
                     }
                   });
    return result;
  }

  bool connected() const {
    std::lock_guard lock(state_->renderer_mutex);
    return state_->renderer_sink != nullptr;
  }

 private:
  asio::awaitable<void> accept_one() {
    auto strand = co_await asio::this_coro::executor;
    auto socket = co_await acceptor_.async_accept(strand, asio::use_awaitable);
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.read_message_max(server::kWebSocketMessageLimit);
    co_await ws.async_accept(asio::use_awaitable);
    auto held = std::make_shared<server::WsSocket>(std::move(ws));
    co_await daemon::handle_screenshot_ws(std::move(held), state_);
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  tcp::acceptor acceptor_;
  daemon::SharedState state_ = std::make_shared<daemon::DaemonState>(
      0, std::make_shared<desktop::Desktop>(platform::unavailable_windows("test"),
                                            platform::unavailable_input("test"),
                                            platform::unavailable_accessibility()));
  std::vector<std::thread> threads_;
};

// A renderer that reads only while a test waits on it, and records the pings it sees.
class TestRenderer {
 public:
  explicit TestRenderer(std::uint16_t port, int receive_buffer = 0) {
    auto& sock = ws_.next_layer();
    sock.open(tcp::v4());
    if (receive_buffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.read_message_max(256 * 1024 * 1024);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings_.emplace_back(payload);
    });
    ws_.handshake("127.0.0.1", "/screenshot/ws");
  }

  /// Reads (answering pings) until cond holds or the time is up; a read still pending
  /// then stays pending for the next wait.
  template <class F>
  bool wait(F cond, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond() && !failed_) {
      start_read();
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      ioc_.restart();
      ioc_.run_one_for(deadline - now);
    }
    return cond();
  }

  /// The next text message, if one comes in time.
  std::optional<std::string> next_message(std::chrono::milliseconds timeout) {
    if (!wait([&] { return !messages_.empty(); }, timeout)) return std::nullopt;
    std::string m = std::move(messages_.front());
    messages_.erase(messages_.begin());
    return m;
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }

  const std::vector<std::string>& pings() const { return pings_; }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  void start_read() {
    if (reading_ || failed_) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) {
        failed_ = true;
        return;
      }
      messages_.push_back(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
    });
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool failed_ = false;
  std::vector<std::string> pings_;
  std::vector<std::string> messages_;
};

TEST(RendererChannelTest, RendererThatStopsReadingIsDroppedAndTheRequestFails) {
  Channel channel;
  // Without a renderer a request fails at once and uses up no request id.
  auto early = channel.request("abcd1234").get();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "WebSocket not connected (renderer may be closed or not yet connected)");
  {
    std::lock_guard lock(channel.state()->renderer_mutex);
    EXPECT_EQ(channel.state()->next_request_id, 0u);
  }

  TestRenderer renderer(channel.port(), 4096);
  ASSERT_TRUE(corvel_test::eventually([&] { return channel.connected(); }));
  // A request frame far larger than the socket buffers, to a renderer that never reads.
  auto stalled = channel.request(std::string(16 * 1024 * 1024, 'a'));
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto reply = stalled.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Failed to send request over WebSocket (connection broken)");

  // The dropped connection gave up the slot and left no request behind.
  ASSERT_TRUE(corvel_test::eventually([&] { return !channel.connected(); }));
  {
    std::lock_guard lock(channel.state()->renderer_mutex);
    EXPECT_TRUE(channel.state()->pending_screenshots.empty());
  }
  auto after = channel.request("abcd1234").get();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "WebSocket not connected (renderer may be closed or not yet connected)");
}

TEST(RendererChannelTest, KeepAlivePingsAnIdleRendererWhichStaysUsable) {
  Channel channel;
  TestRenderer renderer(channel.port());
  ASSERT_TRUE(corvel_test::eventually([&] { return channel.connected(); }));

  // The first ping comes one period after the connection, with an empty payload.
  ASSERT_TRUE(renderer.wait([&] { return !renderer.pings().empty(); },
                            daemon::kRendererPingPeriod + std::chrono::seconds(5)));
  EXPECT_EQ(renderer.pings().front(), "");
  EXPECT_TRUE(renderer.messages().empty());

  // The pinged connection still carries requests and answers.
  auto pending = channel.request("abcd1234");
  auto text = renderer.next_message(std::chrono::seconds(10));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"request_id":1,"sandbox_id":"abcd1234","type":"capture_request"})");
  renderer.send(R"({"type":"capture_response","request_id":1,"image_base64":"iVBORw0KGgo="})");
  auto reply = pending.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
}

}  // namespace
