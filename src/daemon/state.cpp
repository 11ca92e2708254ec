#include "daemon/state.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

namespace corvel_core::daemon {

namespace json = boost::json;

json::value to_json(const ManagedSandbox& s) {
  json::object o;
  o["id"] = s.id;
  o["kind"] = instance::kind_to_json(s.kind);
  o["status"] = instance::status_to_json(s.status);
  o["port"] = s.port;
  o["pty_pid"] = s.pty_pid ? json::value(*s.pty_pid) : json::value(nullptr);
  o["window_id"] = s.window_id ? json::value(*s.window_id) : json::value(nullptr);
  return o;
}

namespace {

boost::system::result<std::optional<std::uint32_t>, std::string> optional_u32(
    const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::uint32_t>{};
  if (v->is_uint64() && v->get_uint64() <= UINT32_MAX) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get_uint64()));
  }
  if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= UINT32_MAX) {
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get_int64()));
  }
  return std::string(key) + ": expected u32 or null";
}

boost::system::result<ManagedSandbox, std::string> fail(std::string why) {
  return {boost::system::in_place_error, std::move(why)};
}

}  // namespace

boost::system::result<ManagedSandbox, std::string> managed_sandbox_from_json(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return fail(std::string("expected an object"));
  ManagedSandbox s;
  const auto* id = o->if_contains("id");
  if (!id || !id->is_string()) return fail(std::string("missing field `id`"));
  s.id = std::string(id->get_string());
  const auto* kind = o->if_contains("kind");
  if (!kind) return fail(std::string("missing field `kind`"));
  auto k = instance::kind_from_json(*kind);
  if (!k) return fail(k.error());
  s.kind = *k;
  const auto* status = o->if_contains("status");
  if (!status) return fail(std::string("missing field `status`"));
  auto st = instance::status_from_json(*status);
  if (!st) return fail(st.error());
  s.status = *st;
  const auto* port = o->if_contains("port");
  if (!port) return fail(std::string("missing field `port`"));
  auto p = port->is_int64()    ? port->get_int64()
           : port->is_uint64() ? static_cast<std::int64_t>(port->get_uint64())
                               : -1;
  if (p < 0 || p > UINT16_MAX) return fail(std::string("port: expected u16"));
  s.port = static_cast<std::uint16_t>(p);
  auto pty = optional_u32(*o, "pty_pid");
  if (!pty) return fail(pty.error());
  s.pty_pid = *pty;
  auto win = optional_u32(*o, "window_id");
  if (!win) return fail(win.error());
  s.window_id = *win;
  return s;
}

bool sandbox_exists(const SharedState& state, std::string_view id) {
  std::lock_guard lock(state->mutex);
  return state->state.sandboxes.count(std::string(id)) > 0;
}

error::AppError sandbox_not_found(std::string_view id) {
  return error::AppError::instance(fmt::format("Sandbox '{}' not found", id));
}

}  // namespace corvel_core::daemon
