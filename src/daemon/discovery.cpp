#include "daemon/discovery.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "common/common.hpp"

namespace corvel_core::daemon {

std::filesystem::path daemon_json_path() { return common::state_dir() / "daemon.json"; }

std::string daemon_info_json(std::uint16_t port, std::uint32_t pid, const std::string& started_at) {
  boost::json::object o;
  o["port"] = port;
  o["pid"] = pid;
  o["started_at"] = started_at;
  return common::to_pretty_json(o);
}

error::Result<void> write_daemon_info(std::uint16_t port) {
  if (auto problem = common::ensure_private_dir(common::state_dir()); !problem.empty()) {
    return error::AppError::io(problem);
  }
  auto text = daemon_info_json(port, static_cast<std::uint32_t>(::getpid()),
                               common::format_utc_seconds(std::chrono::system_clock::now()));
  if (auto wec = common::write_file_atomic(daemon_json_path(), text)) {
    return error::AppError::io(wec);
  }
  return {};
}

error::Result<void> cleanup_daemon_info(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  boost::json::error_code jec;
  auto v = boost::json::parse(ss.str(), jec);
  if (!jec && v.is_object()) {
    const auto* pid = v.get_object().if_contains("pid");
    if (pid && pid->is_number()) {
      auto own = static_cast<std::int64_t>(::getpid());
      if (pid->to_number<std::int64_t>() != own) return {};
    }
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return error::AppError::io(ec);
  return {};
}

}  // namespace corvel_core::daemon
