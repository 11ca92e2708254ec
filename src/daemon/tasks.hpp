#pragma once
// Background maintenance started by run_daemon, and the sandbox route group.

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/state.hpp"
#include "server/router.hpp"

namespace corvel_core::daemon {

/// Drops CLI sandboxes whose terminal session is no longer registered, marks their
/// instance files Stopped, and returns their ids in removal order. Call with the lock held.
std::vector<std::string> cleanup_dead_sandboxes(DaemonState& state);

/// Starts the detached maintenance tasks.
void start_background_tasks(const boost::asio::any_io_executor& ex, SharedState state);

/// Registers the sandbox, terminal and screenshot routes.
void register_sandbox_routes(server::Router& router, SharedState state);

}  // namespace corvel_core::daemon
