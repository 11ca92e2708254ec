#pragma once
// Background maintenance started by run_daemon.

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/state.hpp"

namespace corvel_core::daemon {

/// Drops CLI sandboxes whose terminal session is no longer registered, marks their
/// instance files Stopped, and returns their ids in removal order.
std::vector<std::string> cleanup_dead_sandboxes(SandboxTable& table);

/// Starts the detached maintenance tasks.
void start_background_tasks(const boost::asio::any_io_executor& ex, SharedState state);

}  // namespace corvel_core::daemon
