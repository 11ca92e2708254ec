// The AT-SPI2 backend of the UI reader. It speaks the AT-SPI2 D-Bus interfaces on a
// private connection to the accessibility bus, rather than through libatspi's object
// layer: libatspi aborts the process when the bus is missing, waits for one reply at a
// time and is not thread-safe. Here every call carries a timeout, the requests of a
// tree level are all in flight at once (an application answers them back to back), and
// requests from several threads share the connection. libatspi supplies the role names.
//
// An application's bridge keeps a cache of the accessibles it has handed out and
// answers it whole (Cache.GetItems: each object's parent, place, child count, names,
// role, interfaces and states, read when asked). A tree is read from that answer where
// it is verifiably complete, and walked call by call below any element where it is not
// (a list that manages its own rows, an element whose place is unknown).

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "accessibility/atspi/atspi_backend.hpp"
#include "accessibility/atspi/item_cache.hpp"
#include "accessibility/ui_inspector.hpp"
#include "log/log.hpp"

namespace corvel_core::accessibility {
namespace {

using error::AppError;
using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 500;
// Calls of one batch in flight at once; well under the bus's per-connection limit.
constexpr std::size_t kMaxInFlight = 4000;

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kRegistry = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// The event this reader registers for (see BusConnection::announce_listener).
constexpr const char* kListenerEvent = "object:corvel-tree-reader";

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvel_core::automation::ax_ui");
  return l;
}

struct MessageUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct PendingUnref {
  void operator()(DBusPendingCall* p) const {
    dbus_pending_call_cancel(p);
    dbus_pending_call_unref(p);
  }
};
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

/// Component.GetExtents in screen coordinates.
Message extents_call(const Ref& ref) {
  Message m = method(ref, "org.a11y.atspi.Component", "GetExtents");
  const dbus_uint32_t screen = ATSPI_COORD_TYPE_SCREEN;
  if (m) dbus_message_append_args(m.get(), DBUS_TYPE_UINT32, &screen, DBUS_TYPE_INVALID);
  return m;
}

/// A private D-Bus connection: to a bus, registered with it (Hello) under a timeout, or
/// straight to an application.
class BusConnection {
 public:
  static std::unique_ptr<BusConnection> open(const std::string& address, std::string& why) {
    auto conn = connect(address, why);
    if (!conn) return nullptr;
    DBusConnection* c = conn->get();
    DBusError err;
    dbus_error_init(&err);
    // dbus_bus_register waits as long as libdbus's default (25 s): say Hello ourselves.
    Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                               DBUS_INTERFACE_DBUS, "Hello"));
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(c, hello.get(), kConnectTimeoutMs, &err);
    const char* name = nullptr;
    if (!reply || !dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
      why =
          fmt::format("no answer from the bus at {}: {}", address, err.message ? err.message : "");
      dbus_error_free(&err);
      if (reply) dbus_message_unref(reply);
      return nullptr;
    }
    dbus_bus_set_unique_name(c, name);
    dbus_message_unref(reply);
    conn->announce_listener();
    return conn;
  }

  /// A private connection straight to an application (no bus between), at the address
  /// it gave; only a local socket whose other end is the process pid is kept.
  static std::unique_ptr<BusConnection> open_direct(const std::string& address, pid_t pid,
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

  ~BusConnection() {
    dbus_connection_close(conn_);
    dbus_connection_unref(conn_);
  }
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  DBusConnection* get() const { return conn_; }
  bool connected() const { return dbus_connection_get_is_connected(conn_); }

 private:
  explicit BusConnection(DBusConnection* c) : conn_(c) {}

  static std::unique_ptr<BusConnection> connect(const std::string& address, std::string& why) {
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
  void announce_listener() {
    Message m(dbus_message_new_method_call(kRegistry, "/org/a11y/atspi/registry",
                                           "org.a11y.atspi.Registry", "RegisterEvent"));
    if (!m) return;
    const char* event = kListenerEvent;
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &event, DBUS_TYPE_INVALID);
    dbus_message_set_no_reply(m.get(), TRUE);
    dbus_connection_send(conn_, m.get(), nullptr);
    dbus_connection_flush(conn_);
  }

  DBusConnection* conn_;
};

/// Calls sent together and awaited together. Each call's timeout is the per-call
/// limit, cut short by the request's deadline.
class Batch {
 public:
  Batch(DBusConnection* conn, Clock::time_point deadline) : conn_(conn), deadline_(deadline) {}

  /// Sends m; the index to take its reply with.
  std::size_t add(Message m) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    const int timeout =
        static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, kCallTimeout.count()));
    DBusPendingCall* raw = nullptr;
    if (m && !dbus_connection_send_with_reply(conn_, m.get(), &raw, timeout)) raw = nullptr;
    pending_.emplace_back(raw);
    return pending_.size() - 1;
  }

  /// Waits for the reply of call i.
  Reply take(std::size_t i) {
    Reply r;
    Pending& p = pending_.at(i);
    if (!p) {
      r.error = DBUS_ERROR_DISCONNECTED;
      return r;
    }
    dbus_pending_call_block(p.get());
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
    return r;
  }

  std::size_t size() const { return pending_.size(); }

 private:
  DBusConnection* conn_;
  Clock::time_point deadline_;
  std::vector<Pending> pending_;
};

// --- reading replies; each returns none when the reply is not of the expected shape

std::optional<std::uint32_t> read_u32(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_UINT32) return std::nullopt;
  dbus_uint32_t v = 0;
  dbus_message_iter_get_basic(&it, &v);
  return v;
}

std::optional<std::string> read_string(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRING) return std::nullopt;
  const char* s = nullptr;
  dbus_message_iter_get_basic(&it, &s);
  return std::string(s);
}

// A (so) struct at it.
std::optional<Ref> read_ref(DBusMessageIter* it) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter s;
  dbus_message_iter_recurse(it, &s);
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_STRING) return std::nullopt;
  const char* bus = nullptr;
  dbus_message_iter_get_basic(&s, &bus);
  // libdbus aborts on a message built with an invalid name: check it here.
  if (!dbus_validate_bus_name(bus, nullptr)) return std::nullopt;
  dbus_message_iter_next(&s);
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
  const char* path = nullptr;
  dbus_message_iter_get_basic(&s, &path);
  return Ref{bus, path};
}

// An a(so) reply: the objects, in order.
std::optional<std::vector<Ref>> read_refs(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, a;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return std::nullopt;
  dbus_message_iter_recurse(&it, &a);
  std::vector<Ref> out;
  while (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID) {
    auto ref = read_ref(&a);
    if (!ref) return std::nullopt;
    out.push_back(std::move(*ref));
    dbus_message_iter_next(&a);
  }
  return out;
}

// An au reply: the state set as a 64-bit mask.
std::optional<std::uint64_t> read_states(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, a;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return std::nullopt;
  dbus_message_iter_recurse(&it, &a);
  std::uint64_t mask = 0;
  for (int word = 0; word < 2 && dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_UINT32; ++word) {
    dbus_uint32_t v = 0;
    dbus_message_iter_get_basic(&a, &v);
    mask |= std::uint64_t{v} << (32 * word);
    dbus_message_iter_next(&a);
  }
  return mask;
}

bool has_state(std::uint64_t mask, AtspiStateType s) {
  return (mask >> static_cast<unsigned>(s)) & 1u;
}

// Reads the basic value of type at it and steps past it; false when it is not there.
template <class T>
bool next_basic(DBusMessageIter* it, int type, T& out) {
  if (dbus_message_iter_get_arg_type(it) != type) return false;
  dbus_message_iter_get_basic(it, &out);
  dbus_message_iter_next(it);
  return true;
}

// One a((so)(so)(so)iiassusau) item at it, for the objects of bus.
std::optional<std::pair<std::string, CachedItem>> read_cached_item(DBusMessageIter* it,
                                                                   const std::string& bus) {
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT) return std::nullopt;
  DBusMessageIter s;
  dbus_message_iter_recurse(it, &s);
  auto self = read_ref(&s);
  dbus_message_iter_next(&s);
  auto app = read_ref(&s);
  dbus_message_iter_next(&s);
  auto parent = read_ref(&s);
  dbus_message_iter_next(&s);
  if (!self || !app || !parent || self->bus != bus) return std::nullopt;
  CachedItem item;
  item.parent = parent->bus == bus ? parent->path : std::string();
  dbus_int32_t index = 0, count = 0;
  if (!next_basic(&s, DBUS_TYPE_INT32, index) || !next_basic(&s, DBUS_TYPE_INT32, count)) {
    return std::nullopt;
  }
  item.index = index;
  item.child_count = count;
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_ARRAY) return std::nullopt;
  std::vector<std::string> interfaces;
  DBusMessageIter a;
  dbus_message_iter_recurse(&s, &a);
  for (const char* name = nullptr; next_basic(&a, DBUS_TYPE_STRING, name);) {
    interfaces.emplace_back(name);
  }
  item.interfaces = interfaces_of(interfaces);
  dbus_message_iter_next(&s);
  const char* name = nullptr;
  const char* description = nullptr;
  dbus_uint32_t role = 0;
  if (!next_basic(&s, DBUS_TYPE_STRING, name) || !next_basic(&s, DBUS_TYPE_UINT32, role) ||
      !next_basic(&s, DBUS_TYPE_STRING, description) ||
      dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_ARRAY) {
    return std::nullopt;
  }
  item.name = name;
  item.description = description;
  item.role = role;
  dbus_message_iter_recurse(&s, &a);
  dbus_uint32_t word = 0;
  for (int k = 0; k < 2 && next_basic(&a, DBUS_TYPE_UINT32, word); ++k) {
    item.states |= std::uint64_t{word} << (32 * k);
  }
  return std::pair(std::move(self->path), std::move(item));
}

// A GetItems answer; empty when the application has no cache or answered in another
// form.
ItemCache read_item_cache(const Reply& r, const std::string& bus) {
  std::unordered_map<std::string, CachedItem> items;
  DBusMessageIter it, a;
  if (!r.ok() || !dbus_message_iter_init(r.message.get(), &it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) {
    return {};
  }
  dbus_message_iter_recurse(&it, &a);
  while (dbus_message_iter_get_arg_type(&a) != DBUS_TYPE_INVALID) {
    auto item = read_cached_item(&a, bus);
    if (!item) return {};
    items.insert_or_assign(std::move(item->first), std::move(item->second));
    dbus_message_iter_next(&a);
  }
  return ItemCache(std::move(items));
}

// An as reply.
std::vector<std::string> read_strings(const Reply& r) {
  std::vector<std::string> out;
  if (!r.ok()) return out;
  DBusMessageIter it, a;
  if (!dbus_message_iter_init(r.message.get(), &it)) return out;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return out;
  dbus_message_iter_recurse(&it, &a);
  while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_STRING) {
    const char* s = nullptr;
    dbus_message_iter_get_basic(&a, &s);
    out.emplace_back(s);
    dbus_message_iter_next(&a);
  }
  return out;
}

// The Name and Description of a GetAll(org.a11y.atspi.Accessible) reply.
struct Names {
  std::string name;
  std::string description;
};
std::optional<Names> read_names(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, a;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY) return std::nullopt;
  dbus_message_iter_recurse(&it, &a);
  Names out;
  while (dbus_message_iter_get_arg_type(&a) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter e, v;
    dbus_message_iter_recurse(&a, &e);
    const char* key = nullptr;
    if (dbus_message_iter_get_arg_type(&e) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&e, &key);
      dbus_message_iter_next(&e);
      if (dbus_message_iter_get_arg_type(&e) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&e, &v);
        if (dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_STRING) {
          const char* s = nullptr;
          dbus_message_iter_get_basic(&v, &s);
          if (std::string_view(key) == "Name") out.name = s;
          if (std::string_view(key) == "Description") out.description = s;
        }
      }
    }
    dbus_message_iter_next(&a);
  }
  return out;
}

// A Properties.Get reply holding a double.
std::optional<double> read_double_variant(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, v;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT) return std::nullopt;
  dbus_message_iter_recurse(&it, &v);
  if (dbus_message_iter_get_arg_type(&v) != DBUS_TYPE_DOUBLE) return std::nullopt;
  double d = 0;
  dbus_message_iter_get_basic(&v, &d);
  return d;
}

// A GetExtents reply: (iiii).
std::optional<Bounds> read_extents(const Reply& r) {
  if (!r.ok()) return std::nullopt;
  DBusMessageIter it, s;
  if (!dbus_message_iter_init(r.message.get(), &it)) return std::nullopt;
  if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT) return std::nullopt;
  dbus_message_iter_recurse(&it, &s);
  dbus_int32_t v[4] = {};
  for (auto& x : v) {
    if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) return std::nullopt;
    dbus_message_iter_get_basic(&s, &x);
    dbus_message_iter_next(&s);
  }
  return Bounds{static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
                static_cast<double>(v[3])};
}

/// AT-SPI role names by role number, from libatspi.
const std::vector<std::string>& atspi_role_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (int r = 0; r < ATSPI_ROLE_LAST_DEFINED; ++r) {
      gchar* name = atspi_role_get_name(static_cast<AtspiRole>(r));
      out.emplace_back(name ? name : "");
      g_free(name);
    }
    return out;
  }();
  return names;
}

bool is_toggle(std::uint32_t role) {
  switch (role) {
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_RADIO_BUTTON:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
      return true;
    default:
      return false;
  }
}

/// An application: its root, and the connection straight to it when it offers one.
struct App {
  Ref root;
  std::shared_ptr<BusConnection> direct;
};

/// Applications by process. A unique bus name is never given out twice, so a cached
/// name either still belongs to the process or is gone (ServiceUnknown). Also what each
/// application last listed in its cache.
class AppCache {
 public:
  std::optional<App> get(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = apps_.find(pid);
    if (it == apps_.end()) return std::nullopt;
    return it->second;
  }
  void put(pid_t pid, App app) {
    std::lock_guard lock(mutex_);
    // Bounded: processes come and go over a daemon's life.
    if (apps_.size() >= 256) apps_.clear();
    apps_.insert_or_assign(pid, std::move(app));
  }
  void forget(pid_t pid) {
    std::lock_guard lock(mutex_);
    apps_.erase(pid);
  }

  /// What the application on bus last listed in its cache; null when never asked.
  std::shared_ptr<const ItemCache> last_cache(const std::string& bus) {
    std::lock_guard lock(mutex_);
    auto it = caches_.find(bus);
    return it == caches_.end() ? nullptr : it->second;
  }
  void note_cache(const std::string& bus, std::shared_ptr<const ItemCache> cache) {
    std::lock_guard lock(mutex_);
    if (caches_.size() >= 256) caches_.clear();
    caches_.insert_or_assign(bus, std::move(cache));
  }

 private:
  std::mutex mutex_;
  std::map<pid_t, App> apps_;
  std::map<std::string, std::shared_ptr<const ItemCache>> caches_;
};

// An application's cache costs it about as much per object to list as a call; a search
// by role asks for it only while it is small, since the search needs only its matches.
constexpr std::size_t kSmallCache = 500;
// Details asked for ahead (Request::ask_ahead) for at most this many elements.
constexpr std::size_t kAheadNodes = 64;

/// What one request does on the bus: its deadline, the process it reads, and the first
/// failure that ends it (a timeout or a lost bus).
class Request {
 public:
  Request(std::shared_ptr<BusConnection> bus, pid_t pid, AppCache& apps)
      : bus_(std::move(bus)), pid_(pid), deadline_(Clock::now() + kRequestDeadline), apps_(apps) {}

  /// The connection calls to the application go on: straight to it when it offered
  /// one, else the bus.
  DBusConnection* conn() const { return direct_ ? direct_->get() : bus_->get(); }
  Clock::time_point deadline() const { return deadline_; }
  const std::optional<AppError>& failure() const { return failure_; }
  bool bus_lost() const { return bus_lost_; }
  /// True when a call found the application's bus name gone.
  bool app_gone() const { return app_gone_; }
  /// True when application() answered from the cache.
  bool app_from_cache() const { return app_from_cache_; }

  /// Records r's failure when it ends the request; true when it does.
  bool fatal(const Reply& r) {
    if (failure_) return true;
    // The application's bus name is gone: it ended (a cached name may be stale).
    if (r.error == DBUS_ERROR_SERVICE_UNKNOWN) app_gone_ = true;
    // The direct connection broke: the application ended or closed it.
    if (direct_ && !direct_->connected() && (r.timed_out() || r.disconnected())) {
      app_gone_ = true;
      failure_ =
          AppError::accessibility(fmt::format("No accessible application for process {}", pid_));
      return true;
    }
    if (r.timed_out()) {
      const bool late = Clock::now() >= deadline_;
      failure_ = AppError::accessibility(
          late ? fmt::format("Process {} did not finish answering accessibility requests within "
                             "{} ms",
                             pid_, kRequestDeadline.count())
               : fmt::format("Process {} did not answer an accessibility request within {} ms",
                             pid_, kCallTimeout.count()));
      return true;
    }
    if (r.disconnected()) {
      bus_lost_ = true;
      failure_ = AppError::accessibility(std::string(kNotAvailable));
      return true;
    }
    return false;
  }

  /// One call to the application, waited for.
  Reply call(Message m) { return call_on(conn(), std::move(m)); }

  /// The root of the application of pid_; the Accessibility error when it has none.
  error::Result<Ref> application() {
    if (auto cached = apps_.get(pid_)) {
      app_from_cache_ = true;
      direct_ = cached->direct;
      return cached->root;
    }
    Reply apps =
        call_on(bus_->get(), method(Ref{kRegistry, kRootPath}, kAccessible, "GetChildren"));
    if (fatal(apps)) return *failure_;
    auto roots = read_refs(apps).value_or(std::vector<Ref>{});
    Batch b(bus_->get(), deadline_);
    for (const auto& root : roots) {
      Message m(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                             "GetConnectionUnixProcessID"));
      const char* name = root.bus.c_str();
      dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
      b.add(std::move(m));
    }
    std::optional<Ref> found;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      Reply r = b.take(i);
      if (fatal(r)) return *failure_;
      if (!found && read_u32(r) == static_cast<std::uint32_t>(pid_)) found = roots[i];
    }
    if (!found) {
      return AppError::accessibility(fmt::format("No accessible application for process {}", pid_));
    }
    App app{*found, open_direct(*found)};
    if (failure_) return *failure_;
    direct_ = app.direct;
    apps_.put(pid_, std::move(app));
    return *found;
  }

  /// A connection straight to the application of root, when it offers one: each call
  /// then costs one hop instead of two through the bus. None otherwise.
  std::shared_ptr<BusConnection> open_direct(const Ref& root) {
    Reply r = call_on(bus_->get(),
                      method(root, "org.a11y.atspi.Application", "GetApplicationBusAddress"));
    if (fatal(r)) return nullptr;
    const auto address = read_string(r);
    if (!address || address->empty()) return nullptr;
    std::string why;
    auto direct = BusConnection::open_direct(*address, pid_, why);
    if (!direct) logger()->debug("no direct connection to process {}: {}", pid_, why);
    return direct;
  }

  /// The children of ref; none when they cannot be read (the request may have failed).
  std::optional<std::vector<Ref>> children(const Ref& ref) {
    Reply r = call(method(ref, kAccessible, "GetChildren"));
    if (fatal(r)) return std::nullopt;
    return read_refs(r);
  }

  /// Asks b for the application's cache (see ItemCache), to be taken with take_cache.
  static std::size_t ask_cache(Batch& b, const Ref& app) {
    return b.add(method(Ref{app.bus, "/org/a11y/atspi/cache"}, "org.a11y.atspi.Cache", "GetItems"));
  }
  /// Takes the answer to ask_cache; read_trees uses it from then on. An application
  /// without a cache leaves it empty. False when the request failed.
  bool take_cache(Batch& b, std::size_t call, const Ref& app) {
    Reply r = b.take(call);
    if (fatal(r)) return false;
    cache_ = std::make_shared<const ItemCache>(read_item_cache(r, app.bus));
    cache_bus_ = app.bus;
    apps_.note_cache(app.bus, cache_);
    return true;
  }
  /// True unless the application's cache was large when last asked for.
  bool small_cache(const Ref& app) {
    auto last = apps_.last_cache(app.bus);
    return !last || last->items().size() <= kSmallCache;
  }

  /// The children of the application's root in the cache it listed last time.
  std::vector<std::string> last_children(const Ref& app) {
    auto last = apps_.last_cache(app.bus);
    return last ? last->listed_children(app.path) : std::vector<std::string>{};
  }
  /// ref as this request's cache describes it; null when it does not.
  const CachedItem* cached(const Ref& ref) const {
    return ref.bus == cache_bus_ ? cache_->find(ref.path) : nullptr;
  }

  /// The elements with one of roles in the cache the application listed last time.
  std::vector<std::string> last_with_roles(const Ref& app,
                                           const std::vector<std::uint32_t>& roles) {
    std::vector<std::string> out;
    if (auto last = apps_.last_cache(app.bus)) {
      for (const auto& [path, item] : last->items()) {
        if (std::find(roles.begin(), roles.end(), item.role) != roles.end()) out.push_back(path);
      }
    }
    return out;
  }

  /// Asks b, before the request knows which elements it will show, for the details of
  /// the elements that are, in the cache the application listed last time, roots or
  /// below them (and when roots is none, every element). Where this request's cache
  /// describes an element the same way, read_trees takes its details from these
  /// answers instead of a round of its own; they are read in this request like any
  /// other. b must outlive the next read_trees. Nothing when the elements are many.
  void ask_ahead(Batch& b, const Ref& app,
                 const std::optional<std::vector<std::string>>& roots = std::nullopt) {
    auto last = apps_.last_cache(app.bus);
    if (!last) return;
    std::vector<std::string> paths;
    if (!roots) {
      for (const auto& [path, item] : last->items()) paths.push_back(path);
    } else {
      paths = *roots;
      for (std::size_t k = 0; k < paths.size() && paths.size() <= kAheadNodes; ++k) {
        const auto& kids = last->listed_children(paths[k]);
        paths.insert(paths.end(), kids.begin(), kids.end());
      }
    }
    if (paths.size() > kAheadNodes) return;
    ahead_batch_ = &b;
    for (const auto& path : paths) {
      const CachedItem& item = *last->find(path);
      ahead_.insert_or_assign(
          path, AskedAhead{
                    item.role, item.interfaces,
                    ask_details(b, Ref{app.bus, path}, wanted(item.role, item.interfaces), false)});
    }
  }

  /// The trees under roots (each to depth_limit), in order; none for a root that is
  /// defunct. Empty when the request failed.
  std::vector<std::optional<UiElement>> read_trees(const std::vector<Ref>& roots, int depth_limit) {
    nodes_.clear();
    // ask: nodes whose identity (or only their children) the next round asks for;
    // details: nodes whose identity is known, for their value, extents and states.
    std::vector<std::size_t> ask, details, root_nodes;
    for (const auto& r : roots) {
      nodes_.emplace_back(r, 0);
      root_nodes.push_back(nodes_.size() - 1);
      add_node(root_nodes.back(), depth_limit, ask, details);
    }
    // Each round asks what the nodes of one level are, together with the details of
    // those known by then (their interfaces tell which calls they take): one round
    // trip per level, and no call to an interface a node lacks. Nodes the cache
    // describes cost no identity calls, and their subtrees no rounds.
    while ((!ask.empty() || !details.empty()) && !failure_) {
      for (std::size_t from = 0; (from < ask.size() || from == 0) && !failure_;
           from += kNodesPerRound) {
        const std::size_t count = std::min(ask.size() - from, kNodesPerRound);
        read_round(
            std::span(ask).subspan(from, count),
            from == 0 ? std::span<const std::size_t>(details) : std::span<const std::size_t>(),
            depth_limit);
      }
      details.clear();
      std::vector<std::size_t> next;
      for (std::size_t i : ask) {
        if (!nodes_[i].keep) continue;
        if (!nodes_[i].known) {
          nodes_[i].known = true;
          details.push_back(i);
        }
        add_children(i, depth_limit, next, details);
      }
      ask = std::move(next);
    }
    ahead_.clear();
    ahead_batch_ = nullptr;
    std::vector<std::optional<UiElement>> out;
    if (failure_) return out;
    for (std::size_t i : root_nodes) {
      out.push_back(nodes_[i].keep ? std::optional(assemble(i)) : std::nullopt);
    }
    nodes_.clear();
    return out;
  }

  /// The value text of one element, by the same rules as the tree.
  std::optional<std::string> value_of(const Ref& ref) {
    nodes_.clear();
    nodes_.emplace_back(ref, kMaxDepth);
    const std::size_t only = 0;
    read_round(std::span(&only, 1), {}, kMaxDepth);
    if (!failure_ && nodes_[0].keep) read_round({}, std::span(&only, 1), kMaxDepth);
    std::optional<std::string> v;
    if (!failure_ && nodes_[0].keep) v = std::move(nodes_[0].element.value);
    nodes_.clear();
    return v;
  }

 private:
  struct Node {
    Node(Ref r, int d) : ref(std::move(r)), depth(d) {}
    Ref ref;
    int depth = 0;
    bool keep = true;
    bool known = false;  ///< role, names and interfaces read
    std::optional<std::uint32_t> role;
    Interfaces interfaces;
    std::optional<std::uint64_t> states;  ///< when the cache told them
    UiElement element;
    std::vector<Ref> child_refs;
    std::vector<std::size_t> kids;
  };

  void set_identity(Node& n, std::optional<std::uint32_t> role, const std::string& name,
                    const std::string& description) {
    n.role = role;
    const auto& names_by_role = atspi_role_names();
    n.element.role =
        n.role && *n.role < names_by_role.size() ? role_name(names_by_role[*n.role]) : "unknown";
    if (!name.empty()) n.element.title = name;
    if (!description.empty()) n.element.description = description;
  }

  // A new node: described by the cache (with its subtree, as far as the cache holds
  // it completely), else queued on ask for the calls that tell what it is.
  void add_node(std::size_t i, int depth_limit, std::vector<std::size_t>& ask,
                std::vector<std::size_t>& details) {
    const Ref& ref = nodes_[i].ref;
    const CachedItem* item_ptr = cached(ref);
    if (!item_ptr) {
      ask.push_back(i);
      return;
    }
    const CachedItem& item = *item_ptr;
    // A defunct element (gone, or going) ends its branch.
    if (item.role == ATSPI_ROLE_INVALID || has_state(item.states, ATSPI_STATE_DEFUNCT)) {
      nodes_[i].keep = false;
      return;
    }
    Node& n = nodes_[i];
    n.known = true;
    set_identity(n, item.role, item.name, item.description);
    n.interfaces = item.interfaces;
    n.states = item.states;
    if (auto early = ahead_.find(ref.path); early != ahead_.end() &&
                                            early->second.role == item.role &&
                                            early->second.interfaces == item.interfaces) {
      const DetailCalls& c = early->second.calls;
      auto take = [&](std::size_t call) {
        Reply r = call == kNoCall ? Reply{} : ahead_batch_->take(call);
        fatal(r);
        return r;
      };
      Reply extents = take(c.extents), value = take(c.value), text = take(c.text);
      ahead_.erase(early);
      if (failure_) return;
      apply_details(nodes_[i], Reply{}, extents, value, text);
    } else {
      details.push_back(i);
    }
    if (n.depth >= depth_limit) return;
    auto kids = cache_->children_of(ref.path);
    if (!kids) {
      ask.push_back(i);  // for its children only
      return;
    }
    for (auto& path : *kids) n.child_refs.push_back(Ref{ref.bus, std::move(path)});
    add_children(i, depth_limit, ask, details);
  }

  void add_children(std::size_t i, int depth_limit, std::vector<std::size_t>& ask,
                    std::vector<std::size_t>& details) {
    std::vector<Ref> refs = std::move(nodes_[i].child_refs);
    nodes_[i].child_refs.clear();
    const int depth = nodes_[i].depth + 1;
    for (auto& child : refs) {
      nodes_.emplace_back(std::move(child), depth);
      nodes_[i].kids.push_back(nodes_.size() - 1);
      add_node(nodes_.size() - 1, depth_limit, ask, details);
    }
  }

  // The calls of a node's details in a batch.
  static constexpr std::size_t kNoCall = static_cast<std::size_t>(-1);
  struct DetailCalls {
    std::size_t states = kNoCall, extents = kNoCall, value = kNoCall, text = kNoCall;
  };

  // Nodes asked about in one round; each costs at most four calls, and as many again
  // for its details in the next round.
  static constexpr std::size_t kNodesPerRound = kMaxInFlight / 8;

  // One round trip: the identity (names, role, interfaces, children) of every node of
  // ids, and the details of every node of detail_ids.
  void read_round(std::span<const std::size_t> ids, std::span<const std::size_t> detail_ids,
                  int depth_limit) {
    constexpr std::size_t kNone = kNoCall;
    Batch b(conn(), deadline_);
    struct Identity {
      std::size_t names, role, interfaces, children;
    };
    std::vector<Identity> identity;
    for (std::size_t i : ids) {
      const Ref& ref = nodes_[i].ref;
      Identity c{kNone, kNone, kNone, kNone};
      if (!nodes_[i].known) {
        Message all = method(ref, kProperties, "GetAll");
        const char* iface = kAccessible;
        dbus_message_append_args(all.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID);
        c.names = b.add(std::move(all));
        c.role = b.add(method(ref, kAccessible, "GetRole"));
        c.interfaces = b.add(method(ref, kAccessible, "GetInterfaces"));
      }
      if (nodes_[i].depth < depth_limit) {
        c.children = b.add(method(ref, kAccessible, "GetChildren"));
      }
      identity.push_back(c);
    }
    std::vector<DetailCalls> details;
    for (std::size_t i : detail_ids) {
      const Node& n = nodes_[i];
      const bool toggle = n.role && is_toggle(*n.role);
      // States tell a toggle's value, single- from multi-line text, and defunct elements.
      const bool states = !n.states && (toggle || n.interfaces.text || n.role == ATSPI_ROLE_TEXT);
      details.push_back(
          ask_details(b, n.ref, wanted(n.role.value_or(ATSPI_ROLE_INVALID), n.interfaces), states));
    }

    auto take = [&](std::size_t call) {
      Reply r = call == kNone ? Reply{} : b.take(call);
      fatal(r);
      return r;
    };
    for (std::size_t k = 0; k < ids.size() && !failure_; ++k) {
      Node& n = nodes_[ids[k]];
      Reply names = take(identity[k].names), role = take(identity[k].role),
            interfaces = take(identity[k].interfaces), children = take(identity[k].children);
      if (failure_) return;
      // A defunct element (gone, or going) ends its branch.
      const Reply& probe = n.known ? children : role;
      if (probe.error == DBUS_ERROR_UNKNOWN_OBJECT || probe.error == DBUS_ERROR_SERVICE_UNKNOWN) {
        n.keep = false;
        continue;
      }
      if (!n.known) {
        const auto number = read_u32(role);
        if (number == ATSPI_ROLE_INVALID) {
          n.keep = false;
          continue;
        }
        const auto nm = read_names(names).value_or(Names{});
        set_identity(n, number, nm.name, nm.description);
        n.interfaces = interfaces_of(read_strings(interfaces));
      }
      n.child_refs = read_refs(children).value_or(std::vector<Ref>{});
    }
    for (std::size_t k = 0; k < detail_ids.size() && !failure_; ++k) {
      Node& n = nodes_[detail_ids[k]];
      Reply states = take(details[k].states), extents = take(details[k].extents),
            value = take(details[k].value), text = take(details[k].text);
      if (failure_) return;
      apply_details(n, states, extents, value, text);
    }
  }

  // The interfaces an element's details are read through: its extents, and its value
  // from the Value interface, else (unless it is a toggle) the Text interface.
  static Interfaces wanted(std::uint32_t role, Interfaces interfaces) {
    interfaces.text = interfaces.text && !interfaces.value && !is_toggle(role);
    return interfaces;
  }

  // Asks b for the states (when states) and what the interfaces hold of ref's details.
  static DetailCalls ask_details(Batch& b, const Ref& ref, const Interfaces& interfaces,
                                 bool states) {
    DetailCalls d;
    if (states) d.states = b.add(method(ref, kAccessible, "GetState"));
    if (interfaces.component) d.extents = b.add(extents_call(ref));
    if (interfaces.value) {
      d.value = b.add(property_get(ref, "org.a11y.atspi.Value", "CurrentValue"));
    }
    if (interfaces.text) {
      Message m = method(ref, "org.a11y.atspi.Text", "GetText");
      const dbus_int32_t start = 0, end = -1;
      dbus_message_append_args(m.get(), DBUS_TYPE_INT32, &start, DBUS_TYPE_INT32, &end,
                               DBUS_TYPE_INVALID);
      d.text = b.add(std::move(m));
    }
    return d;
  }

  // Fills n's bounds and value from the answers (those not asked are empty replies),
  // through the interfaces n has; a defunct state drops n.
  static void apply_details(Node& n, const Reply& states, const Reply& extents, const Reply& value,
                            const Reply& text) {
    const std::uint64_t mask = n.states ? *n.states : read_states(states).value_or(0);
    if (has_state(mask, ATSPI_STATE_DEFUNCT)) {
      n.keep = false;
      return;
    }
    if (n.role == ATSPI_ROLE_TEXT) {
      n.element.role = role_name("text", has_state(mask, ATSPI_STATE_MULTI_LINE));
    }
    if (n.interfaces.component) n.element.bounds = read_extents(extents);
    // The Value interface's number, else a toggle's state, else the Text content.
    if (n.interfaces.value) {
      if (auto d = read_double_variant(value)) n.element.value = number_text(*d);
    } else if (n.role && is_toggle(*n.role)) {
      n.element.value = has_state(mask, ATSPI_STATE_CHECKED) ? "true" : "false";
    } else if (n.interfaces.text) {
      n.element.value = read_string(text);
    }
  }

  UiElement assemble(std::size_t i) {
    UiElement e = std::move(nodes_[i].element);
    for (std::size_t k : nodes_[i].kids) {
      if (nodes_[k].keep) e.children.push_back(assemble(k));
    }
    return e;
  }

  Reply call_on(DBusConnection* c, Message m) {
    Batch b(c, deadline_);
    return b.take(b.add(std::move(m)));
  }

  std::shared_ptr<BusConnection> bus_;
  std::shared_ptr<BusConnection> direct_;
  pid_t pid_;
  Clock::time_point deadline_;
  std::optional<AppError> failure_;
  bool bus_lost_ = false;
  bool app_gone_ = false;
  bool app_from_cache_ = false;
  AppCache& apps_;
  std::vector<Node> nodes_;
  std::shared_ptr<const ItemCache> cache_ = std::make_shared<const ItemCache>();
  std::string cache_bus_;
  // Details asked for ahead, by path (see ask_ahead), and the batch they are in.
  struct AskedAhead {
    std::uint32_t role;
    Interfaces interfaces;
    DetailCalls calls;
  };
  std::unordered_map<std::string, AskedAhead> ahead_;
  Batch* ahead_batch_ = nullptr;
};

// Appends a Collection match rule that matches elements having any of roles.
void append_role_rule(DBusMessage* m, const std::vector<std::uint32_t>& roles) {
  DBusMessageIter it, rule, arr, dict;
  dbus_message_iter_init_append(m, &it);
  dbus_message_iter_open_container(&it, DBUS_TYPE_STRUCT, nullptr, &rule);
  // States: none of the empty set.
  dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "i", &arr);
  for (dbus_int32_t zero = 0, k = 0; k < 2; ++k) {
    dbus_message_iter_append_basic(&arr, DBUS_TYPE_INT32, &zero);
  }
  dbus_message_iter_close_container(&rule, &arr);
  dbus_int32_t none = ATSPI_Collection_MATCH_NONE;
  dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &none);
  // Attributes: none of the empty set.
  dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "{ss}", &dict);
  dbus_message_iter_close_container(&rule, &dict);
  dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &none);
  // Roles: a bit set of 128 bits.
  dbus_int32_t bits[4] = {};
  for (std::uint32_t r : roles) {
    if (r < 128) bits[r / 32] |= static_cast<dbus_int32_t>(1u << (r % 32));
  }
  dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "i", &arr);
  for (auto& b : bits) dbus_message_iter_append_basic(&arr, DBUS_TYPE_INT32, &b);
  dbus_message_iter_close_container(&rule, &arr);
  dbus_int32_t any = ATSPI_Collection_MATCH_ANY;
  dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &any);
  // Interfaces: none of the empty set.
  dbus_message_iter_open_container(&rule, DBUS_TYPE_ARRAY, "s", &arr);
  dbus_message_iter_close_container(&rule, &arr);
  dbus_message_iter_append_basic(&rule, DBUS_TYPE_INT32, &none);
  dbus_bool_t invert = FALSE;
  dbus_message_iter_append_basic(&rule, DBUS_TYPE_BOOLEAN, &invert);
  dbus_message_iter_close_container(&it, &rule);
  const dbus_uint32_t sort = ATSPI_Collection_SORT_ORDER_CANONICAL;
  const dbus_int32_t count = 0;
  const dbus_bool_t traverse = TRUE;
  dbus_message_append_args(m, DBUS_TYPE_UINT32, &sort, DBUS_TYPE_INT32, &count, DBUS_TYPE_BOOLEAN,
                           &traverse, DBUS_TYPE_INVALID);
}

bool matches(const UiElement& e, const std::optional<std::string>& role,
             const std::optional<std::string>& lowered_title) {
  if (role && e.role != *role) return false;
  if (!lowered_title) return true;
  return e.title && lower(*e.title).find(*lowered_title) != std::string::npos;
}

class AtspiBackend final : public UiBackend {
 public:
  AtspiBackend(std::optional<std::string> atspi_bus, std::optional<std::string> session_bus)
      : atspi_bus_(std::move(atspi_bus)), session_bus_(std::move(session_bus)) {}

  error::Result<void> check_available() override {
    if (connection()) return {};
    return AppError::accessibility(std::string(kNotAvailable));
  }

  error::Result<UiElement> window_tree(const WindowTarget& target) override {
    return run(target.pid, [&](Request& req) -> error::Result<UiElement> {
      auto app = req.application();
      if (!app) return app.error();
      Batch b(req.conn(), req.deadline());
      const std::size_t children = b.add(method(*app, kAccessible, "GetChildren"));
      const std::size_t cache = Request::ask_cache(b, *app);
      // The places of the windows the application had last time, when it had several,
      // to choose among them without a round of its own (the cache has their titles).
      std::map<std::string, std::size_t> window_extents;
      if (const auto last = req.last_children(*app); last.size() > 1) {
        for (const auto& path : last) {
          window_extents.emplace(path, b.add(extents_call(Ref{app->bus, path})));
        }
      }
      req.ask_ahead(b, *app);
      Reply listed = b.take(children);
      if (req.fatal(listed) || !req.take_cache(b, cache, *app)) return *req.failure();
      auto windows = read_refs(listed);
      if (!windows || windows->empty()) {
        diagnostic(fmt::format("inspect_window: no AXWindows for pid {}", target.pid));
        return AppError::window_not_found(fmt::format("No AXWindows for PID {}", target.pid));
      }
      const std::size_t chosen = pick_window(req, *windows, target, b, window_extents);
      if (req.failure()) return *req.failure();
      auto trees = req.read_trees({(*windows)[chosen]}, kMaxDepth);
      if (req.failure()) return *req.failure();
      if (trees.empty() || !trees.front()) {
        diagnostic("inspect_window: failed to convert window element");
        return AppError::accessibility("Failed to read UI tree from window");
      }
      return std::move(*trees.front());
    });
  }

  error::Result<std::vector<UiElement>> find(pid_t pid, const std::optional<std::string>& role,
                                             const std::optional<std::string>& title) override {
    return run(pid, [&](Request& req) -> error::Result<std::vector<UiElement>> {
      auto app = req.application();
      if (!app) return app.error();
      std::optional<std::string> lowered;
      if (title) lowered = lower(*title);
      // Ask the application for the elements of the wanted roles, then read only
      // their subtrees. A role that no AT-SPI role maps to cannot match.
      const bool by_role = role && *role != "unknown";
      std::vector<std::uint32_t> numbers;
      if (by_role) {
        const auto& names = atspi_role_names();
        for (const auto& r : atspi_roles_for(*role, names)) {
          numbers.push_back(
              static_cast<std::uint32_t>(std::find(names.begin(), names.end(), r) - names.begin()));
        }
        if (numbers.empty()) return std::vector<UiElement>{};
      }
      // The cache, asked for in the same round, tells what the matches are.
      Batch b(req.conn(), req.deadline());
      std::optional<std::size_t> matches_call, cache_call;
      if (by_role) {
        Message m = method(*app, "org.a11y.atspi.Collection", "GetMatches");
        append_role_rule(m.get(), numbers);
        matches_call = b.add(std::move(m));
      }
      if (!by_role || req.small_cache(*app)) cache_call = Request::ask_cache(b, *app);
      if (by_role && cache_call) req.ask_ahead(b, *app, req.last_with_roles(*app, numbers));
      Reply r = matches_call ? b.take(*matches_call) : Reply{};
      if (req.fatal(r) || (cache_call && !req.take_cache(b, *cache_call, *app))) {
        return *req.failure();
      }
      if (by_role) {
        if (auto found = read_refs(r)) {
          std::vector<UiElement> out;
          for (auto& tree : req.read_trees(*found, kMaxDepth)) {
            if (tree && matches(*tree, role, lowered)) out.push_back(std::move(*tree));
          }
          if (req.failure()) return *req.failure();
          return out;
        }
      }
      // No role, the role "unknown", or an application without the Collection
      // interface: read the whole tree and search it.
      if (!cache_call) {
        Batch again(req.conn(), req.deadline());
        if (!req.take_cache(again, Request::ask_cache(again, *app), *app)) return *req.failure();
      }
      auto trees = req.read_trees({*app}, kMaxDepth);
      if (req.failure()) return *req.failure();
      if (trees.empty() || !trees.front()) {
        diagnostic("ax_find_in_tree: failed to convert root element");
        return std::vector<UiElement>{};
      }
      return find_ui_matches(*trees.front(), role, title);
    });
  }

  error::Result<std::optional<std::string>> value(const ElementId& id) override {
    return run(id.pid, [&](Request& req) -> error::Result<std::optional<std::string>> {
      auto app = req.application();
      if (!app) return app.error();
      Ref current = *app;
      for (const auto& segment : id.segments) {
        if (segment.empty()) continue;
        const auto index = parse_index(segment);
        if (!index) return AppError::accessibility("Invalid element index");
        auto kids = req.children(current);
        if (req.failure()) return *req.failure();
        if (!kids || *index >= kids->size()) return std::optional<std::string>{};
        current = (*kids)[*index];
      }
      auto v = req.value_of(current);
      if (req.failure()) return *req.failure();
      return v;
    });
  }

 private:
  // Runs body as one request for the application of pid. When the application's cached
  // bus name turned out to be gone, it runs once more with a fresh lookup.
  template <class F>
  std::invoke_result_t<F, Request&> run(pid_t pid, F body) {
    auto bus = connection();
    if (!bus) return AppError::accessibility(std::string(kNotAvailable));
    for (int attempt = 0;; ++attempt) {
      Request req(bus, pid, apps_);
      auto result = body(req);
      if (req.app_gone()) apps_.forget(pid);
      const bool retry = req.app_gone() && req.app_from_cache() && attempt == 0 && !req.bus_lost();
      finish(req, bus);
      if (!retry) return result;
    }
  }

  // The window among windows that is target: same geometry and title, else same
  // geometry, else same title, else the first.
  // early: the windows' extents already asked for in first (by path); when every
  // window has them and the cache names it, no round of its own is needed.
  static std::size_t pick_window(Request& req, const std::vector<Ref>& windows,
                                 const WindowTarget& target, Batch& first,
                                 const std::map<std::string, std::size_t>& early) {
    if (windows.size() == 1) return 0;
    const bool known = std::all_of(windows.begin(), windows.end(), [&](const Ref& w) {
      return early.count(w.path) && req.cached(w);
    });
    Batch asked(req.conn(), req.deadline());
    Batch& b = known ? first : asked;
    std::vector<std::pair<std::size_t, std::size_t>> calls;  // names (unless known), extents
    for (const auto& w : windows) {
      if (known) {
        calls.emplace_back(0, early.at(w.path));
        continue;
      }
      Message all = method(w, kProperties, "GetAll");
      const char* iface = kAccessible;
      dbus_message_append_args(all.get(), DBUS_TYPE_STRING, &iface, DBUS_TYPE_INVALID);
      const std::size_t names = b.add(std::move(all));
      calls.emplace_back(names, b.add(extents_call(w)));
    }
    std::size_t best = 0;
    int best_score = 0;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      std::optional<std::string> name;
      if (known) {
        name = req.cached(windows[i])->name;
      } else {
        Reply names = b.take(calls[i].first);
        if (req.fatal(names)) return 0;
        if (auto nm = read_names(names)) name = nm->name;
      }
      Reply extents = b.take(calls[i].second);
      if (req.fatal(extents)) return 0;
      const auto box = read_extents(extents);
      const bool same_box = box && target.bounds && *box == *target.bounds;
      const bool same_title = name && !target.title.empty() && *name == target.title;
      const int score = (same_box ? 2 : 0) + (same_title ? 1 : 0);
      if (score > best_score) {
        best_score = score;
        best = i;
      }
    }
    return best;
  }

  // The connection to the accessibility bus, made when there is none or the last one
  // broke; null when the bus cannot be reached.
  std::shared_ptr<BusConnection> connection() {
    std::lock_guard lock(mutex_);
    if (bus_ && bus_->connected()) return bus_;
    bus_.reset();
    std::string why;
    auto address = bus_address(why);
    if (address) {
      if (auto conn = BusConnection::open(*address, why)) bus_ = std::move(conn);
    }
    if (!bus_) logger()->debug("accessibility bus unreachable: {}", why);
    return bus_;
  }

  void finish(const Request& req, const std::shared_ptr<BusConnection>& bus) {
    // Nothing here handles incoming messages other than replies (the bus's NameAcquired,
    // say): drop them so they do not pile up.
    while (dbus_connection_dispatch(bus->get()) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    if (req.conn() != bus->get()) {
      while (dbus_connection_dispatch(req.conn()) == DBUS_DISPATCH_DATA_REMAINS) {
      }
    }
    if (!req.bus_lost()) return;
    std::lock_guard lock(mutex_);
    if (bus_ == bus) bus_.reset();
  }

  // The accessibility bus named at construction, else what the session bus's
  // org.a11y.Bus answers (without starting it).
  std::optional<std::string> bus_address(std::string& why) const {
    if (atspi_bus_) return atspi_bus_;
    if (!session_bus_) {
      why = "DBUS_SESSION_BUS_ADDRESS is not set";
      return std::nullopt;
    }
    auto conn = BusConnection::open(*session_bus_, why);
    if (!conn) return std::nullopt;
    Message m(dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                           "GetAddress"));
    dbus_message_set_auto_start(m.get(), FALSE);
    DBusError err;
    dbus_error_init(&err);
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(conn->get(), m.get(), kConnectTimeoutMs, &err);
    const char* address = nullptr;
    if (!reply ||
        !dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) ||
        !*address) {
      why = fmt::format("org.a11y.Bus did not give an address: {}", err.message ? err.message : "");
      dbus_error_free(&err);
      if (reply) dbus_message_unref(reply);
      return std::nullopt;
    }
    std::string out(address);
    dbus_message_unref(reply);
    return out;
  }

  const std::optional<std::string> atspi_bus_;
  const std::optional<std::string> session_bus_;
  std::mutex mutex_;
  std::shared_ptr<BusConnection> bus_;
  AppCache apps_;
};

}  // namespace

std::shared_ptr<UiBackend> make_atspi_backend(std::optional<std::string> atspi_bus,
                                              std::optional<std::string> session_bus) {
  dbus_threads_init_default();
  return std::make_shared<AtspiBackend>(std::move(atspi_bus), std::move(session_bus));
}

}  // namespace corvel_core::accessibility
