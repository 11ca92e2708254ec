/*
 * Runs the X side of WindowWatch. start opens its own connection, finds the root of the chosen
 * screen and interns three atoms. It then selects substructure and property events on the root and
 * property events on every existing child and client, and syncs so all of these are in force
 * before it returns. The constructor starts a thread that loops in run: it drains queued events
 * through State::handle, flushes the requests handle queues, and notifies the feed when the list
 * may have changed. It then sleeps in poll on the X socket and on a stop eventfd that the
 * destructor signals before joining.
 */
#include "capture/x11/window_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "x11/connection.hpp"

namespace corvel_core::capture::x11 {

using corvel_core::x11::XPtr;

namespace {

// A length in 32-bit units for xcb_get_property, so up to 65536 window ids of the client list come
// back in one reply.
constexpr std::uint32_t kListLength = 65536;

}  // namespace

// Built and filled by start before the thread exists; after that the thread is its only user,
// apart from the destructor's write to stop_fd.
struct WindowWatch::State {
  std::unique_ptr<corvel_core::x11::Connection> conn;
  xcb_window_t root = XCB_NONE;
  xcb_atom_t client_list = XCB_NONE;
  xcb_atom_t client_list_stacking = XCB_NONE;
  xcb_atom_t net_wm_name = XCB_NONE;
  int stop_fd = -1;  // an eventfd the destructor writes to
  ~State() {
    if (stop_fd >= 0) ::close(stop_fd);
  }

  xcb_connection_t* c() const { return conn->get(); }

  // Asks for the property changes of w (its name); the error of a window that is already
  // gone comes back as an event and is dropped.
  void watch_window(xcb_window_t w) const {
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c(), w, XCB_CW_EVENT_MASK, &mask);
  }

  // Watches the root's children and the window manager's clients (which sit inside
  // frames under a reparenting manager).
  void watch_all() const {
    // Both requests go out before either reply is awaited, so the tree and the client list cost
    // one round trip.
    const unsigned tree = xcb_query_tree(c(), root).sequence;
    const unsigned clients =
        xcb_get_property(c(), 0, root, client_list, XCB_ATOM_WINDOW, 0, kListLength).sequence;
    if (auto t = conn->reply<xcb_query_tree_reply_t>(tree)) {
      const xcb_window_t* kids = xcb_query_tree_children(t.get());
      for (int i = 0; i < xcb_query_tree_children_length(t.get()); ++i) watch_window(kids[i]);
    }
    // The client list finds clients that a reparenting manager has put inside frames, which the
    // root's children alone would miss.
    watch_clients(conn->reply<xcb_get_property_reply_t>(clients));
  }

  void watch_clients(const XPtr<xcb_get_property_reply_t>& list) const {
    // A missing property, or one not made of 32-bit values, watches nothing. Otherwise the value
    // length in bytes divided by 4 is the count: 12 bytes are 3 windows.
    if (!list || list->format != 32) return;
    const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list.get()));
    const int n = xcb_get_property_value_length(list.get()) / 4;
    for (int i = 0; i < n; ++i) watch_window(ids[i]);
  }

  // Handles one event; true when the window list may have changed.
  bool handle(const xcb_generic_event_t& e) const {
    // The top bit of response_type marks an event sent with SendEvent; masking it handles such
    // events like the server's own.
    switch (e.response_type & 0x7f) {
      case XCB_CREATE_NOTIFY:
        // A new child does not change the list yet; it is only watched so that its later renames
        // are seen.
        watch_window(reinterpret_cast<const xcb_create_notify_event_t&>(e).window);
        return false;
      case XCB_REPARENT_NOTIFY:
        watch_window(reinterpret_cast<const xcb_reparent_notify_event_t&>(e).window);
        return true;
      case XCB_MAP_NOTIFY:
      case XCB_UNMAP_NOTIFY:
      case XCB_DESTROY_NOTIFY:
        return true;
      case XCB_PROPERTY_NOTIFY: {
        const auto& p = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        if (p.window == root) {
          if (p.atom == client_list) {
            // Read at once, which blocks for a round trip, so that clients added since the last
            // read get watched; events that arrive meanwhile stay queued for run.
            watch_clients(conn->reply<xcb_get_property_reply_t>(
                xcb_get_property(c(), 0, root, client_list, XCB_ATOM_WINDOW, 0, kListLength)
                    .sequence));
          }
          return p.atom == client_list || p.atom == client_list_stacking;
        }
        // On any other window, only a title change counts.
        return p.atom == XCB_ATOM_WM_NAME || p.atom == net_wm_name;
      }
      default:
        return false;
    }
  }
};

std::unique_ptr<WindowWatch> WindowWatch::start(const std::string& display, std::string& why) {
  auto state = std::make_unique<State>();
  int screen_number = 0;
  xcb_connection_t* raw = corvel_core::x11::connect_bounded(display, &screen_number);
  if (!raw) {
    why = fmt::format("the X server on {} did not answer", display);
    return nullptr;
  }
  // Stored before the error check, so state holds the connection on every return path below.
  state->conn = std::make_unique<corvel_core::x11::Connection>(raw);
  if (int err = xcb_connection_has_error(raw)) {
    why = fmt::format("cannot open display {} (error {})", display, err);
    return nullptr;
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(raw));
  // Steps to the screen the connection names: for screen number 1 the iterator advances once, and
  // a number past the last screen leaves rem at 0.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    why = fmt::format("display {} has no screen {}", display, screen_number);
    return nullptr;
  }
  state->root = it.data->root;
  constexpr std::array<const char*, 3> kNames = {"_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING",
                                                 "_NET_WM_NAME"};
  std::array<unsigned, 3> asked{};
  // All three interns go out before any reply is awaited.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    asked[i] =
        xcb_intern_atom(raw, 0, static_cast<std::uint16_t>(std::strlen(kNames[i])), kNames[i])
            .sequence;
  }
  std::array<xcb_atom_t, 3> atoms{};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    auto r = state->conn->reply<xcb_intern_atom_reply_t>(asked[i]);
    if (!r) {
      why = fmt::format("display {} did not answer: {}", display, state->conn->lost());
      return nullptr;
    }
    atoms[i] = r->atom;
  }
  state->client_list = atoms[0];
  state->client_list_stacking = atoms[1];
  state->net_wm_name = atoms[2];
  // Substructure events on the root report its children being created, mapped, unmapped,
  // reparented and destroyed; property events report the client lists changing.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(raw, state->root, XCB_CW_EVENT_MASK, &mask);
  state->watch_all();
  // Every request above is done once this answers: events flow from here on.
  if (!state->conn->sync()) {
    why = fmt::format("display {} did not answer: {}", display, state->conn->lost());
    return nullptr;
  }
  // Non-blocking, so the destructor's write never waits.
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) {
    why = "cannot make an eventfd";
    return nullptr;
  }
  return std::unique_ptr<WindowWatch>(new WindowWatch(std::move(state)));
}

WindowWatch::WindowWatch(std::unique_ptr<State> state) : state_(std::move(state)) {
  // The lambda runs only after state_, feed_ and alive_ are initialised, since the body follows
  // the member initialisers.
  thread_ = std::thread([this] { run(); });
}

WindowWatch::~WindowWatch() {
  const std::uint64_t one = 1;
  (void)!::write(state_->stop_fd, &one, sizeof one);
  thread_.join();
}

void WindowWatch::run() {
  xcb_connection_t* c = state_->c();
  std::array<pollfd, 2> fds = {pollfd{xcb_get_file_descriptor(c), POLLIN, 0},
                               pollfd{state_->stop_fd, POLLIN, 0}};
  for (;;) {
    // Events may already wait in the queue (read while a reply was awaited).
    bool changed = false;
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
      // handle comes first in the expression so that every event is handled, even after changed is
      // already true. Events are malloc'd by xcb, hence std::free.
      changed = state_->handle(*e) || changed;
      std::free(e);
    }
    // Sends the watch requests that handle queued; without this they would sit in the buffer while
    // poll blocks.
    xcb_flush(c);
    if (changed) feed_->notify_all();
    if (xcb_connection_has_error(c) || !state_->conn->lost().empty()) break;
    // Waits with no timeout for the X socket or the stop eventfd; an interrupted poll just loops
    // again.
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    // A stop request ends the thread without marking the watch dead or notifying anyone.
    if (fds[1].revents) return;
  }
  // Reached only on a broken connection or a failed poll.
  alive_.store(false);
  // The display went away: let every waiter look again and learn it.
  feed_->notify_all();
}

}  // namespace corvel_core::capture::x11
