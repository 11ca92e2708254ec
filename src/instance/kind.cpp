#include "instance/kind.hpp"

#include <boost/json.hpp>

namespace corvel_core::instance {

namespace json = boost::json;

json::value kind_to_json(const InstanceKind& kind) {
  json::object o;
  if (const auto* cli = std::get_if<CliKind>(&kind)) {
    o["type"] = "cli";
    json::object detail;
    detail["command"] = cli->command;
    json::array args;
    for (const auto& a : cli->args) args.emplace_back(a);
    detail["args"] = std::move(args);
    o["detail"] = std::move(detail);
  } else {
    o["type"] = "app";
    json::object detail;
    detail["path"] = std::get<AppKind>(kind).path;
    o["detail"] = std::move(detail);
  }
  return o;
}

json::value status_to_json(const InstanceStatus& status) {
  json::object o;
  switch (status.type) {
    case InstanceStatus::Type::Starting:
      o["type"] = "Starting";
      break;
    case InstanceStatus::Type::Running:
      o["type"] = "Running";
      break;
    case InstanceStatus::Type::Stopped:
      o["type"] = "Stopped";
      break;
    case InstanceStatus::Type::Error:
      o["type"] = "Error";
      o["detail"] = status.detail;
      break;
  }
  return o;
}

boost::system::result<InstanceKind, std::string> kind_from_json(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::string("kind: expected an object");
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string()) return std::string("kind: missing field `type`");
  const auto* detail = o->if_contains("detail");
  const json::object* d = detail ? detail->if_object() : nullptr;
  if (!d) return std::string("kind: missing or invalid field `detail`");
  if (type->get_string() == "cli") {
    CliKind cli;
    const auto* cmd = d->if_contains("command");
    if (!cmd || !cmd->is_string()) return std::string("kind.detail: missing field `command`");
    cli.command = std::string(cmd->get_string());
    if (const auto* args = d->if_contains("args")) {
      const auto* arr = args->if_array();
      if (!arr) return std::string("kind.detail.args: expected an array of strings");
      for (const auto& a : *arr) {
        if (!a.is_string()) return std::string("kind.detail.args: expected an array of strings");
        cli.args.emplace_back(a.get_string());
      }
    }
    return InstanceKind{std::move(cli)};
  }
  if (type->get_string() == "app") {
    const auto* path = d->if_contains("path");
    if (!path || !path->is_string()) return std::string("kind.detail: missing field `path`");
    return InstanceKind{AppKind{std::string(path->get_string())}};
  }
  return "kind: unknown variant `" + std::string(type->get_string()) + "`, expected `cli` or `app`";
}

boost::system::result<InstanceStatus, std::string> status_from_json(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::string("status: expected an object");
  const auto* type = o->if_contains("type");
  if (!type || !type->is_string()) return std::string("status: missing field `type`");
  const auto& t = type->get_string();
  if (t == "Starting") return InstanceStatus::starting();
  if (t == "Running") return InstanceStatus::running();
  if (t == "Stopped") return InstanceStatus::stopped();
  if (t == "Error") {
    const auto* detail = o->if_contains("detail");
    if (!detail || !detail->is_string()) return std::string("status: missing field `detail`");
    return InstanceStatus::error(std::string(detail->get_string()));
  }
  return "status: unknown variant `" + std::string(t) +
         "`, expected one of `Starting`, `Running`, `Stopped`, `Error`";
}

}  // namespace corvel_core::instance
