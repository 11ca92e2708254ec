#pragma once
// Daemon start-up: port probe, discovery file, router, background tasks, serving.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "daemon/state.hpp"
#include "error/app_error.hpp"
#include "server/router.hpp"

namespace corvel_core::daemon {

inline constexpr std::uint16_t kFirstPort = 15801;
inline constexpr std::uint16_t kEndPort = 15899;  ///< exclusive

/// First port in [start, end) that a plain listener can bind on 127.0.0.1.
std::optional<std::uint16_t> find_available_port(std::uint16_t start, std::uint32_t end);

/// The full route table with every handler bound to the shared state.
std::shared_ptr<server::Router> build_daemon_router(SharedState state);

/// Writes the discovery file, builds the state, starts the background tasks, binds
/// 127.0.0.1:port and serves. Returns only on a start-up or serving error.
boost::asio::awaitable<error::Result<void>> run_daemon(std::uint16_t port);

/// Ends the process with status 0 after 100 ms, removing the discovery file first.
void start_exit_thread();

}  // namespace corvel_core::daemon
