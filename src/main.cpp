// corvel-daemon: the per-user sandbox daemon. Takes no arguments.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "daemon/daemon.hpp"
#include "daemon/port_range.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace {
constexpr int kStartupFailure = 101;
}

int main() {
  using namespace corvel_core;
  runtime::reuse_large_buffers();
  try {
    log::init();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to install the logger: %s\n", e.what());
    return kStartupFailure;
  }
  // Writes to a closed peer report EPIPE instead of killing the daemon.
  std::signal(SIGPIPE, SIG_IGN);

  daemon::PortRange range{daemon::kFirstPort, daemon::kEndPort - 1};
  // Tests give each daemon a range of its own so that they can run side by side.
  if (const char* ports = std::getenv("CORVEL_PORTS"); ports && *ports) {
    auto parsed = daemon::parse_port_range(ports);
    if (!parsed) {
      std::fprintf(stderr,
                   "Invalid CORVEL_PORTS '%s': expected FIRST-LAST, two port numbers with "
                   "1 <= FIRST <= LAST <= 65535\n",
                   ports);
      return kStartupFailure;
    }
    range = *parsed;
  }
  auto port = daemon::find_available_port(range.first, range.end());
  if (!port) {
    std::fprintf(stderr, "No available port in range %u-%u\n", unsigned{range.first},
                 static_cast<unsigned>(range.end()));
    return kStartupFailure;
  }
  log::get("corvel_daemon")->info("Sandbox daemon started on port {}", *port);

  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to create the async runtime: %s\n", e.what());
    return kStartupFailure;
  }

  std::optional<error::Result<void>> outcome;
  boost::asio::co_spawn(rt->context(), daemon::run_daemon(*port),
                        [&](std::exception_ptr e, error::Result<void> r) {
                          if (e) {
                            try {
                              std::rethrow_exception(e);
                            } catch (const std::exception& ex) {
                              r = error::AppError::io(ex.what());
                            }
                          }
                          outcome = std::move(r);
                          rt->context().stop();
                        });
  rt->run();
  if (outcome && !*outcome) {
    log::flush_all();
    std::fprintf(stderr, "Daemon exited with error: %s\n", outcome->error().display().c_str());
    return kStartupFailure;
  }
  return 0;
}
