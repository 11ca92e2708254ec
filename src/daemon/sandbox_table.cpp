/*
 * Turns sandbox records into JSON and back, and keeps the live records in a map keyed by id behind
 * one mutex. Each table method locks that mutex around its use of the map and hands out copies
 * rather than references. Where a change is mirrored to the instance registry (a window id or a
 * Stopped status), the registry call is made while the lock is still held, so the map and the file
 * change in one step. Parsing never throws: it stops at the first bad field and returns that
 * field's error text.
 */
#include "daemon/sandbox_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "display/private_display.hpp"
#include "instance/registry.hpp"
#include "log/log.hpp"

namespace corvel_core::daemon {

namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::daemon");
  return log;
}

// Absent or null gives an empty optional, and an integer from 0 to UINT32_MAX gives its value. A
// negative or larger number, a string or a double gives "<key>: expected u32 or null". Both
// integer kinds are checked because Boost.JSON stores a parsed non-negative number as int64 when
// it fits, and as uint64 only above INT64_MAX. For example, 4294967296 is rejected.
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

// Builds the error side of the parse result, so that each early return in
// managed_sandbox_from_json fits on one line.
boost::system::result<ManagedSandbox, std::string> fail(std::string why) {
  return {boost::system::in_place_error, std::move(why)};
}

}  // namespace

// pty_pid and window_id are always written, as null when empty. "display" appears only for a
// sandbox with a private display, and the desktop pointer is never written.
json::value to_json(const ManagedSandbox& s) {
  json::object o;
  o["id"] = s.id;
  o["kind"] = instance::kind_to_json(s.kind);
  o["status"] = instance::status_to_json(s.status);
  o["port"] = s.port;
  o["pty_pid"] = s.pty_pid ? json::value(*s.pty_pid) : json::value(nullptr);
  o["window_id"] = s.window_id ? json::value(*s.window_id) : json::value(nullptr);
  if (s.display) o["display"] = s.display->name();
  return o;
}

// Fields are checked in the order id, kind, status, port, pty_pid, window_id, and the first
// failure is returned. No "display" key is read, so a parsed record always has null display and
// desktop pointers.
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
  // A port that is neither integer kind maps to -1, so the single range check below rejects it. A
  // uint64 above INT64_MAX casts to a negative value and is rejected too. For example, 8080
  // passes, while 70000 and -1 fail.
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

error::AppError sandbox_not_found(std::string_view id) {
  return error::AppError::instance(fmt::format("Sandbox '{}' not found", id));
}

// The id is copied into its own string first because the record itself is moved into the map in
// the same statement. A record with an existing id replaces the old one whole.
void SandboxTable::insert(ManagedSandbox record) {
  std::lock_guard lock(mutex_);
  std::string id = record.id;
  records_[std::move(id)] = std::move(record);
}

// Moves the record out before erasing it, so the caller receives it without a copy.
std::optional<ManagedSandbox> SandboxTable::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return std::nullopt;
  ManagedSandbox removed = std::move(it->second);
  records_.erase(it);
  return removed;
}

std::optional<ManagedSandbox> SandboxTable::get(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

bool SandboxTable::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return records_.count(std::string(id)) > 0;
}

// Copies under the lock and sorts after the lock is released, so the lock is held only while
// copying. The sort is needed because unordered_map order is arbitrary.
std::vector<ManagedSandbox> SandboxTable::list() const {
  std::vector<ManagedSandbox> copies;
  {
    std::lock_guard lock(mutex_);
    copies.reserve(records_.size());
    for (const auto& [id, s] : records_) copies.push_back(s);
  }
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return copies;
}

std::size_t SandboxTable::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// Keeps an unknown sandbox (an error) apart from a known sandbox with no window yet (an empty
// optional).
error::Result<std::optional<std::uint32_t>> SandboxTable::window_of(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return sandbox_not_found(id);
  return it->second.window_id;
}

bool SandboxTable::set_window(std::string_view id, std::uint32_t window, InstanceFile file) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return false;
  it->second.window_id = window;
  // The instance file is informational: a failure to write it changes nothing.
  if (file == InstanceFile::Update) {
    (void)instance::InstanceRegistry::default_registry().update_window_id(id, window);
  }
  return true;
}

// Skips sandboxes that already have a window and any on a private display, because a
// shared-display window can't belong to those. Registry write results are ignored, as in
// set_window.
void SandboxTable::fill_missing_windows(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  auto registry = instance::InstanceRegistry::default_registry();
  for (auto& [id, sandbox] : records_) {
    if (sandbox.window_id || sandbox.display) continue;
    sandbox.window_id = window;
    (void)registry.update_window_id(id, window);
  }
}

// Sandboxes without a pty_pid are never passed to is_dead and always stay. is_dead runs while the
// table's non-recursive mutex is held, so it must not call back into this table.
std::vector<ManagedSandbox> SandboxTable::remove_dead(
    const std::function<bool(std::uint32_t pty_pid)>& is_dead) {
  std::lock_guard lock(mutex_);
  std::vector<ManagedSandbox> removed;
  for (auto it = records_.begin(); it != records_.end();) {
    const auto& sandbox = it->second;
    if (!sandbox.pty_pid || !is_dead(*sandbox.pty_pid)) {
      ++it;
      continue;
    }
    logger()->info("Cleaning up dead sandbox {} (pty_pid={})", sandbox.id, *sandbox.pty_pid);
    (void)instance::InstanceRegistry::default_registry().update_status(
        sandbox.id, instance::InstanceStatus::stopped());
    removed.push_back(std::move(it->second));
    // erase returns the next iterator, which keeps the loop valid while entries are removed. The
    // log line above runs before the record is moved out. Removal order follows the map's
    // iteration order.
    it = records_.erase(it);
  }
  return removed;
}

}  // namespace corvel_core::daemon
