#include "accessibility/atspi/dbus.hpp"

#include <atspi/atspi.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "accessibility/ui_inspector.hpp"
#include "log/log.hpp"

namespace corvel_core::accessibility::atspi {
namespace {

// The event this reader registers for (see BusConnection::announce_listener).
constexpr const char* kListenerEvent = "object:corvel-tree-reader";
// How long a waiter reads its connection before it looks at its own call again.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

}  // namespace

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvel_core::automation::ax_ui");
  return l;
}

Message method(const Ref& ref, const char* interface, const char* member) {
  return Message(
      dbus_message_new_method_call(ref.bus.c_str(), ref.path.c_str(), interface, member));
}

Message property_get(const Ref& ref, const char* interface, const char* property) {
  Message m = method(ref, kProperties, "Get");
  if (m) {
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                             DBUS_TYPE_INVALID);
  }
  return m;
}

Message extents_call(const Ref& ref) {
  Message m = method(ref, "org.a11y.atspi.Component", "GetExtents");
  const dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
  if (m) dbus_message_append_args(m.get(), DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
  return m;
}

std::unique_ptr<BusConnection> BusConnection::open(const std::string& address, std::string& why) {
  auto conn = connect(address, why);
  if (!conn) return nullptr;
  DBusConnection* c = conn->get();
  DBusError err;
  dbus_error_init(&err);
  // dbus_bus_register waits as long as libdbus's default (25 s): say Hello ourselves.
  Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                             "Hello"));
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(c, hello.get(), kConnectTimeoutMs, &err);
  const char* name = nullptr;
  if (!reply || !dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
    why = fmt::format("no answer from the bus at {}: {}", address, err.message ? err.message : "");
    dbus_error_free(&err);
    if (reply) dbus_message_unref(reply);
    return nullptr;
  }
  dbus_bus_set_unique_name(c, name);
  dbus_message_unref(reply);
  conn->announce_listener();
  return conn;
}

std::unique_ptr<BusConnection> BusConnection::open_direct(const std::string& address, pid_t pid,
                                                          std::string& why) {
  if (address.rfind("unix:", 0) != 0) {
    why = fmt::format("not a local socket address: {}", address);
    return nullptr;
  }
  auto conn = connect(address, why);
  if (!conn) return nullptr;
  DBusConnection* c = conn->get();
  DBusError err;
  dbus_error_init(&err);
  // The handshake happens with the first message: a ping, under the connect timeout.
  Message ping(dbus_message_new_method_call(nullptr, "/", DBUS_INTERFACE_PEER, "Ping"));
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(c, ping.get(), kConnectTimeoutMs, &err);
  if (!reply) {
    why = fmt::format("no answer at {}: {}", address, err.message ? err.message : "");
    dbus_error_free(&err);
    return nullptr;
  }
  dbus_message_unref(reply);
  int fd = -1;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (!dbus_connection_get_socket(c, &fd) ||
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.pid != pid) {
    why = fmt::format("the socket at {} is not process {}'s", address, pid);
    return nullptr;
  }
  return conn;
}

BusConnection::~BusConnection() {
  dbus_connection_close(conn_);
  dbus_connection_unref(conn_);
}

std::unique_ptr<BusConnection> BusConnection::connect(const std::string& address,
                                                      std::string& why) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (!c) {
    why = fmt::format("cannot connect to {}: {}", address, err.message ? err.message : "");
    dbus_error_free(&err);
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(c, FALSE);
  return std::unique_ptr<BusConnection>(new BusConnection(c));
}

// Applications' bridges keep their accessible cache (Cache.GetItems) only while some
// client listens for events, as a screen reader does. Registering for an event no
// toolkit sends makes them keep it without sending this connection anything; the
// registry forgets the registration when the connection ends. Nothing waits for it:
// until an application has taken notice, its trees are walked call by call.
void BusConnection::announce_listener() {
  Message m(dbus_message_new_method_call(kRegistry, "/org/a11y/atspi/registry",
                                         "org.a11y.atspi.Registry", "RegisterEvent"));
  if (!m) return;
  const char* event = kListenerEvent;
  dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &event, DBUS_TYPE_INVALID);
  dbus_message_set_no_reply(m.get(), TRUE);
  dbus_connection_send(conn_, m.get(), nullptr);
  dbus_connection_flush(conn_);
}

std::size_t Batch::add(Message m) {
  const auto now = Clock::now();
  const auto until = std::min<Clock::time_point>(now + kCallTimeout, wait_.deadline);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  const int timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 1));
  DBusPendingCall* raw = nullptr;
  if (m && !dbus_connection_send_with_reply(conn_, m.get(), &raw, timeout)) raw = nullptr;
  pending_.emplace_back(raw);
  until_.push_back(until);
  return pending_.size() - 1;
}

Reply Batch::take(std::size_t i) {
  Reply r;
  Pending& p = pending_.at(i);
  if (!p) {
    r.error = DBUS_ERROR_DISCONNECTED;
    return r;
  }
  // libdbus lets one thread at a time do a connection's I/O, and a thread blocked on
  // its own call (dbus_pending_call_block) keeps the others waiting past their
  // timeouts. So every waiter reads and dispatches the connection itself, a slice at a
  // time, and looks at its own call between slices; whoever reads a reply completes
  // that call for its waiter.
  bool connected = true;
  while (!dbus_pending_call_get_completed(p.get())) {
    const auto now = Clock::now();
    if (!connected || now >= until_.at(i)) break;
    const auto slice = std::chrono::ceil<std::chrono::milliseconds>(
        std::min<Clock::duration>(until_.at(i) - now, kWaitSlice));
    connected = dbus_connection_read_write_dispatch(conn_, static_cast<int>(slice.count()));
  }
  if (!dbus_pending_call_get_completed(p.get())) {
    p.reset();
    if (!connected) {
      r.error = DBUS_ERROR_DISCONNECTED;
      return r;
    }
    r.error = DBUS_ERROR_NO_REPLY;
    if (wait_.app) wait_.app->timed_out();
    return r;
  }
  r.message.reset(dbus_pending_call_steal_reply(p.get()));
  p.reset();
  if (!r.message) {
    r.error = DBUS_ERROR_NO_REPLY;
  } else if (dbus_message_get_type(r.message.get()) == DBUS_MESSAGE_TYPE_ERROR) {
    r.error = dbus_message_get_error_name(r.message.get());
    const char* text = nullptr;
    if (dbus_message_get_args(r.message.get(), nullptr, DBUS_TYPE_STRING, &text,
                              DBUS_TYPE_INVALID)) {
      r.text = text;
    }
  }
  // libdbus answers a call itself (no reply, disconnected) when the connection ends.
  if (wait_.app && r.message && !r.timed_out() && !r.disconnected()) wait_.app->answered();
  return r;
}

}  // namespace corvel_core::accessibility::atspi
