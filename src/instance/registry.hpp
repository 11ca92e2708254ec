#pragma once
// One JSON file per sandbox in <home>/.corvel/instances, for other programs to read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "error/app_error.hpp"
#include "instance/kind.hpp"

namespace corvel_core::instance {

/// The content of an instance file.
struct SandboxInstance {
  std::string id;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  InstanceKind kind;
  std::string title;
  InstanceStatus status;
  std::string created_at;
  std::optional<std::uint32_t> window_id;

  /// A new record: title from the kind, status Starting, created now, no window.
  static SandboxInstance create(std::string id, std::uint16_t port, std::uint32_t pid,
                                InstanceKind kind);
  friend bool operator==(const SandboxInstance&, const SandboxInstance&) = default;
};

/// The file's bytes: two-space indentation, keys in order, no trailing newline.
std::string to_file_text(const SandboxInstance& instance);
/// Reads a file's text; the error is a description.
boost::system::result<SandboxInstance, std::string> from_file_text(std::string_view text);

/// True for the ids the daemon makes: eight lower-case hexadecimal digits.
bool is_valid_sandbox_id(std::string_view id);

class InstanceRegistry {
 public:
  explicit InstanceRegistry(std::filesystem::path dir) : dir_(std::move(dir)) {}
  /// <home>/.corvel/instances; touches nothing on disk.
  static InstanceRegistry default_registry();

  /// The directory that holds the instance files.
  const std::filesystem::path& dir() const { return dir_; }

  /// Creates the directory if needed and writes <id>.json atomically.
  error::Result<void> register_instance(const SandboxInstance& instance) const;
  /// Reads <id>.json; an id without a file (or not of the daemon's form) is not found.
  error::Result<SandboxInstance> get(std::string_view id) const;
  /// Removes the file; a missing file is a success.
  error::Result<void> unregister(std::string_view id) const;
  /// Reads the file, replaces its status and writes it again.
  error::Result<void> update_status(std::string_view id, const InstanceStatus& status) const;
  /// Reads the file, sets its window id and writes it again.
  error::Result<void> update_window_id(std::string_view id, std::uint32_t window_id) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace corvel_core::instance
