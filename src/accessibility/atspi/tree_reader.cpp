#include "accessibility/atspi/tree_reader.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "accessibility/atspi/replies.hpp"

namespace corvel_core::accessibility::atspi {
namespace {

using error::AppError;

constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// Calls of one batch in flight at once; well under the bus's per-connection limit.
constexpr std::size_t kMaxInFlight = 4000;
// An application's cache costs it about as much per object to list as a call; a search
// by role asks for it only while it is small, since the search needs only its matches.
constexpr std::size_t kSmallCache = 500;
// Details asked for ahead (Request::ask_ahead) for at most this many elements.
constexpr std::size_t kAheadNodes = 64;
// Nodes asked about in one round; each costs at most four calls, and as many again
// for its details in the next round.
constexpr std::size_t kNodesPerRound = kMaxInFlight / 8;

}  // namespace

std::optional<App> AppCache::get(pid_t pid) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(pid);
  if (it == apps_.end()) return std::nullopt;
  return it->second;
}
void AppCache::put(pid_t pid, App app) {
  std::lock_guard lock(mutex_);
  // Bounded: processes come and go over a daemon's life.
  if (apps_.size() >= 256) apps_.clear();
  apps_.insert_or_assign(pid, std::move(app));
}
void AppCache::forget(pid_t pid) {
  std::lock_guard lock(mutex_);
  apps_.erase(pid);
}

std::shared_ptr<const ItemCache> AppCache::last_cache(const std::string& bus) {
  std::lock_guard lock(mutex_);
  auto it = caches_.find(bus);
  return it == caches_.end() ? nullptr : it->second;
}
void AppCache::note_cache(const std::string& bus, std::shared_ptr<const ItemCache> cache) {
  std::lock_guard lock(mutex_);
  if (caches_.size() >= 256) caches_.clear();
  caches_.insert_or_assign(bus, std::move(cache));
}

std::shared_ptr<AppGate> AppCache::gate(pid_t pid) {
  std::lock_guard lock(mutex_);
  // Bounded: forget the gates of processes no request is about.
  if (gates_.size() >= 256) {
    std::erase_if(gates_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  auto& g = gates_[pid];
  if (!g) g = std::make_shared<AppGate>();
  return g;
}

error::AppError timeout_error(pid_t pid, bool late) {
  return AppError::accessibility(
      late ? fmt::format("Process {} did not finish answering accessibility requests within {} ms",
                         pid, kRequestDeadline.count())
           : fmt::format("Process {} did not answer an accessibility request within {} ms", pid,
                         kCallTimeout.count()));
}

bool Request::fatal(const Reply& r) {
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
    failure_ = timeout_error(pid_, Clock::now() >= deadline_);
    return true;
  }
  if (r.disconnected()) {
    bus_lost_ = true;
    failure_ = AppError::accessibility(std::string(kNotAvailable));
    return true;
  }
  return false;
}

error::Result<Ref> Request::application() {
  if (auto cached = apps_.get(pid_)) {
    app_from_cache_ = true;
    direct_ = cached->direct;
    return cached->root;
  }
  // The registry and the bus answer these, not the application.
  const Wait others{deadline_};
  Reply apps =
      call_on(bus_->get(), method(Ref{kRegistry, kRootPath}, kAccessible, "GetChildren"), others);
  if (fatal(apps)) return *failure_;
  auto roots = read_refs(apps).value_or(std::vector<Ref>{});
  Batch b(bus_->get(), others);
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

std::shared_ptr<BusConnection> Request::open_direct(const Ref& root) {
  Reply r = call_on(bus_->get(),
                    method(root, "org.a11y.atspi.Application", "GetApplicationBusAddress"), wait());
  if (fatal(r)) return nullptr;
  const auto address = read_string(r);
  if (!address || address->empty()) return nullptr;
  std::string why;
  auto direct = BusConnection::open_direct(*address, pid_, why);
  if (!direct) logger()->debug("no direct connection to process {}: {}", pid_, why);
  return direct;
}

std::optional<std::vector<Ref>> Request::children(const Ref& ref) {
  Reply r = call(method(ref, kAccessible, "GetChildren"));
  if (fatal(r)) return std::nullopt;
  return read_refs(r);
}

std::size_t Request::ask_cache(Batch& b, const Ref& app) {
  return b.add(method(Ref{app.bus, "/org/a11y/atspi/cache"}, "org.a11y.atspi.Cache", "GetItems"));
}
bool Request::take_cache(Batch& b, std::size_t call, const Ref& app) {
  Reply r = b.take(call);
  if (fatal(r)) return false;
  cache_ = std::make_shared<const ItemCache>(read_item_cache(r, app.bus));
  cache_bus_ = app.bus;
  apps_.note_cache(app.bus, cache_);
  return true;
}
bool Request::small_cache(const Ref& app) {
  auto last = apps_.last_cache(app.bus);
  return !last || last->items().size() <= kSmallCache;
}

std::vector<std::string> Request::last_children(const Ref& app) {
  auto last = apps_.last_cache(app.bus);
  return last ? last->listed_children(app.path) : std::vector<std::string>{};
}

std::vector<std::string> Request::last_with_roles(const Ref& app,
                                                  const std::vector<std::uint32_t>& roles) {
  std::vector<std::string> out;
  if (auto last = apps_.last_cache(app.bus)) {
    for (const auto& [path, item] : last->items()) {
      if (std::find(roles.begin(), roles.end(), item.role) != roles.end()) out.push_back(path);
    }
  }
  return out;
}

void Request::ask_ahead(Batch& b, const Ref& app,
                        const std::optional<std::vector<std::string>>& roots) {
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
        path,
        AskedAhead{item.role, item.interfaces,
                   ask_details(b, Ref{app.bus, path}, wanted(item.role, item.interfaces), false)});
  }
}

std::vector<std::optional<UiElement>> Request::read_trees(const std::vector<Ref>& roots,
                                                          int depth_limit,
                                                          const std::vector<std::string>* ids) {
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
      read_round(std::span(ask).subspan(from, count),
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
  for (std::size_t k = 0; k < root_nodes.size(); ++k) {
    const std::size_t i = root_nodes[k];
    // An empty id: the root's place is not known.
    const std::string* id = ids && k < ids->size() && !(*ids)[k].empty() ? &(*ids)[k] : nullptr;
    out.push_back(nodes_[i].keep ? std::optional(assemble(i, id)) : std::nullopt);
  }
  nodes_.clear();
  return out;
}

std::optional<std::string> Request::value_of(const Ref& ref) {
  auto d = describe(ref);
  return d ? std::move(d->element.value) : std::nullopt;
}

std::optional<Request::Described> Request::describe(const Ref& ref) {
  nodes_.clear();
  nodes_.emplace_back(ref, kMaxDepth);
  const std::size_t only = 0;
  // Its identity first: the interfaces tell which details it has.
  read_round(std::span(&only, 1), {}, kMaxDepth);
  std::optional<Described> out;
  if (!failure_ && nodes_[0].keep) {
    Node& n = nodes_[0];
    Batch b(conn(), wait());
    const DetailCalls c =
        ask_details(b, ref, wanted(n.role.value_or(ATSPI_ROLE_INVALID), n.interfaces), true);
    auto take = [&](std::size_t call) {
      Reply r = call == kNoCall ? Reply{} : b.take(call);
      fatal(r);
      return r;
    };
    Reply states = take(c.states), extents = take(c.extents), value = take(c.value),
          text = take(c.text);
    if (!failure_) {
      n.states = read_states(states).value_or(0);
      apply_details(n, Reply{}, extents, value, text);
      if (n.keep) out = Described{std::move(n.element), *n.states, n.interfaces};
    }
  }
  nodes_.clear();
  return out;
}

error::Result<std::optional<Ref>> Request::resolve(const ElementId& id) {
  auto app = application();
  if (!app) return app.error();
  Ref current = *app;
  for (const auto& segment : id.segments) {
    if (segment.empty()) continue;
    const auto index = parse_index(segment);
    if (!index) return AppError::accessibility("Invalid element index");
    auto kids = children(current);
    if (failure_) return *failure_;
    if (!kids || *index >= kids->size()) return std::optional<Ref>{};
    current = (*kids)[*index];
  }
  return std::optional<Ref>(std::move(current));
}

std::vector<std::optional<std::string>> Request::element_ids(const Ref& app,
                                                             const std::vector<Ref>& refs) {
  // Each element climbs to the application's root, collecting its places on the way:
  // through the cache while it tells, else one round of calls per level for all.
  struct Climb {
    Ref at;
    std::vector<std::int32_t> places;  // from the element up
    bool done = false, lost = false;
  };
  constexpr std::size_t kMaxClimb = 64;
  std::vector<Climb> climbs;
  for (const auto& r : refs) climbs.push_back(Climb{r, {}});
  auto follow_cache = [&](Climb& c) {
    while (!c.done && !c.lost) {
      // Paths name the same objects on every connection to the application; the bus
      // names in its answers may differ between them.
      if (c.places.size() > kMaxClimb) {
        c.lost = true;
      } else if (c.at.path == app.path) {
        c.done = true;
      } else if (const CachedItem* item = cached(c.at);
                 item && item->index >= 0 && !item->parent.empty()) {
        c.places.push_back(item->index);
        c.at.path = item->parent;
      } else {
        return;
      }
    }
  };
  for (auto& c : climbs) follow_cache(c);
  for (;;) {
    std::vector<std::size_t> open;
    for (std::size_t k = 0; k < climbs.size(); ++k) {
      if (!climbs[k].done && !climbs[k].lost) open.push_back(k);
    }
    if (open.empty() || failure_) break;
    Batch b(conn(), wait());
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    for (std::size_t k : open) {
      calls.emplace_back(b.add(method(climbs[k].at, kAccessible, "GetIndexInParent")),
                         b.add(property_get(climbs[k].at, kAccessible, "Parent")));
    }
    for (std::size_t j = 0; j < open.size(); ++j) {
      Reply index = b.take(calls[j].first), parent = b.take(calls[j].second);
      if (fatal(index) || fatal(parent)) break;
      Climb& c = climbs[open[j]];
      const auto place = read_i32(index);
      auto up = read_ref_variant(parent);
      if (!place || *place < 0 || !up) {
        c.lost = true;
        continue;
      }
      c.places.push_back(*place);
      c.at = std::move(*up);
      follow_cache(c);
    }
  }
  std::vector<std::optional<std::string>> out;
  for (const auto& c : climbs) {
    if (!c.done || failure_) {
      out.emplace_back();
      continue;
    }
    std::string id = fmt::format("{}:", pid_);
    for (auto it = c.places.rbegin(); it != c.places.rend(); ++it) {
      id += fmt::format("{}{}", it == c.places.rbegin() ? "" : ":", *it);
    }
    out.emplace_back(std::move(id));
  }
  return out;
}

void Request::set_identity(Node& n, std::optional<std::uint32_t> role, const std::string& name,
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
void Request::add_node(std::size_t i, int depth_limit, std::vector<std::size_t>& ask,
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

void Request::add_children(std::size_t i, int depth_limit, std::vector<std::size_t>& ask,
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

// One round trip: the identity (names, role, interfaces, children) of every node of
// ids, and the details of every node of detail_ids.
void Request::read_round(std::span<const std::size_t> ids, std::span<const std::size_t> detail_ids,
                         int depth_limit) {
  constexpr std::size_t kNone = kNoCall;
  Batch b(conn(), wait());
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
    // States tell a toggle's value, single- from multi-line text, whether an element is
    // shown (its bounds), and defunct elements.
    const bool states = !n.states && (toggle || n.interfaces.text || n.role == ATSPI_ROLE_TEXT ||
                                      n.interfaces.component);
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
Interfaces Request::wanted(std::uint32_t role, Interfaces interfaces) {
  interfaces.text = interfaces.text && !interfaces.value && !is_toggle(role);
  return interfaces;
}

// Asks b for the states (when states) and what the interfaces hold of ref's details.
Request::DetailCalls Request::ask_details(Batch& b, const Ref& ref, const Interfaces& interfaces,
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
void Request::apply_details(Node& n, const Reply& states, const Reply& extents, const Reply& value,
                            const Reply& text) {
  const std::uint64_t mask = n.states ? *n.states : read_states(states).value_or(0);
  if (has_state(mask, ATSPI_STATE_DEFUNCT)) {
    n.keep = false;
    return;
  }
  if (n.role == ATSPI_ROLE_TEXT) {
    n.element.role = role_name("text", has_state(mask, ATSPI_STATE_MULTI_LINE));
  }
  if (n.interfaces.component) {
    n.element.bounds = shown_bounds(read_extents(extents), has_state(mask, ATSPI_STATE_SHOWING));
  }
  // The Value interface's number, else a toggle's state, else the Text content.
  if (n.interfaces.value) {
    if (auto d = read_double_variant(value)) n.element.value = number_text(*d);
  } else if (n.role && is_toggle(*n.role)) {
    n.element.value = has_state(mask, ATSPI_STATE_CHECKED) ? "true" : "false";
  } else if (n.interfaces.text) {
    n.element.value = read_string(text);
  }
}

UiElement Request::assemble(std::size_t i, const std::string* id) {
  UiElement e = std::move(nodes_[i].element);
  if (id) e.id = *id;
  const auto& kids = nodes_[i].kids;
  for (std::size_t place = 0; place < kids.size(); ++place) {
    if (!nodes_[kids[place]].keep) continue;
    // A child's place counts the defunct ones before it, as the application counts it.
    std::optional<std::string> child_id;
    if (id) child_id = fmt::format("{}{}{}", *id, id->ends_with(':') ? "" : ":", place);
    e.children.push_back(assemble(kids[place], child_id ? &*child_id : nullptr));
  }
  return e;
}

Reply Request::call_on(DBusConnection* c, Message m, const Wait& wait) {
  Batch b(c, wait);
  return b.take(b.add(std::move(m)));
}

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

}  // namespace corvel_core::accessibility::atspi
