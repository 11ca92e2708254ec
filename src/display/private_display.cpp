/*
 * Starts one private display per sandbox: a virtual X server, a D-Bus session bus, the
 * accessibility bus launcher, an optional window manager and the accessibility registry, each
 * spawned through spawn_tied with its own log in a fresh directory. start reserves a slot under
 * live_mutex, then start_parts brings the parts up in dependency order and fills helper_env as
 * each address becomes known, so later helpers inherit the earlier ones' addresses. Every child
 * goes into own_ in start order, and a ".pids" record under the state directory lists them with
 * their start times. stop tears them down in reverse. stop_leftovers uses the records to clean up
 * after a daemon that died without stopping its displays.
 */
#include "display/private_display.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/common.hpp"
#include "common/text.hpp"
#include "display/tied_process.hpp"
#include "log/log.hpp"
#include "x11/connection.hpp"

namespace corvel_core::display {

namespace {

using Clock = std::chrono::steady_clock;
using error::AppError;

// How long each part may take to come up.
constexpr auto kStartTimeout = std::chrono::seconds(10);
// Between SIGTERM and SIGKILL when stopping.
constexpr auto kStopGrace = std::chrono::seconds(2);
// Fixed install paths of the accessibility helpers; start_parts checks that both are executable
// before it spawns anything.
constexpr const char* kBusLauncher = "/usr/libexec/at-spi-bus-launcher";
constexpr const char* kRegistry = "/usr/libexec/at-spi2-registryd";

// Created on the first call and cached in a function-local static.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::get("corvel_core::display");
  return log;
}

// Every failure in start_parts is wrapped this way, so callers always see a process error with the
// same prefix.
AppError unavailable(std::string_view why) {
  return AppError::process(fmt::format("Private display unavailable: {}", why));
}

// The displays that run (until their stop has finished) and how many are starting:
// together they count against the limit.
std::mutex live_mutex;
// Displays past the limit check but not yet in live(); start counts them with live() so that
// concurrent starts cannot exceed max_displays. Guarded by live_mutex.
std::size_t starting = 0;
// Weak pointers, so the list never keeps a display alive; expired entries are pruned in start and
// stop. The list is allocated with new and never deleted, so it stays usable during static
// destruction.
std::vector<std::weak_ptr<PrivateDisplay>>& live() {
  static auto* list = new std::vector<std::weak_ptr<PrivateDisplay>>;
  return *list;
}

// Holds one "<display number>.pids" file per running display, written by write_record and read by
// stop_leftovers.
std::filesystem::path records_dir() { return common::state_dir() / "displays"; }

// The last lines of a helper's log, for an error message.
std::string log_tail(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!common::trim(line).empty()) lines.push_back(line);
  }
  if (lines.empty()) return {};
  const std::size_t from = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) out += (out.empty() ? "" : " / ") + lines[i];
  return fmt::format(" ({})", common::utf8_lossy(out));
}

// One line that child writes to the pipe (without its newline), waited for up to the
// start timeout; nullopt when the child exits or the time is up first.
std::optional<std::string> read_line(int fd, process::Child& child) {
  const auto deadline = Clock::now() + kStartTimeout;
  std::string got;
  for (;;) {
    // Anything after the first newline is discarded; the helpers write only one line here.
    if (auto nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
    if (Clock::now() >= deadline) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // Polls in 20 ms steps so that the deadline and the child's exit are checked often.
    const int ready = ::poll(&p, 1, 20);
    if (ready > 0) {
      std::array<char, 256> buf;
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        got.append(buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      // EOF or a hard read error ends the wait; EINTR and EAGAIN just poll again.
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) return std::nullopt;
    }
    // Exit is checked only after a poll that found no data, so a line the child wrote just before
    // exiting is still read.
    if (!child.running() && ready == 0) return std::nullopt;
  }
}

// Lets Bus release its connection with g_object_unref.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Bus = std::unique_ptr<GDBusConnection, GObjectUnref>;

// Authenticates as a client and registers on the message bus; on failure it returns null and sets
// why.
Bus connect_bus(const std::string& address, std::string& why) {
  GError* err = nullptr;
  const auto flags =
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  Bus bus(g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err));
  if (!bus) {
    why = err ? err->message : "cannot connect";
    if (err) g_error_free(err);
  }
  return bus;
}

// A method call with a bounded wait; null (and why) on failure.
GVariant* call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
               const char* member, GVariant* args, const char* reply, std::string& why) {
  GError* err = nullptr;
  // Waits at most 1000 ms and checks the reply against the given type; the caller owns the
  // non-null result and must unref it.
  GVariant* out =
      g_dbus_connection_call_sync(bus, dest, path, iface, member, args, G_VARIANT_TYPE(reply),
                                  G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &err);
  if (!out) {
    why = err ? err->message : "no reply";
    if (err) g_error_free(err);
  }
  return out;
}

// Waits until name has an owner on the bus at address, while owner_process runs.
bool wait_for_name(const std::string& address, const char* name, process::Child& owner_process,
                   std::string& why) {
  // Queries NameHasOwner every 5 ms for up to kStartTimeout. A failed call ends the wait at once,
  // and so does the owner process exiting.
  Bus bus = connect_bus(address, why);
  if (!bus) return false;
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    GVariant* reply =
        call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "NameHasOwner", g_variant_new("(s)", name), "(b)", why);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (owned) return true;
    if (!owner_process.running()) {
      why = "exited";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  why = fmt::format("{} did not appear within {} s", name, kStartTimeout.count());
  return false;
}

// The accessibility bus's address, asked of the launcher on the session bus.
std::optional<std::string> accessibility_address(const std::string& session, std::string& why) {
  Bus bus = connect_bus(session, why);
  if (!bus) return std::nullopt;
  GVariant* reply = call(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                         nullptr, "(s)", why);
  if (!reply) return std::nullopt;
  const gchar* text = nullptr;
  // "&s" borrows the string from reply, so it is copied before the unref.
  g_variant_get(reply, "(&s)", &text);
  std::string address = text ? text : "";
  g_variant_unref(reply);
  return address;
}

// An X authority file with one entry that fits any display: the server reads its cookie
// at start-up, and the sandbox's programs find it through XAUTHORITY.
bool write_authority(const std::filesystem::path& path, const std::string& cookie) {
  // The entry is a 16-bit family followed by length-prefixed address, display number, auth name
  // and data; empty address and number fields match any display.
  std::string entry;
  // Big-endian: 16 is written as the bytes 0x00 0x10.
  auto add16 = [&](std::size_t v) {
    entry += static_cast<char>((v >> 8) & 0xff);
    entry += static_cast<char>(v & 0xff);
  };
  auto add = [&](std::string_view s) {
    add16(s.size());
    entry += s;
  };
  add16(0xffff);  // FamilyWild
  add("");        // address
  add("");        // display number: any
  add("MIT-MAGIC-COOKIE-1");
  add(cookie);
  // O_EXCL fails if the file already exists; mode 0600 keeps the cookie readable only by the user.
  // A short write counts as failure.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  ::close(fd);
  return ok;
}

// Splits at whitespace with no quoting: "wm --replace" gives {"wm", "--replace"}.
std::vector<std::string> split_blanks(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The program's absolute path: as given when it has a slash, else found on PATH.
std::optional<std::string> program_path(const std::string& program) {
  // A path with a slash is not looked up on PATH; it only has to be executable.
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  return process::find_on_path(program);
}

// A pipe whose read end is ours (non-blocking) and whose write end goes to a child.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
      ::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Pipe() {
    close_write();
    if (read >= 0) ::close(read);
  }
  // The parent must close its copy after spawning; otherwise read_line would never see EOF when
  // the child exits.
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
};

}  // namespace

// glx is on only for exactly "1". max_displays changes only when the whole value parses as a
// number, so "4x" keeps 16; "0" makes every start refused.
Settings Settings::from_environment() {
  Settings s;
  const char* glx = std::getenv("CORVEL_PRIVATE_GLX");
  s.glx = glx && std::string_view(glx) == "1";
  if (const char* wm = std::getenv("CORVEL_WINDOW_MANAGER")) s.window_manager = split_blanks(wm);
  if (const char* max = std::getenv("CORVEL_MAX_DISPLAYS")) {
    std::size_t n = 0;
    std::string_view text(max);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) s.max_displays = n;
  }
  return s;
}

// The slot is reserved under the lock, but the slow start runs outside it, so other starts and
// stops are not blocked meanwhile.
error::Result<std::shared_ptr<PrivateDisplay>> PrivateDisplay::start(ScreenSize size,
                                                                     const Settings& settings) {
  {
    std::lock_guard lock(live_mutex);
    std::erase_if(live(), [](const auto& w) { return w.expired(); });
    // Starting displays count too: with a limit of 2, one running and one starting, a third call
    // is refused.
    if (live().size() + starting >= settings.max_displays) {
      return AppError::bad_request(
          fmt::format("At most {} private displays may run at once (CORVEL_MAX_DISPLAYS); close "
                      "one first",
                      settings.max_displays));
    }
    ++starting;
  }
  // new rather than make_shared, because the constructor is private.
  std::shared_ptr<PrivateDisplay> display(new PrivateDisplay);
  const auto began = Clock::now();
  auto started = display->start_parts(size, settings);
  // Stops whatever start_parts got running, so a failed start leaves no processes or files behind.
  if (!started) display->stop();
  {
    std::lock_guard lock(live_mutex);
    --starting;
    if (started) live().push_back(display);
  }
  if (!started) return started.error();
  logger()->info(
      "Private display {} ready in {} ms ({}x{})", display->name_,
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count(),
      size.width, size.height);
  return display;
}

// All programs are checked before any directory, file or process is made.
error::Result<void> PrivateDisplay::start_parts(ScreenSize size, const Settings& settings) {
  auto xvfb = process::find_on_path("Xvfb");
  if (!xvfb) return unavailable("Xvfb not found on PATH");
  auto dbus = process::find_on_path("dbus-daemon");
  if (!dbus) return unavailable("dbus-daemon not found on PATH");
  for (const char* part : {kBusLauncher, kRegistry}) {
    if (::access(part, X_OK) != 0) return unavailable(fmt::format("{} is missing", part));
  }
  std::optional<std::string> wm;
  if (!settings.window_manager.empty()) {
    wm = program_path(settings.window_manager.front());
    if (!wm) {
      return unavailable(fmt::format("window manager {} not found (CORVEL_WINDOW_MANAGER)",
                                     settings.window_manager.front()));
    }
  }

  // A directory of its own, private to the user, for sockets, logs and the cookie.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // Uses XDG_RUNTIME_DIR when it is a directory; otherwise falls back to the system temporary
  // directory.
  std::filesystem::path base = runtime && std::filesystem::is_directory(runtime, ec)
                                   ? std::filesystem::path(runtime)
                                   : std::filesystem::temp_directory_path(ec);
  std::string pattern = (base / "corvel-display-XXXXXX").string();
  // mkdtemp replaces the XXXXXX and creates the directory with mode 0700.
  if (!::mkdtemp(pattern.data())) {
    return unavailable(fmt::format("cannot make {}: {}", pattern, common::errno_text(errno)));
  }
  dir_ = pattern;
  const auto xdg = dir_ / "xdg";
  // Serves as the helpers' XDG_RUNTIME_DIR, restricted to the owner.
  std::filesystem::create_directory(xdg, ec);
  std::filesystem::permissions(xdg, std::filesystem::perms::owner_all, ec);

  std::string cookie(16, '\0');
  // getrandom may return fewer bytes than asked; anything short is treated as failure.
  if (::getrandom(cookie.data(), cookie.size(), 0) != static_cast<ssize_t>(cookie.size())) {
    return unavailable("no random bytes for the display's cookie");
  }
  const auto authority = dir_ / "Xauthority";
  if (!write_authority(authority, cookie)) return unavailable("cannot write the X authority file");

  // Helpers start from the daemon's environment without the daemon's own display and
  // buses, so none of them can reach the user's desktop.
  process::Environment helper_env({{"DISPLAY", std::nullopt},
                                   {"WAYLAND_DISPLAY", std::nullopt},
                                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                   {"AT_SPI_BUS_ADDRESS", std::nullopt},
                                   {"XAUTHORITY", authority.string()},
                                   {"XDG_RUNTIME_DIR", xdg.string()}});
  // Each child gets helper_env as it is at spawn time, and is recorded in own_ before this
  // returns, so stop reaches it even if a later step fails.
  auto spawn = [&](std::vector<std::string> argv, const char* log,
                   std::optional<int> fd3) -> error::Result<std::shared_ptr<process::Child>> {
    auto child = spawn_tied({std::move(argv), helper_env.entries(), (dir_ / log).string(), fd3});
    if (!child) return unavailable(child.error().payload());
    std::lock_guard lock(mutex_);
    own_.push_back(*child);
    return child;
  };

  // The X server and the session bus start side by side; the accessibility bus needs
  // only the session bus, so it comes up while the X server still starts.
  Pipe x_pipe;
  Pipe bus_pipe;
  if (x_pipe.read < 0 || bus_pipe.read < 0) return unavailable("cannot make a pipe");
  // With -displayfd 3, the X server picks a free display number and writes it to fd 3, which
  // read_line reads later.
  std::vector<std::string> x_args{*xvfb,       "-displayfd",
                                  "3",         "-screen",
                                  "0",         fmt::format("{}x{}x24", size.width, size.height),
                                  "-nolisten", "tcp",
                                  "-auth",     authority.string()};
  if (!settings.glx) {
    // GLX stays disabled unless settings.glx is set.
    x_args.insert(x_args.end(), {"-extension", "GLX"});
  }
  auto x_server = spawn(x_args, "xvfb.log", x_pipe.write);
  if (!x_server) return x_server.error();
  x_server_ = *x_server;
  x_pipe.close_write();
  auto session_bus = spawn({*dbus, "--session", "--nofork", "--nopidfile", "--print-address=3",
                            fmt::format("--address=unix:path={}", (dir_ / "bus").string())},
                           "dbus-daemon.log", bus_pipe.write);
  if (!session_bus) return session_bus.error();
  session_bus_ = *session_bus;
  bus_pipe.close_write();

  // The session bus address is needed before the launcher can start, while the X server may still
  // be coming up.
  auto session = read_line(bus_pipe.read, *session_bus_);
  if (!session)
    return unavailable("dbus-daemon gave no address" + log_tail(dir_ / "dbus-daemon.log"));
  helper_env.set("DBUS_SESSION_BUS_ADDRESS", *session);
  auto launcher = spawn({kBusLauncher, "--launch-immediately"}, "at-spi-bus-launcher.log", {});
  if (!launcher) return launcher.error();
  bus_launcher_ = *launcher;

  // The display number must be non-empty and all digits before it is used as ":N".
  auto number = read_line(x_pipe.read, *x_server_);
  if (!number || number->empty() ||
      !std::all_of(number->begin(), number->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return unavailable("Xvfb gave no display" + log_tail(dir_ / "xvfb.log"));
  }
  name_ = ":" + *number;
  x11::set_display_cookie(name_, cookie);
  helper_env.set("DISPLAY", name_);

  std::string why;
  // GetAddress is only asked once the launcher owns its bus name; otherwise the call could fail
  // while the launcher is still starting.
  if (!wait_for_name(*session, "org.a11y.Bus", *bus_launcher_, why)) {
    return unavailable(
        fmt::format("accessibility bus: {}{}", why, log_tail(dir_ / "at-spi-bus-launcher.log")));
  }
  auto a11y = accessibility_address(*session, why);
  if (!a11y || a11y->empty()) return unavailable("accessibility bus: " + why);
  helper_env.set("AT_SPI_BUS_ADDRESS", *a11y);

  if (wm) {
    std::vector<std::string> wm_args = settings.window_manager;
    // Runs the resolved path with the configured arguments, after DISPLAY and both bus addresses
    // are in helper_env.
    wm_args.front() = *wm;
    if (auto started = spawn(wm_args, "window-manager.log", {}); !started) {
      return started.error();
    }
  }
  auto registry = spawn({kRegistry}, "at-spi2-registryd.log", {});
  if (!registry) return registry.error();
  // The registry is ready once it owns its name on the accessibility bus, not on the session bus.
  if (!wait_for_name(*a11y, "org.a11y.atspi.Registry", **registry, why)) {
    return unavailable(
        fmt::format("accessibility registry: {}{}", why, log_tail(dir_ / "at-spi2-registryd.log")));
  }

  address_ = platform::DisplayAddress{name_, *session, *a11y};
  // Also steers GTK and Qt apps to their X11 backends.
  environment_ = {{"DISPLAY", name_},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"DBUS_SESSION_BUS_ADDRESS", *session},
                  {"AT_SPI_BUS_ADDRESS", *a11y},
                  {"XAUTHORITY", authority.string()},
                  {"XDG_RUNTIME_DIR", xdg.string()},
                  {"GDK_BACKEND", "x11"},
                  {"QT_QPA_PLATFORM", "xcb"}};
  std::filesystem::create_directories(records_dir(), ec);
  std::lock_guard lock(mutex_);
  // The record is named after the display number: ":3" gives "3.pids". It is written last, under
  // mutex_, because write_record requires the lock.
  record_ = records_dir() / (*number + ".pids");
  write_record();
  return {};
}

// The format is a "dir <path>" line followed by "<pid> <start time>" lines. Processes whose start
// time cannot be read are left out, and a failed write is ignored.
void PrivateDisplay::write_record() const {
  std::string text = fmt::format("dir {}\n", dir_.string());
  auto add = [&](pid_t p) {
    if (auto start = start_time_of(p)) text += fmt::format("{} {}\n", p, *start);
  };
  for (const auto& c : own_) add(c->pid());
  for (pid_t p : adopted_) add(p);
  (void)common::write_file_atomic(record_, text);
}

PrivateDisplay::~PrivateDisplay() { stop(); }

// Checks in this order and reports only the first dead part.
std::string PrivateDisplay::gone_part() const {
  if (x_server_ && !x_server_->running()) return "its X server exited";
  if (session_bus_ && !session_bus_->running()) return "its session bus exited";
  if (bus_launcher_ && !bus_launcher_->running()) return "its accessibility bus exited";
  return {};
}

// Ignored after stop. The record is rewritten so that a later daemon can still stop the app;
// before start_parts sets record_, nothing is written.
void PrivateDisplay::adopt(pid_t pid) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  adopted_.push_back(pid);
  if (!record_.empty()) write_record();
}

std::vector<pid_t> PrivateDisplay::pids() const {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> out;
  for (const auto& c : own_) out.push_back(c->pid());
  out.insert(out.end(), adopted_.begin(), adopted_.end());
  return out;
}

// stopped_ is set under the lock, so a second or concurrent call returns at once and stop_groups
// runs only once.
void PrivateDisplay::stop() {
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // The apps first, then the display's own processes, last started first.
    groups.assign(adopted_.begin(), adopted_.end());
    // Reverse start order: registry, window manager, launcher, session bus, then X server.
    for (auto it = own_.rbegin(); it != own_.rend(); ++it) groups.push_back((*it)->pid());
  }
  if (!stop_groups(groups, kStopGrace)) {
    logger()->warn("Private display {}: some processes outlived SIGKILL", name_);
  }
  if (!name_.empty()) x11::forget_display_cookie(name_);
  std::error_code ec;
  if (!record_.empty()) std::filesystem::remove(record_, ec);
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  {
    // Its place is free once everything of it has gone.
    std::lock_guard lock(live_mutex);
    // Also drops entries that no longer lock; when called from the destructor, this display's own
    // entry can no longer lock and is removed that way.
    std::erase_if(live(), [this](const auto& w) {
      auto d = w.lock();
      return !d || d.get() == this;
    });
  }
  logger()->info("Private display {} stopped", name_.empty() ? "(not started)" : name_);
}

void stop_leftovers() {
  std::error_code ec;
  std::vector<pid_t> groups;
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> dirs;
  for (const auto& entry : std::filesystem::directory_iterator(records_dir(), ec)) {
    if (entry.path().extension() != ".pids") continue;
    files.push_back(entry.path());
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("dir ")) {
        dirs.emplace_back(line.substr(4));
        continue;
      }
      std::istringstream fields(line);
      pid_t pid = 0;
      unsigned long long start = 0;
      // Only a process that is still the one recorded: pids are reused.
      if (fields >> pid >> start && pid > 1 && start_time_of(pid) == start) groups.push_back(pid);
    }
  }
  if (!groups.empty()) {
    logger()->info("Stopping {} processes of private displays an earlier daemon left",
                   groups.size());
    stop_groups(groups, kStopGrace);
  }
  for (const auto& d : dirs) {
    // Only directories this daemon makes, wherever the record says they are.
    if (d.filename().string().starts_with("corvel-display-")) std::filesystem::remove_all(d, ec);
  }
  // Records are deleted whether or not their processes were still found.
  for (const auto& f : files) std::filesystem::remove(f, ec);
}

void stop_all() {
  std::vector<std::shared_ptr<PrivateDisplay>> displays;
  {
    std::lock_guard lock(live_mutex);
    for (const auto& w : live()) {
      if (auto d = w.lock()) displays.push_back(std::move(d));
    }
  }
  std::vector<std::thread> stoppers;
  // Displays stop on separate threads so their grace periods overlap. live_mutex is no longer held
  // here, which matters because stop locks it itself.
  for (auto& d : displays) stoppers.emplace_back([d] { d->stop(); });
  for (auto& t : stoppers) t.join();
}

}  // namespace corvel_core::display
