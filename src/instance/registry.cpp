#include "instance/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "common/common.hpp"
#include "log/log.hpp"

namespace corvel_core::instance {

namespace fs = std::filesystem;
namespace json = boost::json;
using error::AppError;

namespace {

// The display name of an application: its last path component without the extension.
std::string app_title(const std::string& path) {
  fs::path p(path);
  // A bundle is often named with a trailing slash; its name is still the last component.
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return common::utf8_lossy(p.stem().string());
}

// Each reader fills `out` and returns nothing, or returns a description of the fault.
std::optional<std::string> read_string(const json::object& o, std::string_view key,
                                       std::string& out) {
  const auto* v = o.if_contains(key);
  if (!v) return fmt::format("missing field `{}`", key);
  if (!v->is_string()) return fmt::format("invalid type for `{}`: expected a string", key);
  out = std::string(v->get_string());
  return std::nullopt;
}

template <class T>
std::optional<std::string> read_uint(const json::value& v, std::string_view key, T& out) {
  std::uint64_t n = 0;
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v.get_int64());
  } else {
    return fmt::format("invalid type for `{}`: expected an unsigned integer", key);
  }
  if (n > std::numeric_limits<T>::max()) {
    return fmt::format("invalid value for `{}`: {} is out of range", key, n);
  }
  out = static_cast<T>(n);
  return std::nullopt;
}

template <class T>
std::optional<std::string> read_uint(const json::object& o, std::string_view key, T& out) {
  const auto* v = o.if_contains(key);
  if (!v) return fmt::format("missing field `{}`", key);
  return read_uint(*v, key, out);
}

boost::system::result<std::string, std::error_code> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return ec;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Existence goes by the file's metadata; a file that cannot be inspected counts as missing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// SandboxInstance can be built from a string too, so the error side is named outright.
boost::system::result<SandboxInstance, std::string> fail(std::string description) {
  return {boost::system::in_place_error, std::move(description)};
}

AppError not_found(std::string_view id) {
  return AppError::instance(fmt::format("Instance '{}' not found", id));
}

}  // namespace

SandboxInstance SandboxInstance::create(std::string id, std::uint16_t port, std::uint32_t pid,
                                        InstanceKind kind) {
  SandboxInstance s;
  s.id = std::move(id);
  s.port = port;
  s.pid = pid;
  if (const auto* cli = std::get_if<CliKind>(&kind)) {
    s.title = cli->command;
  } else {
    s.title = app_title(std::get<AppKind>(kind).path);
  }
  s.kind = std::move(kind);
  s.status = InstanceStatus::starting();
  s.created_at = common::format_utc_seconds(std::chrono::system_clock::now());
  return s;
}

std::string to_file_text(const SandboxInstance& instance) {
  json::object o;
  o["id"] = instance.id;
  o["port"] = instance.port;
  o["pid"] = instance.pid;
  o["kind"] = kind_to_json(instance.kind);
  o["title"] = instance.title;
  o["status"] = status_to_json(instance.status);
  o["created_at"] = instance.created_at;
  if (instance.window_id) {
    o["window_id"] = *instance.window_id;
  } else {
    o["window_id"] = nullptr;
  }
  return common::to_pretty_json(o);
}

boost::system::result<SandboxInstance, std::string> from_file_text(std::string_view text) {
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec);
  if (ec) return fail(ec.message());
  const auto* o = v.if_object();
  if (!o) return fail("expected an object");

  SandboxInstance s;
  if (auto e = read_string(*o, "id", s.id)) return fail(*e);
  if (auto e = read_uint(*o, "port", s.port)) return fail(*e);
  if (auto e = read_uint(*o, "pid", s.pid)) return fail(*e);
  const auto* kind = o->if_contains("kind");
  if (!kind) return fail("missing field `kind`");
  auto k = kind_from_json(*kind);
  if (!k) return fail(k.error());
  s.kind = std::move(*k);
  if (auto e = read_string(*o, "title", s.title)) return fail(*e);
  const auto* status = o->if_contains("status");
  if (!status) return fail("missing field `status`");
  auto st = status_from_json(*status);
  if (!st) return fail(st.error());
  s.status = std::move(*st);
  if (auto e = read_string(*o, "created_at", s.created_at)) return fail(*e);
  if (const auto* w = o->if_contains("window_id"); w && !w->is_null()) {
    std::uint32_t window = 0;
    if (auto e = read_uint(*w, "window_id", window)) return fail(*e);
    s.window_id = window;
  }
  return s;
}

bool is_valid_sandbox_id(std::string_view id) {
  if (id.size() != 8) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

InstanceRegistry InstanceRegistry::default_registry() {
  return InstanceRegistry(common::dirs_home() / ".corvel" / "instances");
}

error::Result<void> InstanceRegistry::register_instance(const SandboxInstance& instance) const {
  static auto log = corvel_core::log::get("corvel_core::instance");
  // The id becomes a file name; only the daemon's own form is sure to stay inside dir_.
  if (!is_valid_sandbox_id(instance.id)) {
    return AppError::instance(
        fmt::format("Failed to write registry file: invalid sandbox id '{}'", instance.id));
  }
  if (auto problem = common::ensure_private_dir(dir_); !problem.empty()) {
    return AppError::instance("Failed to create registry dir: " + problem);
  }
  if (auto wec =
          common::write_file_atomic(dir_ / (instance.id + ".json"), to_file_text(instance))) {
    return AppError::instance("Failed to write registry file: " + wec.message());
  }
  log->info("Registered instance: {}", instance.id);
  return {};
}

error::Result<SandboxInstance> InstanceRegistry::get(std::string_view id) const {
  if (!is_valid_sandbox_id(id)) return not_found(id);
  const fs::path path = dir_ / (std::string(id) + ".json");
  if (!file_exists(path)) return not_found(id);
  auto text = read_file(path);
  if (!text) {
    return AppError::instance(
        fmt::format("Failed to read instance '{}': {}", id, text.error().message()));
  }
  if (common::utf8_lossy(*text) != *text) {
    return AppError::instance(
        fmt::format("Failed to read instance '{}': stream did not contain valid UTF-8", id));
  }
  auto instance = from_file_text(*text);
  if (!instance) {
    return AppError::instance(
        fmt::format("Failed to parse instance '{}': {}", id, instance.error()));
  }
  return std::move(*instance);
}

error::Result<void> InstanceRegistry::unregister(std::string_view id) const {
  static auto log = corvel_core::log::get("corvel_core::instance");
  // No file can exist under an id the registry refuses to write.
  if (!is_valid_sandbox_id(id)) return {};
  const fs::path path = dir_ / (std::string(id) + ".json");
  if (!file_exists(path)) return {};
  std::error_code ec;
  const bool removed = fs::remove(path, ec);
  if (ec) {
    return AppError::instance(fmt::format("Failed to remove instance '{}': {}", id, ec.message()));
  }
  if (removed) log->info("Unregistered instance: {}", id);
  return {};
}

error::Result<void> InstanceRegistry::update_status(std::string_view id,
                                                    const InstanceStatus& status) const {
  auto instance = get(id);
  if (!instance) return instance.error();
  instance->status = status;
  return register_instance(*instance);
}

error::Result<void> InstanceRegistry::update_window_id(std::string_view id,
                                                       std::uint32_t window_id) const {
  auto instance = get(id);
  if (!instance) return instance.error();
  instance->window_id = window_id;
  return register_instance(*instance);
}

}  // namespace corvel_core::instance
