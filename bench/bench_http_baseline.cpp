// A bare HTTP server on Asio/Beast answering every request with a fixed /health-like
// body: no router, no guard, no state. The load benchmark measures the daemon's
// /health against it in the same run. Usage: bench_http_baseline <port>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Serves one connection: reads a request, answers it with the fixed JSON body, and loops on the
// same stream until a read or write fails or the client asks not to keep the connection alive. The
// buffer outlives each request so bytes read past one request serve the next.
asio::awaitable<void> session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    // as_tuple turns errors into values, so a closed or malformed connection ends the loop instead
    // of throwing.
    if (ec) break;
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "application/json");
    res.body() =
        R"({"status":"ok","version":")" CORVEL_VERSION R"(","uptime_secs":0,"sandboxes":0})";
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec || !req.keep_alive()) break;
  }
}

asio::awaitable<void> listen(tcp::acceptor acceptor) {
  for (;;) {
    // Each accepted socket gets its own strand, so one session's handlers never run concurrently
    // although several threads run the context.
    auto socket = co_await acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(acceptor.get_executor())), asio::use_awaitable);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 18080);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // The concurrency hint equals the number of threads that will call run.
  asio::io_context ioc(static_cast<int>(threads));
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), port});
  asio::co_spawn(ioc, listen(std::move(acceptor)), asio::detached);
  std::vector<std::thread> pool;
  // The main thread runs the context too, so threads-1 extra threads make threads runners in all.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
}
