// The daemon's own listener and router serving GET /health on two ports, one without
// and one with the per-connection peer check, so that bench/peer_load.sh can load both
// in the same run. Usage: bench_peer_serve <port-without-check> <port-with-check>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/listener.hpp"
#include "server/router.hpp"

namespace asio = boost::asio;
using namespace corvel_core::server;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_peer_serve <port-without-check> <port-with-check>\n";
    return 2;
  }
  asio::io_context io;
  auto router = std::make_shared<Router>();
  router->add("GET", "/health", [](Request&) -> asio::awaitable<Response> {
    co_return Response::json(
        200, R"({"status":"ok","version":")" CORVEL_VERSION R"(","uptime_secs":0,"sandboxes":0})");
  });
  std::shared_ptr<const Router> routes = router;
  for (int i = 1; i <= 2; ++i) {
    asio::ip::tcp::acceptor acceptor(
        io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[i]))});
    Limits limits;
    if (i == 2) limits.peers = std::make_shared<const PeerPolicy>(PeerPolicy::from_env());
    asio::co_spawn(io, serve(std::move(acceptor), routes, limits), asio::detached);
  }
  // As many threads as the daemon's runtime uses.
  std::vector<std::thread> threads;
  const unsigned n = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned t = 1; t < n; ++t) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}
