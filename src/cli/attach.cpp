/*
 * Joins the local terminal to a sandbox's terminal over the daemon's WebSocket. attach looks up
 * the terminal's pid in the sandbox list, connects and handshakes, puts standard input in raw mode
 * when it is a terminal, and hands the stream to a Session. The thread running the io_context owns
 * the socket: it reads frames into an OutputWriter, which writes them to standard output on a
 * second thread, and it sends typed bytes and resize messages through a one-at-a-time outbox. Two
 * more threads read standard input and ask the daemon whether the command still runs; both post
 * their results back, and finish() ends the loop once.
 */
#include "cli/attach.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/serialize.hpp>

namespace corvel_cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;

// prefix_ is carried between calls, so a Ctrl-] at the end of one read pairs with the first byte
// of the next read. Examples: "a", Ctrl-], Ctrl-] gives "a" and one Ctrl-]; Ctrl-] then 'x' gives
// both bytes unchanged; Ctrl-] then 'q' gives nothing and ends the loop, so any later bytes in
// data are not returned.
std::string DetachFilter::feed(const char* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && !detached_; ++i) {
    const char c = data[i];
    if (prefix_) {
      prefix_ = false;
      if (c == 'q') {
        detached_ = true;
      } else if (c == kDetachPrefix) {
        out += kDetachPrefix;
      } else {
        out += kDetachPrefix;
        out += c;
      }
    } else if (c == kDetachPrefix) {
      prefix_ = true;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The terminal settings to put back, readable from a signal handler.
struct termios g_saved;
// Set only after g_saved is filled, so the handler never restores from half-written settings; -1
// means there is nothing to restore.
volatile std::sig_atomic_t g_tty_fd = -1;
constexpr int kFatalSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void restore_terminal() {
  // Clearing the descriptor after restoring makes any later call, from the destructor or a
  // handler, do nothing.
  const int fd = g_tty_fd;
  if (fd >= 0) {
    tcsetattr(fd, TCSANOW, &g_saved);
    g_tty_fd = -1;
  }
}

// tcsetattr is async-signal-safe; restore, then die of the same signal.
void on_fatal_signal(int sig) {
  restore_terminal();
  const char msg[] = "\r\n[corvel: terminated]\r\n";
  (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
  // Going back to the default action before raising makes the process end by the same signal, so
  // its parent sees that signal rather than a normal exit.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

/// Raw mode on fd for the object's life.
class RawMode {
 public:
  explicit RawMode(int fd) {
    // When the settings cannot be read, nothing is changed and no handlers are installed.
    if (tcgetattr(fd, &g_saved) != 0) return;
    struct termios raw = g_saved;
    cfmakeraw(&raw);
    // Handlers go in before raw mode is applied, so a fatal signal never finds the terminal raw
    // with nothing set to restore it.
    for (int sig : kFatalSignals) std::signal(sig, on_fatal_signal);
    g_tty_fd = fd;
    tcsetattr(fd, TCSANOW, &raw);
  }
  ~RawMode() {
    restore_terminal();
    for (int sig : kFatalSignals) std::signal(sig, SIG_DFL);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
};

// Loops over partial writes and retries on EINTR; any other error returns false, possibly after
// some bytes were written.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void note(const std::string& text) { (void)write_all(STDERR_FILENO, text.data(), text.size()); }

// The terminal whose size is the session's: standard input, else standard output.
int local_tty() {
  if (isatty(STDIN_FILENO)) return STDIN_FILENO;
  if (isatty(STDOUT_FILENO)) return STDOUT_FILENO;
  return -1;
}

// Terminal output written on a thread of its own, so that the socket is read while the
// terminal takes the frames before; at most kQueueLimit bytes wait, then reading pauses
// until half of them are written.
class OutputWriter {
 public:
  // 8 MiB; once reading has paused, it resumes when fewer than 4 MiB wait.
  static constexpr std::size_t kQueueLimit = 8 * 1024 * 1024;

  OutputWriter(asio::io_context& ioc, std::function<void()> on_failure,
               std::function<void()> on_room)
      : ioc_(ioc), on_failure_(std::move(on_failure)), on_room_(std::move(on_room)) {}
  ~OutputWriter() { stop(false); }
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  void start() {
    thread_ = std::thread([this] { loop(); });
  }

  /// Queues a frame; false when the queue is full (on_room is posted once there is room).
  bool push(beast::flat_buffer&& frame) {
    // The frame is kept even when it crosses the limit; false only tells the caller not to read
    // another until on_room runs. Example: with 7.9 MiB waiting, a 200 KiB frame makes 8.1 MiB, is
    // queued, and sets paused_.
    std::lock_guard lock(mutex_);
    queued_ += frame.size();
    frames_.push_back(std::move(frame));
    wake_.notify_one();
    if (queued_ < kQueueLimit) return true;
    paused_ = true;
    return false;
  }

  /// A buffer to read the next frame into, reusing written ones.
  beast::flat_buffer spare() {
    // At most four buffers are kept, each cleared but keeping its capacity, so steady reading
    // avoids fresh allocations.
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return beast::flat_buffer();
    beast::flat_buffer b = std::move(spares_.back());
    spares_.pop_back();
    return b;
  }

  /// Ends the thread: after writing what is queued (drain), or at once.
  void stop(bool drain) {
    {
      // A second call, as from the destructor after run(), only sets the flags again; the thread
      // is no longer joinable, so join is skipped.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      drain_ = drain;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      beast::flat_buffer frame;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !frames_.empty() || stopping_; });
        // Returns when nothing is queued, which the wait allows only once stopping_ is set, or
        // when told to stop without draining, dropping whatever is still queued.
        if (frames_.empty() || (stopping_ && !drain_)) return;
        frame = std::move(frames_.front());
        frames_.pop_front();
      }
      // The write happens outside the lock so that push() and spare() on the io thread are not
      // held up by a slow terminal.
      const auto data = frame.cdata();
      const bool ok = write_all(STDOUT_FILENO, static_cast<const char*>(data.data()), data.size());
      bool resume = false;
      {
        std::lock_guard lock(mutex_);
        queued_ -= frame.size();
        // Resuming only below half the limit keeps reading from pausing and resuming on every
        // frame.
        if (paused_ && queued_ < kQueueLimit / 2) {
          paused_ = false;
          resume = true;
        }
        frame.clear();
        if (spares_.size() < 4) spares_.push_back(std::move(frame));
      }
      if (!ok) {
        // Posted rather than called, because Session state is touched only on the thread running
        // ioc_; the writer thread ends here.
        asio::post(ioc_, on_failure_);
        return;
      }
      if (resume) asio::post(ioc_, on_room_);
    }
  }

  asio::io_context& ioc_;
  std::function<void()> on_failure_;
  std::function<void()> on_room_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<beast::flat_buffer> frames_;
  std::vector<beast::flat_buffer> spares_;
  std::size_t queued_ = 0;
  bool paused_ = false;
  bool stopping_ = false;
  bool drain_ = false;
  std::thread thread_;
};

// The socket, the outbox and finished_ are used only on the thread running ioc_; the input and
// watcher threads reach them by posting.
class Session {
 public:
  /// still_running is asked from a thread of its own, twice a second.
  Session(asio::io_context& ioc, websocket::stream<beast::tcp_stream>& ws, int tty, bool read_only,
          std::function<bool()> still_running)
      : still_running_(std::move(still_running)),
        ioc_(ioc),
        ws_(ws),
        signals_(ioc, SIGWINCH),
        exit_grace_(ioc),
        tty_(tty),
        read_only_(read_only),
        writer_(
            ioc, [this] { finish(End::output_failed, true); },
            [this] {
              // Restarts the read loop that a full writer queue paused, unless the session has
              // already ended.
              if (!finished_) read_output();
            }) {}

  enum class End { detached, closed, output_failed };

  End run() {
    if (!read_only_) send_size();
    watch_resize();
    writer_.start();
    read_output();
    // The pipe must exist before the input thread starts, since that thread polls its read end;
    // ioc_.run() returns only after shut() stops it.
    if (pipe(wake_) != 0) throw CliError("cannot create a pipe");
    std::thread input([this] { read_input(); });
    std::thread watcher([this] { watch_process(); });
    ioc_.run();
    {
      std::lock_guard lock(watch_mutex_);
      watch_stop_ = true;
    }
    watch_wake_.notify_one();
    watcher.join();
    // The terminal's last words are shown; after a detach nothing more is.
    writer_.stop(end_ == End::closed);
    (void)!::write(wake_[1], "x", 1);
    input.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    return end_;
  }

 private:
  void send_size() {
    struct winsize ws {};
    // Nothing is sent without a terminal, or when it reports zero columns or rows.
    if (tty_ < 0 || ioctl(tty_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return;
    json::object msg;
    msg["type"] = "resize";
    msg["cols"] = ws.ws_col;
    msg["rows"] = ws.ws_row;
    // Resize messages go as text frames; typed input goes as binary frames.
    queue(true, json::serialize(msg));
  }

  void watch_resize() {
    // Re-arms itself after each SIGWINCH; a watching session keeps waiting but sends nothing. The
    // cancel in finish() completes it with an error, ending the chain.
    signals_.async_wait([this](boost::system::error_code ec, int) {
      if (ec || finished_) return;
      if (!read_only_) send_size();
      watch_resize();
    });
  }

  void read_output() {
    // One buffer_ serves every read: only one read is outstanding, and its contents are moved into
    // the writer before the next read starts.
    buffer_ = writer_.spare();
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return finish(End::closed, false);
      // When push() reports a full queue, no read is started here; on_room starts the next one.
      if (writer_.push(std::move(buffer_))) read_output();
    });
  }

  // Standard input, read on a thread of its own so that the terminal is never put in
  // non-blocking mode (the descriptor is shared with the shell).
  void read_input() {
    const bool tty = isatty(STDIN_FILENO);
    DetachFilter filter;
    char buf[16384];
    for (;;) {
      // Polling the pipe as well lets run() wake a thread that is blocked waiting for input.
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      // Other read errors fall through to the end-of-input case below.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // A terminal that hangs up ends the session; a pipe or file that ends does not.
        if (tty) asio::post(ioc_, [this] { finish(End::detached, true); });
        return;
      }
      std::string bytes = filter.feed(buf, static_cast<std::size_t>(n));
      // In read-only mode input still passes the filter so the detach keys work, but nothing is
      // sent.
      if (!bytes.empty() && !read_only_) {
        // The bytes move into the posted handler because the outbox belongs to the io thread.
        asio::post(ioc_, [this, b = std::move(bytes)]() mutable { queue(false, std::move(b)); });
      }
      if (filter.detached()) {
        asio::post(ioc_, [this] { finish(End::detached, true); });
        return;
      }
    }
  }

  // Only one write is outstanding at a time: a write starts here only when the outbox was empty,
  // otherwise the completion of the current write starts the next.
  void queue(bool text, std::string payload) {
    if (finished_) return;
    outbox_.emplace_back(text, std::move(payload));
    if (outbox_.size() == 1) write_next();
  }

  void write_next() {
    if (outbox_.empty() || finished_) return;
    // The frame type is set per message, just before its write, because text frames (resize) and
    // binary frames (input) share the outbox.
    ws_.text(outbox_.front().first);
    ws_.async_write(asio::buffer(outbox_.front().second),
                    [this](beast::error_code ec, std::size_t) {
                      if (ec) return finish(End::closed, false);
                      outbox_.pop_front();
                      write_next();
                    });
  }

  // Only the first call acts; later ones, such as a read failing because of the close itself,
  // return at once. The one-second expiry bounds the close handshake, and say_goodbye is false
  // after a socket error, when no close frame can be exchanged.
  void finish(End end, bool say_goodbye) {
    if (finished_) return;
    finished_ = true;
    end_ = end;
    signals_.cancel();
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(1));
    if (say_goodbye) {
      ws_.async_close(websocket::close_code::normal, [this](beast::error_code) { shut(); });
    } else {
      shut();
    }
  }

  // The daemon keeps the socket open when the command exits on its own (a later client
  // still gets the replay), so the session's state is asked for instead.
  void watch_process() {
    // The wait returns true only once run() has set watch_stop_; a timeout after 500 ms leads to
    // another check. The lock is released around still_running_, whose request may take up to two
    // seconds, so run() can set the flag meanwhile.
    std::unique_lock lock(watch_mutex_);
    for (;;) {
      if (watch_wake_.wait_for(lock, std::chrono::milliseconds(500),
                               [this] { return watch_stop_; })) {
        return;
      }
      lock.unlock();
      const bool running = still_running_();
      lock.lock();
      if (!running) {
        asio::post(ioc_, [this] { end_after_exit(); });
        return;
      }
    }
  }

  void end_after_exit() {
    // Only a timer that expired, not one cancelled, finishes the session.
    if (finished_) return;
    // The command's last output may still be on its way.
    exit_grace_.expires_after(std::chrono::milliseconds(300));
    exit_grace_.async_wait([this](boost::system::error_code ec) {
      if (!ec) finish(End::closed, true);
    });
  }

  void shut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    // Closing the socket fails any pending reads and writes; stop() makes run() return even while
    // their handlers are pending.
    ioc_.stop();
  }

  std::function<bool()> still_running_;
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;
  asio::io_context& ioc_;
  websocket::stream<beast::tcp_stream>& ws_;
  asio::signal_set signals_;
  asio::steady_timer exit_grace_;
  int tty_;
  bool read_only_;
  // Declared after ioc_, which its constructor reads, since members are initialized in declaration
  // order.
  OutputWriter writer_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<bool, std::string>> outbox_;
  // The input thread polls the read end; run() writes to the other to wake it.
  int wake_[2] = {-1, -1};
  bool finished_ = false;
  End end_ = End::closed;
};

}  // namespace

int attach(const Client& client, const AttachOptions& options) {
  const std::string& id = options.sandbox_id;
  // The terminal's tracked pid comes from the list; it also tells an unknown sandbox.
  const json::value list = client.checked("GET", "/box/list").json();
  std::optional<std::int64_t> pid;
  bool found = false;
  if (list.is_array()) {
    for (const auto& entry : list.as_array()) {
      const auto* obj = entry.if_object();
      // Entries that are not objects or whose id differs are skipped; the loop does not stop at a
      // match, so a later entry with the same id can set pid.
      if (!obj || !obj->contains("id") || obj->at("id") != json::value(id)) continue;
      found = true;
      if (const auto* p = obj->if_contains("pty_pid"); p && p->is_int64()) pid = p->as_int64();
    }
  }
  if (!found) throw CliError(fmt::format("Sandbox '{}' not found", id));
  if (!pid) throw CliError(fmt::format("Sandbox '{}' has no terminal to attach to", id));

  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  // In Beast a zero maximum removes the message size limit, so large output frames are not
  // refused.
  ws.read_message_max(0);
  beast::error_code ec;
  beast::get_lowest_layer(ws).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), client.port()), ec);
  if (ec) {
    throw CliError(
        fmt::format("no daemon is running on port {} ({})", client.port(), ec.message()));
  }
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, "corvel/" CORVEL_VERSION);
  }));
  websocket::response_type res;
  ws.handshake(res, fmt::format("127.0.0.1:{}", client.port()),
               fmt::format("/box/{}/pty/ws/{}", id, *pid), ec);
  if (ec) {
    // A nonzero status means the daemon answered the upgrade with an HTTP error, whose body holds
    // its error text; zero means no answer was read.
    Reply reply{static_cast<int>(res.result_int()), "", res.body()};
    throw CliError(res.result_int() ? reply.error_text()
                                    : fmt::format("cannot open the terminal: {}", ec.message()));
  }
  ws.binary(true);

  // The size comes from standard output when standard input is a pipe or a file.
  const int tty = local_tty();
  Session::End end;
  {
    // The inner block restores the terminal before the closing notes, which therefore use "\n",
    // while the opening note, written in raw mode, needs "\r\n".
    std::optional<RawMode> raw;
    if (isatty(STDIN_FILENO)) raw.emplace(STDIN_FILENO);
    note(fmt::format("[{} sandbox {}; detach with Ctrl-] then q]\r\n",
                     options.read_only ? "watching" : "attached to", id));
    // False once the terminal's command has ended or the sandbox is gone; a daemon that
    // cannot be asked leaves it to the socket.
    auto still_running = [&client, &id, tracked = *pid] {
      // False on 404 or when the tracked pid is absent or marked not running; true on other error
      // answers, on a missing or non-boolean is_running, and on any exception, including a failed
      // request or an answer that is not a JSON array.
      try {
        const Reply reply = client.request("GET", fmt::format("/box/{}/processes", id), "",
                                           std::chrono::seconds(2));
        if (reply.status == 404) return false;
        if (!reply.ok()) return true;
        const json::value list = reply.json();
        for (const auto& entry : list.as_array()) {
          const auto* obj = entry.if_object();
          const auto* p = obj ? obj->if_contains("pid") : nullptr;
          if (!p || !p->is_int64() || p->as_int64() != tracked) continue;
          const auto* running = obj->if_contains("is_running");
          return !running || !running->is_bool() || running->as_bool();
        }
        return false;
      } catch (const std::exception&) {
        return true;
      }
    };
    Session session(ioc, ws, tty, options.read_only, still_running);
    end = session.run();
  }
  // output_failed, where standard output could not be written, gives kExitFailure with no note;
  // the other two ends return 0.
  switch (end) {
    case Session::End::detached:
      note(fmt::format("\n[detached from sandbox {}; it keeps running]\n", id));
      return 0;
    case Session::End::closed:
      note(fmt::format("\n[sandbox {}'s terminal ended]\n", id));
      return 0;
    case Session::End::output_failed:
      break;
  }
  return kExitFailure;
}

}  // namespace corvel_cli
