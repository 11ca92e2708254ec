#pragma once
// D-Bus plumbing of the AT-SPI backend, on libdbus: owned messages, private connections
// (to a bus, or straight to an application) that never wait longer than a timeout, the
// builders of the calls the backend makes, and batches of calls sent together and
// awaited together. Nothing here knows the accessibility tree.

#include <dbus/dbus.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "accessibility/atspi/app_gate.hpp"

namespace corvel_core::accessibility::atspi {

/// The limit of a connection's handshake and of the bus lookups made with it.
inline constexpr int kConnectTimeoutMs = 500;

/// The AT-SPI interface every accessible object has.
inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
/// The standard D-Bus properties interface.
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
/// The bus name of the AT-SPI registry.
inline constexpr const char* kRegistry = "org.a11y.atspi.Registry";

/// The log of the AT-SPI backend.
const std::shared_ptr<spdlog::logger>& logger();

/// Frees a message.
struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
/// An owned D-Bus message.
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

/// Cancels and frees a pending call.
struct PendingUnref {
  void operator()(DBusPendingCall* p) const {
    dbus_pending_call_cancel(p);
    dbus_pending_call_unref(p);
  }
};
/// An owned pending call; dropping it cancels the call.
using Pending = std::unique_ptr<DBusPendingCall, PendingUnref>;

/// An accessible object: the application's bus name and the object path.
struct Ref {
  std::string bus;
  std::string path;
};

/// The outcome of one call: a method return, or an error name and text.
struct Reply {
  Message message;
  std::string error;
  std::string text;
  bool ok() const { return message && error.empty(); }
  bool timed_out() const {
    return error == DBUS_ERROR_NO_REPLY || error == DBUS_ERROR_TIMEOUT ||
           error == DBUS_ERROR_TIMED_OUT;
  }
  bool disconnected() const { return error == DBUS_ERROR_DISCONNECTED; }
};

/// A call of interface.member on ref, without arguments.
Message method(const Ref& ref, const char* interface, const char* member);

/// Properties.Get of interface.property on ref.
Message property_get(const Ref& ref, const char* interface, const char* property);

/// Component.GetExtents in screen coordinates.
Message extents_call(const Ref& ref);

/// A private D-Bus connection: to a bus, registered with it (Hello) under a timeout, or
/// straight to an application.
class BusConnection {
 public:
  /// A connection to the bus at address, registered and announced as an event listener;
  /// null with why filled when it cannot be had within the connect timeout.
  static std::unique_ptr<BusConnection> open(const std::string& address, std::string& why);

  /// A private connection straight to an application (no bus between), at the address
  /// it gave; only a local socket whose other end is the process pid is kept.
  static std::unique_ptr<BusConnection> open_direct(const std::string& address, pid_t pid,
                                                    std::string& why);

  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  DBusConnection* get() const { return conn_; }
  bool connected() const { return dbus_connection_get_is_connected(conn_); }

 private:
  explicit BusConnection(DBusConnection* c) : conn_(c) {}

  static std::unique_ptr<BusConnection> connect(const std::string& address, std::string& why);

  void announce_listener();

  DBusConnection* conn_;
};

/// How long the calls of a batch are waited for, and whom they ask.
struct Wait {
  Clock::time_point deadline;  ///< the request's
  AppGate* app = nullptr;      ///< told of the answers and timeouts when the calls ask it
};

/// Calls sent together and awaited together. Each call's timeout is the per-call
/// limit, cut short by the request's deadline. Several threads may wait on one
/// connection at once: each reads and dispatches it a short slice at a time, so none
/// waits longer than its own call's timeout for another's.
class Batch {
 public:
  Batch(DBusConnection* conn, Wait wait) : conn_(conn), wait_(wait) {}

  /// Sends m; the index to take its reply with.
  std::size_t add(Message m);

  /// Waits for the reply of call i.
  Reply take(std::size_t i);

  std::size_t size() const { return pending_.size(); }

 private:
  DBusConnection* conn_;
  Wait wait_;
  std::vector<Pending> pending_;
  std::vector<Clock::time_point> until_;  // when each call times out
};

}  // namespace corvel_core::accessibility::atspi
