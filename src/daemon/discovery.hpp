#pragma once
// The discovery file <home>/.corvel/daemon.json through which clients find the port.

#include <cstdint>
#include <filesystem>
#include <string>

#include "error/app_error.hpp"

namespace corvel_core::daemon {

/// <home>/.corvel/daemon.json, recomputed on every call.
std::filesystem::path daemon_json_path();

/// The file's bytes: {"port","pid","started_at"} with two-space indentation.
std::string daemon_info_json(std::uint16_t port, std::uint32_t pid, const std::string& started_at);

/// Creates <home>/.corvel and writes the file atomically.
error::Result<void> write_daemon_info(std::uint16_t port);

/// Removes the file at path if it still names this process's pid, so that a newer
/// daemon's file survives an older daemon's exit. Missing file: nothing to do.
error::Result<void> cleanup_daemon_info(const std::filesystem::path& path);

}  // namespace corvel_core::daemon
