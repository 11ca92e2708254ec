#pragma once
// What runs in a sandbox and its lifecycle status, shared by the in-memory
// sandbox records and the instance files.

#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

namespace corvel_core::instance {

/// A command under a pseudo-terminal.
struct CliKind {
  std::string command;
  std::vector<std::string> args;
  friend bool operator==(const CliKind&, const CliKind&) = default;
};

/// A launched desktop application.
struct AppKind {
  std::string path;
  friend bool operator==(const AppKind&, const AppKind&) = default;
};

/// {"type":"cli","detail":{"command","args"}} or {"type":"app","detail":{"path"}}.
using InstanceKind = std::variant<CliKind, AppKind>;

/// Lifecycle status; Error carries a text.
struct InstanceStatus {
  enum class Type { Starting, Running, Stopped, Error };
  Type type = Type::Starting;
  std::string detail;  ///< only for Error

  static InstanceStatus starting() { return {Type::Starting, {}}; }
  static InstanceStatus running() { return {Type::Running, {}}; }
  static InstanceStatus stopped() { return {Type::Stopped, {}}; }
  static InstanceStatus error(std::string text) { return {Type::Error, std::move(text)}; }
  friend bool operator==(const InstanceStatus&, const InstanceStatus&) = default;
};

boost::json::value kind_to_json(const InstanceKind& kind);
boost::json::value status_to_json(const InstanceStatus& status);

/// Readers accept keys in any order and ignore unknown keys; the error is a description.
boost::system::result<InstanceKind, std::string> kind_from_json(const boost::json::value& v);
boost::system::result<InstanceStatus, std::string> status_from_json(const boost::json::value& v);

}  // namespace corvel_core::instance
