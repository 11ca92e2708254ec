#include "process/process_manager.hpp"

#include <locale.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/object.hpp>

#include "common/common.hpp"
#include "common/text.hpp"
#include "log/log.hpp"
#include "process/child.hpp"
#include "process/pty.hpp"
#include "process/utf8_stream.hpp"

namespace corvel_core::process {
namespace {

using error::AppError;

// How long kill_process waits for a session's reader thread before leaving it to end
// on its own: a child that ignores SIGTERM and keeps its terminal keeps it reading.
constexpr auto kReaderWait = std::chrono::seconds(2);
// How long input may wait for a terminal that takes nothing (its program not reading).
constexpr auto kInputStall = std::chrono::seconds(10);
// Output is taken in rounds of up to this much: whatever the terminal holds when a
// read returns, so a flood becomes few large chunks and a keystroke's echo one small one.
// Every round costs a broadcast and a wake-up of each client's writer, a good part of a
// flood's cost on these machines, so a flood's rounds are large.
constexpr std::size_t kRoundSize = 256 * 1024;
// A round is stored in rows of at most this much, so a replay comes as several frames.
constexpr std::size_t kRowSize = 64 * 1024;
// A round this large means the program is streaming output (Linux hands out at most 4 KiB
// of a terminal's output per read).
constexpr std::size_t kStreaming = 4000;
// A streaming round waits for more at most this long at a time, and ends this long after
// its first wait at the latest (at a flood's pace, about when it is full).
constexpr auto kStreamingPause = std::chrono::microseconds(250);
constexpr auto kStreamingWindow = std::chrono::microseconds(4000);

std::atomic<std::uint32_t> next_id{1000};

// A session's input side. Writers take it from the table and write outside the table
// lock, one at a time, so a terminal whose program stops reading stalls only its own
// input and never the other sessions.
struct Input {
  explicit Input(pty::Fd fd) : writer(std::move(fd)) {}
  std::timed_mutex mutex;
  pty::Writer writer;
};

// The end of a session's output, for those waiting on it: the calls registered while
// the reader runs are made once it has stored and sent its last chunk.
struct OutputEnd {
  using Call = std::function<void()>;
  std::mutex mutex;
  bool ended = false;
  std::vector<std::weak_ptr<const Call>> calls;

  void finish() {
    std::vector<std::shared_ptr<const Call>> due;
    {
      std::lock_guard lock(mutex);
      ended = true;
      for (auto& weak : calls) {
        if (auto call = weak.lock()) due.push_back(std::move(call));
      }
      calls.clear();
    }
    for (const auto& call : due) (*call)();
  }
};

struct PtySession {
  std::shared_ptr<Input> input;
  pty::Fd master;
  std::string name;
  std::shared_ptr<pty_store::PtyStore> store;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::thread reader_thread;
  std::future<void> reader_done;  ///< ready once the reader has let go of everything
  broadcast::Sender output_tx{kBroadcastCapacity, {}, kBroadcastBytes};
  std::uint32_t os_pid = 0;
  std::shared_ptr<Child> child;
  std::shared_ptr<OutputEnd> output_end = std::make_shared<OutputEnd>();

  PtySession() = default;
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  ~PtySession() {
    // Dropped without kill_process waiting for it: the reader ends on its own.
    if (reader_thread.joinable()) reader_thread.detach();
  }
};

struct Table {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::unique_ptr<PtySession>> sessions;
};

Table& table() {
  // Never destroyed: reader threads may outlive static destruction at exit.
  static Table* t = new Table;
  return *t;
}

const std::shared_ptr<spdlog::logger>& logger() {
  static auto log = corvel_core::log::get("corvel_core::process");
  return log;
}

// What the reader thread holds of its session.
struct ReaderArgs {
  std::uint32_t id;
  pty::Fd reader;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<pty_store::PtyStore> store;
  broadcast::Sender output_tx;
  // Its own reference, so a reader that outlives the daemon's static loggers still logs.
  std::shared_ptr<spdlog::logger> log;
};

void read_loop(ReaderArgs a) {
  std::vector<char> buffer(kRoundSize);
  Utf8Stream utf8;
  // Offset for a chunk the store failed to take: where it would have gone.
  std::uint64_t next_offset = 0;

  // The store append comes first, so a subscriber that sees a chunk live can find it
  // (and everything before it) in the store. The store takes the round in rows, the
  // broadcast as one chunk.
  auto deliver = [&](std::string text) {
    if (text.empty()) return;
    std::optional<std::uint64_t> stored_at;
    for (std::string_view rest = text; !rest.empty();) {
      const std::string_view row = rest.substr(0, utf8_cut(rest, kRowSize));
      rest.remove_prefix(row.size());
      if (auto r = a.store->append(row, pty_store::PtyStore::Utf8::known_valid)) {
        if (!stored_at) stored_at = *r;
      } else {
        a.log->warn("PTY reader {}: store append failed: {}", a.id, r.error().display());
      }
    }
    const std::uint64_t offset = stored_at.value_or(next_offset);
    next_offset = offset + text.size();
    auto chunk = std::make_shared<const OutputChunk>(OutputChunk{offset, std::move(text)});
    std::size_t receivers = a.output_tx.send(std::move(chunk));
    a.log->debug("[PTY-READ] pid={}: broadcast sent, receivers={}", a.id, receivers);
  };

  while (true) {
    if (a.stop_flag->load()) {
      a.log->debug("PTY reader thread {}: stop flag set, exiting", a.id);
      break;
    }
    auto n = pty::read_some(a.reader, buffer);
    if (!n) {
      if (n.error() == boost::system::errc::interrupted) {
        a.log->trace("PTY reader thread {}: interrupted, retrying", a.id);
        continue;
      }
      a.log->warn("PTY reader thread {}: read error: {}", a.id, n.error().message());
      break;
    }
    if (*n == 0) {
      a.log->debug("PTY reader thread {}: EOF (process exited)", a.id);
      break;
    }
    // Whatever else the terminal holds joins this round. A program that streams output
    // fills the terminal's buffer on every read; waiting a moment for more (taking it
    // the moment it comes) lets the round grow much larger, so a flood costs far fewer
    // rounds (store rows, wake-ups, frames), while a keystroke's echo goes out at once.
    std::size_t size = *n;
    std::optional<std::chrono::steady_clock::time_point> round_end;
    while (size < buffer.size()) {
      auto more = pty::read_ready(a.reader, std::span(buffer).subspan(size));
      if (more && *more > 0) {
        size += *more;
        continue;
      }
      if (!more || size < kStreaming) break;
      const auto now = std::chrono::steady_clock::now();
      if (!round_end) round_end = now + kStreamingWindow;
      if (now >= *round_end) break;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*round_end - now);
      // Quiet for a whole pause: the program has stopped for now.
      if (!pty::wait_readable(a.reader, std::min(left, kStreamingPause))) break;
    }
    std::string text = utf8.feed(std::string_view(buffer.data(), size));
    if (a.log->should_log(spdlog::level::debug)) {
      a.log->debug("[PTY-READ] pid={}: read {} bytes, preview={}", a.id, size,
                   common::debug_quote(text, 40));
    }
    deliver(std::move(text));
    // A connected client that keeps reading but lags far behind: let the program wait
    // for it, as a real terminal would, instead of losing output on the way.
    if (a.output_tx.wait_for_readers(*a.stop_flag)) {
      a.log->debug("PTY reader thread {}: output paused for a slow client", a.id);
    }
  }
  // Bytes of a character the output never finished.
  deliver(utf8.finish());
  a.log->debug("PTY reader thread {}: thread exiting", a.id);
}

void run_reader(ReaderArgs args, std::promise<void> done, std::shared_ptr<OutputEnd> end) {
  // Linux keeps 15 characters of a thread name.
  std::string name = fmt::format("pty-reader-{}", args.id).substr(0, 15);
  ::pthread_setname_np(::pthread_self(), name.c_str());
  // read_loop owns the arguments, so the store, the sending end and the terminal are
  // released before kill_process hears that the thread is done.
  try {
    read_loop(std::move(args));
    end->finish();
    done.set_value();
  } catch (...) {
    end->finish();
    done.set_exception(std::current_exception());
  }
}

// The locale children get when the daemon has no LANG: en_US.UTF-8 where it is
// installed, else C.UTF-8, which every glibc system has (a stock Debian has no
// en_US.UTF-8, and a missing locale leaves programs with an ASCII character map).
const char* default_lang() {
  static const char* const lang = [] {
    locale_t l = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    if (!l) return "C.UTF-8";
    ::freelocale(l);
    return "en_US.UTF-8";
  }();
  return lang;
}

// Set and valid UTF-8 in the daemon's own environment.
bool has_text_env(const char* key) {
  const char* value = std::getenv(key);
  return value && common::utf8_lossy(value) == value;
}

ProcessInfo info_of(std::uint32_t id, const PtySession& s, bool running) {
  return ProcessInfo{id, s.os_pid ? std::optional(s.os_pid) : std::nullopt, s.name, std::nullopt,
                     running};
}

}  // namespace

boost::json::value to_json(const ProcessInfo& info) {
  boost::json::object o;
  o["pid"] = info.pid;
  if (info.os_pid && *info.os_pid != 0) {
    o["os_pid"] = *info.os_pid;
  } else {
    o["os_pid"] = nullptr;
  }
  o["name"] = info.name;
  if (info.path) {
    o["path"] = *info.path;
  } else {
    o["path"] = nullptr;
  }
  o["is_running"] = info.is_running;
  return o;
}

std::uint32_t ProcessManager::next_tracked_id() { return next_id.fetch_add(1); }

error::Result<ProcessInfo> ProcessManager::spawn_cli_with_size(const std::string& command,
                                                               const std::vector<std::string>& args,
                                                               std::uint16_t cols,
                                                               std::uint16_t rows,
                                                               const EnvChanges& env) {
  const auto& log = logger();
  auto pair = pty::open_pair(rows, cols);
  if (!pair) return AppError::process("Failed to open PTY: " + pair.error().message());

  pty::Command cmd{command, args, {{"TERM", "xterm-256color"}}};
  if (!has_text_env("COLORTERM")) cmd.env.emplace_back("COLORTERM", "truecolor");
  if (!has_text_env("LANG")) cmd.env.emplace_back("LANG", default_lang());
  cmd.env.insert(cmd.env.end(), env.begin(), env.end());
  auto child = pty::spawn(pair->slave, cmd);
  // Only the child may hold the slave: ours would keep the terminal open after it exits.
  pair->slave.reset();
  if (!child) {
    return AppError::process(
        fmt::format("Failed to spawn command: {}: {}", command, child.error().message()));
  }
  const auto os_pid = static_cast<std::uint32_t>((*child)->pid());

  auto reader = pty::clone(pair->master);
  if (!reader) return AppError::process("Failed to clone PTY reader: " + reader.error().message());
  auto writer = pty::clone(pair->master);
  if (!writer) return AppError::process("Failed to take PTY writer: " + writer.error().message());

  const std::uint32_t id = next_tracked_id();
  auto store = pty_store::PtyStore::new_in_memory(std::to_string(id));
  if (!store) return store.error();
  // Recordings start at the terminal's first size.
  if (auto sized = (*store)->record_resize(cols, rows); !sized) return sized.error();

  auto session = std::make_unique<PtySession>();
  session->input = std::make_shared<Input>(std::move(*writer));
  session->master = std::move(pair->master);
  session->name = command;
  session->store = *store;
  session->stop_flag = std::make_shared<std::atomic<bool>>(false);
  session->os_pid = os_pid;
  session->child = *child;
  std::promise<void> done;
  session->reader_done = done.get_future();
  try {
    session->reader_thread = std::thread(run_reader,
                                         ReaderArgs{id, std::move(*reader), session->stop_flag,
                                                    session->store, session->output_tx, log},
                                         std::move(done), session->output_end);
  } catch (const std::system_error& e) {
    return AppError::process(std::string("Failed to spawn reader thread: ") + e.what());
  }

  {
    std::lock_guard lock(table().mutex);
    table().sessions[id] = std::move(session);
  }
  log->info("Spawned CLI: {} (tracked_id={}, os_pid=Some({}), {}x{})", command, id, os_pid, cols,
            rows);
  return ProcessInfo{id, os_pid, command, std::nullopt, true};
}

error::Result<std::vector<ProcessInfo>> ProcessManager::list_processes() {
  std::lock_guard lock(table().mutex);
  std::vector<ProcessInfo> out;
  out.reserve(table().sessions.size());
  for (const auto& [id, s] : table().sessions) out.push_back(info_of(id, *s, s->child->running()));
  return out;
}

bool ProcessManager::is_session_alive(std::uint32_t id) {
  std::lock_guard lock(table().mutex);
  return table().sessions.contains(id);
}

error::Result<void> ProcessManager::kill_process(std::uint32_t id) {
  const auto& log = logger();
  std::unique_ptr<PtySession> session;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().sessions.find(id);
    if (it == table().sessions.end()) {
      return AppError::process(fmt::format("Process {} not found in sandbox", id));
    }
    session = std::move(it->second);
    table().sessions.erase(it);
  }

  session->stop_flag->store(true);
  const std::uint32_t os_pid = session->os_pid;
  if (os_pid != 0) {
    if (int err = session->child->signal(SIGTERM)) {
      return AppError::process(
          fmt::format("Failed to kill process {}: {}", os_pid, common::errno_text(err)));
    }
  }

  std::thread reader = std::move(session->reader_thread);
  std::future<void> done = std::move(session->reader_done);
  // Closes the writer (line feed and end-of-file character first), the master, and the
  // session's shares of the store and the channel.
  session.reset();

  if (reader.joinable()) {
    if (done.wait_for(kReaderWait) == std::future_status::ready) {
      reader.join();
      try {
        done.get();
        log->debug("PTY reader thread for pid={} joined successfully", id);
      } catch (...) {
        log->warn("PTY reader thread for pid={} panicked", id);
      }
    } else {
      // The child keeps its terminal open; the reader releases the store and the
      // channel whenever its read finally returns.
      log->warn("PTY reader thread for pid={} still reading after {}s; leaving it to finish", id,
                kReaderWait.count());
      reader.detach();
    }
  }
  log->info("Killed process: tracked_id={}, os_pid={}", id, os_pid);
  return {};
}

namespace {

// The input side of session id, logging the input as send_input does.
error::Result<std::shared_ptr<Input>> input_of(std::uint32_t id, std::string_view bytes) {
  const auto& log = logger();
  if (log->should_log(spdlog::level::info)) {
    log->info("[pty] send_input: pid={}, len={}, preview={}", id, bytes.size(),
              common::debug_quote(common::utf8_lossy(bytes.substr(0, 40))));
  }
  std::lock_guard lock(table().mutex);
  auto it = table().sessions.find(id);
  if (it == table().sessions.end()) {
    std::vector<std::uint32_t> ids;
    for (const auto& entry : table().sessions) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    log->warn("[pty] send_input: pid={} not found. Available PIDs: [{}]", id, fmt::join(ids, ", "));
    return AppError::process(fmt::format("Process {} not found", id));
  }
  return it->second->input;
}

}  // namespace

error::Result<std::size_t> ProcessManager::send_input_now(std::uint32_t id,
                                                          std::string_view bytes) {
  auto input = input_of(id, bytes);
  if (!input) return input.error();
  std::unique_lock lock((*input)->mutex, std::try_to_lock);
  if (!lock) return std::size_t{0};
  auto n = (*input)->writer.write_ready(bytes);
  if (!n) return AppError::process("Failed to write to PTY: " + n.error().message());
  if (*n == bytes.size()) logger()->info("[pty] send_input: written and flushed to pid={}", id);
  return *n;
}

error::Result<void> ProcessManager::send_input(std::uint32_t id, std::string_view bytes) {
  const auto& log = logger();
  auto found = input_of(id, bytes);
  if (!found) return found.error();
  std::shared_ptr<Input> input = std::move(*found);

  std::unique_lock lock(input->mutex, std::defer_lock);
  if (!lock.try_lock_for(kInputStall)) {
    return AppError::process("Failed to write to PTY: earlier input still waiting");
  }
  if (auto ec = input->writer.write_all(bytes, kInputStall)) {
    return AppError::process("Failed to write to PTY: " + ec.message());
  }
  // A descriptor has no buffer of ours to flush: the write went straight to the terminal.
  log->info("[pty] send_input: written and flushed to pid={}", id);
  return {};
}

error::Result<void> ProcessManager::resize_pty(std::uint32_t id, std::uint16_t cols,
                                               std::uint16_t rows) {
  std::shared_ptr<pty_store::PtyStore> store;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().sessions.find(id);
    if (it == table().sessions.end()) {
      return AppError::process(fmt::format("Session not found: {}", id));
    }
    if (auto ec = pty::resize(it->second->master, rows, cols)) {
      return AppError::process("Failed to resize PTY: " + ec.message());
    }
    store = it->second->store;
  }
  // For recordings; the terminal has its new size either way.
  if (auto noted = store->record_resize(cols, rows); !noted) {
    logger()->warn("[pty] resize: pid={}: not recorded: {}", id, noted.error().display());
  }
  logger()->info("[pty] resize: pid={}, cols={}, rows={}", id, cols, rows);
  return {};
}

error::Result<broadcast::Receiver> ProcessManager::subscribe_output(std::uint32_t id) {
  std::lock_guard lock(table().mutex);
  auto it = table().sessions.find(id);
  if (it == table().sessions.end()) {
    return AppError::process(fmt::format("Process {} not found", id));
  }
  return it->second->output_tx.subscribe();
}

error::Result<std::shared_ptr<const void>> ProcessManager::on_output_end(
    std::uint32_t id, std::function<void()> call) {
  std::shared_ptr<OutputEnd> end;
  {
    std::lock_guard lock(table().mutex);
    auto it = table().sessions.find(id);
    if (it == table().sessions.end()) {
      return AppError::process(fmt::format("Process {} not found", id));
    }
    end = it->second->output_end;
  }
  auto held = std::make_shared<const OutputEnd::Call>(std::move(call));
  {
    std::lock_guard lock(end->mutex);
    if (!end->ended) {
      // Calls whose waiters are gone go first, so a long session keeps no trail of them.
      std::erase_if(end->calls, [](const auto& weak) { return weak.expired(); });
      end->calls.push_back(held);
      return std::shared_ptr<const void>(held);
    }
  }
  (*held)();
  return std::shared_ptr<const void>(held);
}

error::Result<std::shared_ptr<pty_store::PtyStore>> ProcessManager::get_store(std::uint32_t id) {
  std::lock_guard lock(table().mutex);
  auto it = table().sessions.find(id);
  if (it == table().sessions.end()) {
    return AppError::process(fmt::format("Process {} not found", id));
  }
  return it->second->store;
}

}  // namespace corvel_core::process
