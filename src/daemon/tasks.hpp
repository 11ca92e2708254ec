#pragma once
// Background maintenance started by run_daemon, and the sandbox route group.

#include <boost/asio/any_io_executor.hpp>

#include "daemon/state.hpp"
#include "server/router.hpp"

namespace corvel_core::daemon {

/// Starts the detached maintenance tasks.
void start_background_tasks(const boost::asio::any_io_executor& ex, SharedState state);

/// Registers the sandbox and terminal routes.
void register_sandbox_routes(server::Router& router, SharedState state);

}  // namespace corvel_core::daemon
