#pragma once
// Reading an application's accessibility tree over the bus, one request at a time.
//
// An application's bridge keeps a cache of the accessibles it has handed out and
// answers it whole (Cache.GetItems: each object's parent, place, child count, names,
// role, interfaces and states, read when asked). A tree is read from that answer where
// it is verifiably complete, and walked call by call below any element where it is not
// (a list that manages its own rows, an element whose place is unknown). The calls of a
// tree level go out together, and the first call that times out or finds the bus gone
// ends the request with its error.

#include <dbus/dbus.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accessibility/atspi/dbus.hpp"
#include "accessibility/atspi/item_cache.hpp"
#include "accessibility/ui_inspector.hpp"

namespace corvel_core::accessibility::atspi {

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
  /// The application of pid, when it was found before.
  std::optional<App> get(pid_t pid);
  /// Remembers the application of pid.
  void put(pid_t pid, App app);
  /// Forgets the application of pid (its bus name turned out to be gone).
  void forget(pid_t pid);

  /// What the application on bus last listed in its cache; null when never asked.
  std::shared_ptr<const ItemCache> last_cache(const std::string& bus);
  /// Remembers what the application on bus listed in its cache.
  void note_cache(const std::string& bus, std::shared_ptr<const ItemCache> cache);

  /// The gate of the application of pid: the same one for as long as anyone holds it.
  std::shared_ptr<AppGate> gate(pid_t pid);

 private:
  std::mutex mutex_;
  std::map<pid_t, App> apps_;
  std::map<pid_t, std::shared_ptr<AppGate>> gates_;
  std::map<std::string, std::shared_ptr<const ItemCache>> caches_;
};

/// What one request does on the bus: its deadline, the process it reads, and the first
/// failure that ends it (a timeout or a lost bus).
class Request {
 public:
  /// A request about the application of pid, on bus, until deadline; gate is the
  /// application's, whose turn the request has.
  Request(std::shared_ptr<BusConnection> bus, pid_t pid, AppCache& apps, Clock::time_point deadline,
          AppGate& gate)
      : bus_(std::move(bus)), pid_(pid), deadline_(deadline), gate_(gate), apps_(apps) {}

  /// The connection calls to the application go on: straight to it when it offered
  /// one, else the bus.
  DBusConnection* conn() const { return direct_ ? direct_->get() : bus_->get(); }
  /// How calls to the application are waited for: until the request has to be over.
  Wait wait() const { return Wait{deadline_, &gate_}; }
  /// The error that ended the request, if one did.
  const std::optional<error::AppError>& failure() const { return failure_; }
  /// True when a call found the connection to the bus gone.
  bool bus_lost() const { return bus_lost_; }
  /// True when a call found the application's bus name gone.
  bool app_gone() const { return app_gone_; }
  /// True when application() answered from the cache.
  bool app_from_cache() const { return app_from_cache_; }

  /// Records r's failure when it ends the request; true when it does.
  bool fatal(const Reply& r);

  /// One call to the application, waited for.
  Reply call(Message m) { return call_on(conn(), std::move(m), wait()); }

  /// The root of the application of pid_; the Accessibility error when it has none.
  error::Result<Ref> application();

  /// A connection straight to the application of root, when it offers one: each call
  /// then costs one hop instead of two through the bus. None otherwise.
  std::shared_ptr<BusConnection> open_direct(const Ref& root);

  /// The children of ref; none when they cannot be read (the request may have failed).
  std::optional<std::vector<Ref>> children(const Ref& ref);

  /// Asks b for the application's cache (see ItemCache), to be taken with take_cache.
  static std::size_t ask_cache(Batch& b, const Ref& app);
  /// Takes the answer to ask_cache; read_trees uses it from then on. An application
  /// without a cache leaves it empty. False when the request failed.
  bool take_cache(Batch& b, std::size_t call, const Ref& app);
  /// True unless the application's cache was large when last asked for.
  bool small_cache(const Ref& app);

  /// The children of the application's root in the cache it listed last time.
  std::vector<std::string> last_children(const Ref& app);
  /// ref as this request's cache describes it; null when it does not.
  const CachedItem* cached(const Ref& ref) const {
    return ref.bus == cache_bus_ ? cache_->find(ref.path) : nullptr;
  }

  /// The elements with one of roles in the cache the application listed last time.
  std::vector<std::string> last_with_roles(const Ref& app, const std::vector<std::uint32_t>& roles);

  /// Asks b, before the request knows which elements it will show, for the details of
  /// the elements that are, in the cache the application listed last time, roots or
  /// below them (and when roots is none, every element). Where this request's cache
  /// describes an element the same way, read_trees takes its details from these
  /// answers instead of a round of its own; they are read in this request like any
  /// other. b must outlive the next read_trees. Nothing when the elements are many.
  void ask_ahead(Batch& b, const Ref& app,
                 const std::optional<std::vector<std::string>>& roots = std::nullopt);

  /// The trees under roots (each to depth_limit), in order; none for a root that is
  /// defunct. Empty when the request failed. With ids (one per root), every element
  /// gets its element id: its root's, followed by its places below the root.
  std::vector<std::optional<UiElement>> read_trees(const std::vector<Ref>& roots, int depth_limit,
                                                   const std::vector<std::string>* ids = nullptr);

  /// The element ids of refs, elements of the application app (whose id is the pid
  /// followed by ':'), from their places in the cache and, where it does not tell,
  /// from the elements themselves; none for an element whose place cannot be learned.
  std::vector<std::optional<std::string>> element_ids(const Ref& app, const std::vector<Ref>& refs);

  /// The element an element id addresses; none when it leads past the end of a list.
  /// The Accessibility error "Invalid element index" for a segment that is no index.
  error::Result<std::optional<Ref>> resolve(const ElementId& id);

  /// One element without children, by the same rules as the tree, with its state set
  /// and interfaces.
  struct Described {
    UiElement element;
    std::uint64_t states = 0;
    Interfaces interfaces;
  };
  /// ref described; none when it is defunct or the request failed.
  std::optional<Described> describe(const Ref& ref);

  /// The value text of one element, by the same rules as the tree.
  std::optional<std::string> value_of(const Ref& ref);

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

  // The calls of a node's details in a batch.
  static constexpr std::size_t kNoCall = static_cast<std::size_t>(-1);
  struct DetailCalls {
    std::size_t states = kNoCall, extents = kNoCall, value = kNoCall, text = kNoCall;
  };

  void set_identity(Node& n, std::optional<std::uint32_t> role, const std::string& name,
                    const std::string& description);
  void add_node(std::size_t i, int depth_limit, std::vector<std::size_t>& ask,
                std::vector<std::size_t>& details);
  void add_children(std::size_t i, int depth_limit, std::vector<std::size_t>& ask,
                    std::vector<std::size_t>& details);
  void read_round(std::span<const std::size_t> ids, std::span<const std::size_t> detail_ids,
                  int depth_limit);
  static Interfaces wanted(std::uint32_t role, Interfaces interfaces);
  static DetailCalls ask_details(Batch& b, const Ref& ref, const Interfaces& interfaces,
                                 bool states);
  static void apply_details(Node& n, const Reply& states, const Reply& extents, const Reply& value,
                            const Reply& text);
  UiElement assemble(std::size_t i, const std::string* id);
  Reply call_on(DBusConnection* c, Message m, const Wait& wait);

  std::shared_ptr<BusConnection> bus_;
  std::shared_ptr<BusConnection> direct_;
  pid_t pid_;
  Clock::time_point deadline_;
  AppGate& gate_;
  std::optional<error::AppError> failure_;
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

/// The Accessibility error of a request about pid whose application did not answer a
/// call in time; late: when the request's deadline had passed.
error::AppError timeout_error(pid_t pid, bool late);

/// Appends a Collection match rule that matches elements having any of roles.
void append_role_rule(DBusMessage* m, const std::vector<std::uint32_t>& roles);

}  // namespace corvel_core::accessibility::atspi
