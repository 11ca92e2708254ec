#pragma once
// Environments for the processes the daemon starts: its own, with a sandbox's changes
// (a private display's variables, a terminal's TERM) set over it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_core::process {

/// Changes to an environment, applied in order: a value sets the variable, nullopt
/// removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// "KEY=value" entries, starting from the daemon's own environment.
class Environment {
 public:
  /// The daemon's environment with changes applied.
  explicit Environment(const EnvChanges& changes = {});

  /// The value of key, or null.
  const char* get(std::string_view key) const;
  void set(std::string_view key, std::string_view value);
  void unset(std::string_view key);
  void apply(const EnvChanges& changes);

  /// The entries as exec wants them, null-terminated; valid while this lives unchanged.
  std::vector<char*> pointers();
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::size_t index(std::string_view key) const;
  std::vector<std::string> entries_;
};

/// The first executable regular file called name in the directories of path (the
/// daemon's PATH when null). Empty entries (the current directory) are skipped.
std::optional<std::string> find_on_path(std::string_view name, const char* path = nullptr);

}  // namespace corvel_core::process
