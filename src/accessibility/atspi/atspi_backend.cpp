// The AT-SPI2 backend of the UI reader. It speaks the AT-SPI2 D-Bus interfaces on a
// private connection to the accessibility bus, rather than through libatspi's object
// layer: libatspi aborts the process when the bus is missing, waits for one reply at a
// time and is not thread-safe. Here every call carries a timeout, the requests of a
// tree level are all in flight at once (an application answers them back to back), and
// requests from several threads share the connection. libatspi supplies the role names.
//
// The connection and its calls are in dbus.hpp, the decoding of their answers in
// replies.hpp, and the reading of an application's tree in tree_reader.hpp; this file
// finds the bus and answers the UI reader's questions with them; actions.hpp acts on
// elements and event_watch.hpp tells of changes.

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "accessibility/atspi/actions.hpp"
#include "accessibility/atspi/atspi_backend.hpp"
#include "accessibility/atspi/dbus.hpp"
#include "accessibility/atspi/event_watch.hpp"
#include "accessibility/atspi/replies.hpp"
#include "accessibility/atspi/tree_reader.hpp"
#include "accessibility/ui_inspector.hpp"

namespace corvel_core::accessibility {
namespace {

using atspi::AppCache;
using atspi::append_role_rule;
using atspi::AppGate;
using atspi::AppTurn;
using atspi::atspi_role_names;
using atspi::Batch;
using atspi::BusConnection;
using atspi::Clock;
using atspi::extents_call;
using atspi::kAccessible;
using atspi::kConnectTimeoutMs;
using atspi::kProperties;
using atspi::logger;
using atspi::Message;
using atspi::method;
using atspi::read_extents;
using atspi::read_names;
using atspi::read_refs;
using atspi::Ref;
using atspi::Reply;
using atspi::Request;
using error::AppError;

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
      Batch b(req.conn(), req.wait());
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

  error::Result<std::vector<UiElement>> find(pid_t pid, const UiQuery& query) override {
    const auto& role = query.role;
    return run(pid, [&](Request& req) -> error::Result<std::vector<UiElement>> {
      auto app = req.application();
      if (!app) return app.error();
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
      Batch b(req.conn(), req.wait());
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
          std::vector<std::string> ids;
          if (query.ids) {
            for (auto& id : req.element_ids(*app, *found)) ids.push_back(id.value_or(""));
            if (req.failure()) return *req.failure();
          }
          std::vector<UiElement> out;
          for (auto& tree : req.read_trees(*found, kMaxDepth, query.ids ? &ids : nullptr)) {
            if (tree && matches(*tree, query)) out.push_back(std::move(*tree));
          }
          if (req.failure()) return *req.failure();
          return out;
        }
      }
      // No role, the role "unknown", or an application without the Collection
      // interface: read the whole tree and search it.
      if (!cache_call) {
        Batch again(req.conn(), req.wait());
        if (!req.take_cache(again, Request::ask_cache(again, *app), *app)) return *req.failure();
      }
      const std::vector<std::string> app_id = {fmt::format("{}:", pid)};
      auto trees = req.read_trees({*app}, kMaxDepth, query.ids ? &app_id : nullptr);
      if (req.failure()) return *req.failure();
      if (trees.empty() || !trees.front()) {
        diagnostic("ax_find_in_tree: failed to convert root element");
        return std::vector<UiElement>{};
      }
      return find_ui_matches(*trees.front(), query);
    });
  }

  error::Result<std::optional<std::string>> value(const ElementId& id) override {
    return run(id.pid, [&](Request& req) -> error::Result<std::optional<std::string>> {
      auto ref = req.resolve(id);
      if (!ref) return ref.error();
      if (!*ref) return std::optional<std::string>{};
      auto v = req.value_of(**ref);
      if (req.failure()) return *req.failure();
      return v;
    });
  }

  error::Result<std::optional<ElementDetails>> element(const ElementId& id,
                                                       std::string_view text) override {
    return run(id.pid, [&](Request& req) -> error::Result<std::optional<ElementDetails>> {
      auto ref = req.resolve(id);
      if (!ref) return ref.error();
      if (!*ref) return std::optional<ElementDetails>{};
      auto described = req.describe(**ref);
      if (req.failure()) return *req.failure();
      if (!described) return std::optional<ElementDetails>{};
      ElementDetails out;
      out.element = std::move(described->element);
      out.element.id = std::string(text);
      out.states = atspi::state_names(described->states);
      if (described->interfaces.action) {
        auto names = atspi::action_names(req, **ref);
        if (req.failure()) return *req.failure();
        out.actions = std::move(names);
      }
      return std::optional<ElementDetails>(std::move(out));
    });
  }

  error::Result<void> act(const ElementId& id, std::string_view text,
                          const UiAction& action) override {
    return run(id.pid, [&](Request& req) -> error::Result<void> {
      auto ref = req.resolve(id);
      if (!ref) return ref.error();
      if (!*ref) return element_not_found(text);
      return atspi::perform(req, **ref, text, action);
    });
  }

  error::Result<std::shared_ptr<void>> watch(pid_t pid, std::function<void()> on_change) override {
    auto bus_name = run(pid, [&](Request& req) -> error::Result<std::string> {
      auto app = req.application();
      if (!app) return app.error();
      return app->bus;
    });
    if (!bus_name) return bus_name.error();
    auto events = event_watch();
    if (!events) return AppError::accessibility(std::string(kNotAvailable));
    return events->subscribe(*bus_name, std::move(on_change));
  }

 private:
  // Runs body as one request for the application of pid, in the application's turn.
  // The deadline counts from the arrival here, the wait for the turn included. When the
  // application's cached bus name turned out to be gone, it runs once more with a fresh
  // lookup.
  template <class F>
  std::invoke_result_t<F, Request&> run(pid_t pid, F body) {
    const auto arrival = Clock::now();
    const auto deadline = arrival + kRequestDeadline;
    auto bus = connection();
    if (!bus) return AppError::accessibility(std::string(kNotAvailable));
    const auto gate = apps_.gate(pid);
    // No turn: the application timed out meanwhile, or the deadline came first.
    if (gate->enter(arrival, deadline) != AppGate::Entry::entered) {
      return atspi::timeout_error(pid, Clock::now() >= deadline);
    }
    const AppTurn turn(*gate);
    for (int attempt = 0;; ++attempt) {
      Request req(bus, pid, apps_, deadline, *gate);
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
    Batch asked(req.conn(), req.wait());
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

  // The event listener of the accessibility bus, started when there is none or the last
  // one lost its connection; null when the bus cannot be reached. Once started it
  // stays: the applications' bridges learn of a new listener only after a while.
  std::shared_ptr<atspi::EventWatch> event_watch() {
    std::lock_guard lock(events_mutex_);
    if (events_ && events_->alive()) return events_;
    events_.reset();
    std::string why;
    if (auto address = bus_address(why)) events_ = atspi::EventWatch::start(*address, why);
    if (!events_) logger()->debug("no accessibility events: {}", why);
    return events_;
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
  std::mutex events_mutex_;
  std::shared_ptr<atspi::EventWatch> events_;
};

}  // namespace

std::shared_ptr<UiBackend> make_atspi_backend(std::optional<std::string> atspi_bus,
                                              std::optional<std::string> session_bus) {
  dbus_threads_init_default();
  return std::make_shared<AtspiBackend>(std::move(atspi_bus), std::move(session_bus));
}

}  // namespace corvel_core::accessibility
