#include "daemon/tasks.hpp"

namespace corvel_core::daemon {

void start_background_tasks(const boost::asio::any_io_executor&, SharedState) {}

void register_sandbox_routes(server::Router&, SharedState) {}

}  // namespace corvel_core::daemon
