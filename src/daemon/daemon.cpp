#include "daemon/daemon.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/discovery.hpp"
#include "daemon/tasks.hpp"
#include "display/private_display.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "runtime/blocking_pool.hpp"
#include "server/listener.hpp"

namespace corvel_core::daemon {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::daemon");
  return log;
}

[[noreturn]] void exit_now(const std::filesystem::path& discovery) {
  (void)cleanup_daemon_info(discovery);
  // Private displays end with the daemon; sandboxes on the shared display run on.
  display::stop_all();
  log::flush_all();
  std::fflush(stdout);
  // Immediate exit: sandboxes keep running and open connections are cut.
  std::_Exit(0);
}

asio::awaitable<void> interrupt_watcher(std::filesystem::path discovery) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  logger()->info("Ctrl-C received, cleaning up");
  exit_now(discovery);
}

}  // namespace

std::optional<std::uint16_t> find_available_port(std::uint16_t start, std::uint32_t end) {
  for (std::uint32_t port = start; port < end; ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Like the real listener: a port whose old connections linger in TIME_WAIT is free.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc == 0) rc = ::listen(fd, 1);
    ::close(fd);
    if (rc == 0) return static_cast<std::uint16_t>(port);
  }
  return std::nullopt;
}

void start_exit_thread() {
  std::thread([path = daemon_json_path()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    exit_now(path);
  }).detach();
}

asio::awaitable<error::Result<void>> run_daemon(std::uint16_t port) {
  if (auto written = write_daemon_info(port); !written) co_return written.error();
  logger()->info("Daemon starting on port {} (pid={})", port, ::getpid());
  // What the displays of a daemon that was killed left running.
  display::stop_leftovers();

  // The daemon's own display and buses. The window backend connects (and starts
  // keeping window images for capture) off the async workers, right away; input opens
  // its connection on first use; the accessibility bus is looked for on each request
  // until it is reached.
  std::shared_ptr<const desktop::Desktop> desktop =
      platform::open_desktop(platform::DisplayAddress::from_environment());
  runtime::BlockingPool::global().submit([desktop] { platform::start_capture(*desktop); });

  auto state = std::make_shared<DaemonState>(port, std::move(desktop));
  auto router = build_daemon_router(state);
  auto ex = co_await asio::this_coro::executor;

  asio::co_spawn(ex, interrupt_watcher(daemon_json_path()), asio::detached);
  start_background_tasks(ex, state);

  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return error::AppError::io(std::error_code(ec.value(), std::generic_category()));
  logger()->info("Daemon listening on 127.0.0.1:{}", port);

  std::shared_ptr<const server::Router> routes = router;
  server::Limits limits;
  limits.peers = std::make_shared<const server::PeerPolicy>(server::PeerPolicy::from_env());
  co_await server::serve(std::move(acceptor), std::move(routes), limits);
  co_return cleanup_daemon_info(daemon_json_path());
}

}  // namespace corvel_core::daemon
