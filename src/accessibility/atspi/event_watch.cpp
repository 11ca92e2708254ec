#include "accessibility/atspi/event_watch.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

namespace corvel_core::accessibility::atspi {

namespace {

constexpr const char* kEventObject = "org.a11y.atspi.Event.Object";

// The events that can change what a search finds, as the registry names them (the
// bridges send only events someone registered for) and as the bus routes them.
constexpr std::array<std::string_view, 5> kEvents = {
    "object:children-changed",
    "object:property-change:accessible-name",
    "object:property-change:accessible-value",
    "object:state-changed",
    "object:text-changed",
};
constexpr std::array<std::string_view, 5> kRules = {
    "type='signal',interface='org.a11y.atspi.Event.Object',member='ChildrenChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange',"
    "arg0='accessible-name'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange',"
    "arg0='accessible-value'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'",
    "type='signal',interface='org.a11y.atspi.Event.Object',member='TextChanged'",
};

// How long the thread reads before it looks whether it should stop.
constexpr int kReadSliceMs = 100;

// Sends m and waits for its answer within the connect timeout; the error text, or empty.
std::string call(DBusConnection* c, Message m) {
  DBusError err;
  dbus_error_init(&err);
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(c, m.get(), kConnectTimeoutMs, &err);
  std::string why;
  if (!reply) why = err.message ? err.message : "no answer";
  dbus_error_free(&err);
  if (reply) dbus_message_unref(reply);
  return why;
}

}  // namespace

std::unique_ptr<EventWatch> EventWatch::start(const std::string& address, std::string& why) {
  auto conn = BusConnection::open(address, why);
  if (!conn) return nullptr;
  // The bus routes the events here once the rules are in; the answers say they are.
  for (auto rule : kRules) {
    Message m(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                           "AddMatch"));
    const std::string text(rule);
    const char* arg = text.c_str();
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    if (auto failed = call(conn->get(), std::move(m)); !failed.empty()) {
      why = fmt::format("the bus refused a match rule: {}", failed);
      return nullptr;
    }
  }
  for (auto event : kEvents) {
    Message m(dbus_message_new_method_call(kRegistry, "/org/a11y/atspi/registry",
                                           "org.a11y.atspi.Registry", "RegisterEvent"));
    const std::string text(event);
    const char* arg = text.c_str();
    dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    if (auto failed = call(conn->get(), std::move(m)); !failed.empty()) {
      why = fmt::format("the registry refused {}: {}", event, failed);
      return nullptr;
    }
  }
  return std::unique_ptr<EventWatch>(new EventWatch(std::move(conn)));
}

EventWatch::EventWatch(std::unique_ptr<BusConnection> conn) : conn_(std::move(conn)) {
  dbus_connection_add_filter(conn_->get(), &EventWatch::on_message, this, nullptr);
  thread_ = std::thread([this] { run(); });
}

EventWatch::~EventWatch() {
  stop_.store(true);
  thread_.join();
  dbus_connection_remove_filter(conn_->get(), &EventWatch::on_message, this);
}

void EventWatch::run() {
  while (!stop_.load()) {
    if (!dbus_connection_read_write_dispatch(conn_->get(), kReadSliceMs)) {
      logger()->debug("accessibility event connection lost");
      alive_.store(false);
      // Let every waiter look again: what it waits for may have ended with the bus.
      feed_->notify_all();
      return;
    }
  }
}

DBusHandlerResult EventWatch::on_message(DBusConnection*, DBusMessage* m, void* self) {
  if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const char* iface = dbus_message_get_interface(m);
  const char* sender = dbus_message_get_sender(m);
  if (!iface || !sender || std::string_view(iface) != kEventObject) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  static_cast<EventWatch*>(self)->feed_->notify(sender);
  return DBUS_HANDLER_RESULT_HANDLED;
}

}  // namespace corvel_core::accessibility::atspi
