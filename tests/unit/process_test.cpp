#include <fmt/format.h>
#include <gtest/gtest.h>

#include <locale.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <boost/json/serialize.hpp>

#include "process/process_manager.hpp"
#include "process/utf8_stream.hpp"

using namespace corvel_core;
using namespace corvel_core::process;
using namespace std::chrono_literals;

namespace {

constexpr auto kDeadline = 30s;
const std::string kReplacement = "\xEF\xBF\xBD";

// Polls cond until it holds or the (generous) deadline passes.
bool wait_until(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string text_of(pty_store::PtyStore& store) {
  std::string out;
  for (const auto& c : store.read_from(0).value()) out += c.data;
  return out;
}

std::optional<ProcessInfo> listed(std::uint32_t id) {
  for (const auto& p : ProcessManager::list_processes().value()) {
    if (p.pid == id) return p;
  }
  return std::nullopt;
}

bool exited(std::uint32_t id) {
  auto p = listed(id);
  return p && !p->is_running;
}

bool pid_gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Takes items until the channel closes; false if it does not within the deadline.
bool drain_until_closed(broadcast::Receiver& rx) {
  return wait_until([&] {
    while (true) {
      auto r = rx.try_recv();
      if (std::holds_alternative<broadcast::Closed>(r)) return true;
      if (std::holds_alternative<broadcast::Empty>(r)) return false;
    }
  });
}

// Sets or unsets environment variables for one scope.
class ScopedEnv {
 public:
  void set(const char* key, const char* value) {
    const char* old = std::getenv(key);
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(key, value, 1) : ::unsetenv(key);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1)
                 : ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto id : spawned_) (void)ProcessManager::kill_process(id);
  }

  ProcessInfo spawn(const std::string& command, const std::vector<std::string>& args,
                    std::uint16_t cols = 80, std::uint16_t rows = 24) {
    auto info = ProcessManager::spawn_cli_with_size(command, args, cols, rows).value();
    spawned_.push_back(info.pid);
    return info;
  }

  bool store_contains(std::uint32_t id, const std::string& needle) {
    auto store = ProcessManager::get_store(id).value();
    return wait_until([&] { return text_of(*store).find(needle) != std::string::npos; });
  }

  // An interactive shell has started and prints its prompt.
  bool wait_for_prompt(std::uint32_t id) {
    auto store = ProcessManager::get_store(id).value();
    return wait_until([&] {
      auto text = text_of(*store);
      return text.find("# ") != std::string::npos || text.find("$ ") != std::string::npos;
    });
  }

  // The command's output once expected_bytes of it have arrived. (Waiting for the
  // command to exit is not enough: ending the session then may cut its reader short.)
  std::string output_of(const std::string& command, const std::vector<std::string>& args,
                        std::size_t expected_bytes, std::uint16_t cols = 80,
                        std::uint16_t rows = 24) {
    auto store = ProcessManager::get_store(spawn(command, args, cols, rows).pid).value();
    EXPECT_TRUE(wait_until([&] { return store->total_bytes() >= expected_bytes; }));
    return text_of(*store);
  }

  std::vector<std::uint32_t> spawned_;
};

TEST_F(ProcessTest, TrackedIdsComeFromOneCounterShared) {
  auto a = ProcessManager::next_tracked_id();
  auto b = ProcessManager::next_tracked_id();
  EXPECT_GE(a, 1000u);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(spawn("/bin/sh", {"-c", "true"}).pid, b + 1);
}

TEST_F(ProcessTest, ChildGetsTerminalSizeEnvironmentAndHome) {
  auto home =
      std::filesystem::temp_directory_path() / ("corvel-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const auto cwd = std::filesystem::canonical(home).string();
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Without LANG: en_US.UTF-8 where it is installed, else C.UTF-8.
  locale_t us = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
  const std::string default_lang = us ? "en_US.UTF-8" : "C.UTF-8";
  if (us) ::freelocale(us);
  struct Case {
    const char* lang;
    const char* colorterm;
    const char* shell;
    std::string expected;  // TERM|LANG|COLORTERM|SHELL|cwd
  };
  const Case cases[] = {
      {"C.UTF-8", "24bit", "/bin/custom-shell",
       "xterm-256color|C.UTF-8|24bit|/bin/custom-shell|" + cwd},
      {nullptr, nullptr, nullptr,
       "xterm-256color|" + default_lang + "|truecolor|" + std::string(pw->pw_shell) + "|" + cwd},
  };
  const char* kShowEnv =
      R"sh(stty size; printf '%s|%s|%s|%s|%s\n' "$TERM" "$LANG" "$COLORTERM" "$SHELL" "$(pwd -P)")sh";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv env;
    env.set("HOME", home.c_str());
    env.set("TERM", "dumb");
    env.set("LANG", c.lang);
    env.set("COLORTERM", c.colorterm);
    env.set("SHELL", c.shell);
    const std::string expected = "40 120\r\n" + c.expected + "\r\n";
    EXPECT_EQ(output_of("sh", {"-c", kShowEnv}, expected.size(), 120, 40), expected);
  }
  std::filesystem::remove_all(home);
}

TEST_F(ProcessTest, ResizeAndInputReachTheShell) {
  auto id = spawn("/bin/sh", {}).pid;
  ASSERT_TRUE(wait_for_prompt(id));
  ASSERT_TRUE(ProcessManager::resize_pty(id, 100, 30));
  ASSERT_TRUE(ProcessManager::send_input(id, "stty size\n"));
  EXPECT_TRUE(store_contains(id, "stty size\r\n30 100\r\n"));
}

TEST_F(ProcessTest, SubscribersGetEachChunkAtItsStoreOffset) {
  auto id = spawn("/bin/cat", {}).pid;
  auto rx = ProcessManager::subscribe_output(id).value();
  ASSERT_TRUE(ProcessManager::send_input(id, "hello\n"));
  ASSERT_TRUE(ProcessManager::send_input(id, "w\xC3\xB6rld\n"));

  // Echo plus cat's copy of both lines.
  const std::size_t expected_bytes =
      2 * std::string("hello\r\n").size() + 2 * std::string("w\xC3\xB6rld\r\n").size();
  std::vector<pty_store::PtyChunk> received;
  std::size_t bytes = 0;
  ASSERT_TRUE(wait_until([&] {
    for (auto r = rx.try_recv(); std::holds_alternative<broadcast::Item>(r); r = rx.try_recv()) {
      const auto& chunk = *std::get<broadcast::Item>(r);
      received.push_back({chunk.offset, chunk.text});
      bytes += chunk.text.size();
    }
    return bytes >= expected_bytes;
  }));
  EXPECT_EQ(bytes, expected_bytes);
  auto stored = ProcessManager::get_store(id).value()->read_from(0).value();
  EXPECT_EQ(received, stored);
}

TEST_F(ProcessTest, CharacterCutBetweenReadsArrivesWhole) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  // The first euro sign straddles byte 4096, the end of a full first read; the run
  // after it is cut wherever later reads end.
  std::string euros;
  for (int i = 0; i < 20000; ++i) euros += "\xE2\x82\xAC";
  const std::string straddling = std::string(4095, 'a') + euros;
  const Case cases[] = {
      {"split", straddling, straddling},
      {"truncated at the end", "ok\xE2\x82", "ok" + kReplacement},
      {"invalid byte",
       "a\xFF"
       "b",
       "a" + kReplacement + "b"},
  };
  const auto file = std::filesystem::temp_directory_path() /
                    ("corvel-process-test-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file, std::ios::binary) << c.output;
    auto out = output_of("/bin/cat", {file.string()}, c.expected.size());
    EXPECT_EQ(out.size(), c.expected.size());
    EXPECT_TRUE(out == c.expected)
        << "first difference at byte "
        << std::mismatch(out.begin(), out.end(), c.expected.begin(), c.expected.end()).first -
               out.begin();
  }
  std::filesystem::remove(file);
}

TEST_F(ProcessTest, CommandThatCannotStartFailsWithoutSession) {
  for (const char* command :
       {"corvel-no-such-command", "/nonexistent/dir/cmd", "/etc/passwd", "/tmp"}) {
    SCOPED_TRACE(command);
    auto sessions = ProcessManager::list_processes().value().size();
    auto before = ProcessManager::next_tracked_id();
    auto r = ProcessManager::spawn_cli_with_size(command, {}, 80, 24);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::AppError::Kind::Process);
    EXPECT_EQ(r.error().payload().rfind("Failed to spawn command: ", 0), 0u) << r.error().payload();
    EXPECT_EQ(ProcessManager::next_tracked_id(), before + 1);
    EXPECT_EQ(ProcessManager::list_processes().value().size(), sessions);
  }
}

TEST_F(ProcessTest, KillEndsSessionChildAndChannelThenIdIsUnknown) {
  auto info = spawn("/bin/sh", {});
  const auto id = info.pid;
  // At its prompt an interactive shell ignores SIGTERM and ends on the end-of-file
  // character written when the terminal is closed.
  ASSERT_TRUE(wait_for_prompt(id));
  auto rx = ProcessManager::subscribe_output(id).value();

  ASSERT_TRUE(ProcessManager::kill_process(id));
  EXPECT_FALSE(ProcessManager::is_session_alive(id));
  EXPECT_FALSE(listed(id));
  EXPECT_TRUE(drain_until_closed(rx));
  // Gone from /proc means collected: a zombie would still be listed there.
  EXPECT_TRUE(wait_until([&] { return pid_gone(static_cast<pid_t>(*info.os_pid)); }));

  struct Case {
    const char* operation;
    std::function<error::Result<void>()> call;
    std::string expected;
  };
  const std::string sid = std::to_string(id);
  const Case cases[] = {
      {"kill", [&] { return ProcessManager::kill_process(id); },
       "Process " + sid + " not found in sandbox"},
      {"input", [&] { return ProcessManager::send_input(id, "x"); },
       "Process " + sid + " not found"},
      {"resize", [&] { return ProcessManager::resize_pty(id, 80, 24); },
       "Session not found: " + sid},
      {"subscribe",
       [&]() -> error::Result<void> {
         if (auto r = ProcessManager::subscribe_output(id); !r) return r.error();
         return {};
       },
       "Process " + sid + " not found"},
      {"store",
       [&]() -> error::Result<void> {
         if (auto r = ProcessManager::get_store(id); !r) return r.error();
         return {};
       },
       "Process " + sid + " not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error::AppError::process(c.expected));
  }
}

TEST_F(ProcessTest, KillReturnsWhileChildKeepsItsTerminal) {
  // Ignores SIGTERM and the hangup, and echoes nothing of the line feed and
  // end-of-file character written at close, so the reader stays blocked.
  auto info =
      spawn("/bin/sh", {"-c", R"(stty -echo; trap "" TERM HUP; echo ready; exec sleep 300)"});
  const auto pid = static_cast<pid_t>(*info.os_pid);
  ASSERT_TRUE(store_contains(info.pid, "ready"));
  std::weak_ptr<pty_store::PtyStore> store = ProcessManager::get_store(info.pid).value();
  auto rx = ProcessManager::subscribe_output(info.pid).value();

  auto killed =
      std::async(std::launch::async, [&] { return ProcessManager::kill_process(info.pid); });
  if (killed.wait_for(kDeadline) != std::future_status::ready) {
    ::kill(pid, SIGKILL);
    FAIL() << "kill_process waited for a reader that cannot finish";
  }
  EXPECT_TRUE(killed.get());
  EXPECT_FALSE(ProcessManager::is_session_alive(info.pid));
  ASSERT_FALSE(pid_gone(pid)) << "the child was meant to survive SIGTERM";

  // Once the terminal really closes, the left-behind reader lets go of everything.
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(drain_until_closed(rx));
  EXPECT_TRUE(wait_until([&] { return store.expired(); }));
  EXPECT_TRUE(wait_until([&] { return pid_gone(pid); }));
}

TEST_F(ProcessTest, InputIntoStalledTerminalBlocksNoOtherCaller) {
  auto info = spawn("/bin/sh", {"-c", "stty raw -echo; echo ready; exec sleep 300"});
  ASSERT_TRUE(store_contains(info.pid, "ready"));
  // Far more than the kernel buffers for a program that never reads.
  auto sent = std::async(std::launch::async, [id = info.pid] {
    return ProcessManager::send_input(id, std::string(16 << 20, 'x'));
  });
  // Let the write fill the terminal and stall before others come.
  std::this_thread::sleep_for(200ms);
  auto listed_all = std::async(std::launch::async, [] { return ProcessManager::list_processes(); });
  if (listed_all.wait_for(kDeadline) != std::future_status::ready) {
    ::kill(static_cast<pid_t>(*info.os_pid), SIGKILL);
    FAIL() << "list_processes waited for another session's input";
  }
  EXPECT_NE(sent.wait_for(0s), std::future_status::ready);

  // Ending the session ends the stalled write too.
  EXPECT_TRUE(ProcessManager::kill_process(info.pid));
  ASSERT_EQ(sent.wait_for(kDeadline), std::future_status::ready);
  auto r = sent.get();
  ASSERT_FALSE(r);
  // On a loaded machine the write may not have begun before the kill.
  const std::string why = r.error().payload();
  EXPECT_TRUE(why.rfind("Failed to write to PTY: ", 0) == 0 ||
              why == fmt::format("Process {} not found", info.pid))
      << why;
}

TEST_F(ProcessTest, ExitedCommandStaysRegisteredButNotRunning) {
  auto info = spawn("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(wait_until([&] { return exited(info.pid); }));
  EXPECT_TRUE(ProcessManager::is_session_alive(info.pid));
  EXPECT_EQ(*listed(info.pid),
            (ProcessInfo{info.pid, info.os_pid, "/bin/sh", std::nullopt, false}));
  // Killing a session whose command already ended still succeeds.
  EXPECT_TRUE(ProcessManager::kill_process(info.pid));
}

TEST(ProcessInfoJsonTest, KeysInOrderWithNullsForUnknown) {
  struct Case {
    ProcessInfo info;
    const char* json;
  };
  const Case cases[] = {
      {{1000, 4242, "/bin/sh", std::nullopt, true},
       R"({"pid":1000,"os_pid":4242,"name":"/bin/sh","path":null,"is_running":true})"},
      {{1001, 0, "vim", std::nullopt, false},
       R"({"pid":1001,"os_pid":null,"name":"vim","path":null,"is_running":false})"},
      {{1002, std::nullopt, "app", "/opt/app", true},
       R"({"pid":1002,"os_pid":null,"name":"app","path":"/opt/app","is_running":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boost::json::serialize(to_json(c.info)), c.json);
  }
}

TEST(ProcessUtf8StreamTest, TextCutAnywhereIntoThreePiecesReassembles) {
  const std::string text =
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"
      "b";  // a é € 𝄞 b
  for (std::size_t i = 0; i <= text.size(); ++i) {
    for (std::size_t j = i; j <= text.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + "," + std::to_string(j));
      Utf8Stream s;
      std::string out = s.feed(text.substr(0, i));
      out += s.feed(text.substr(i, j - i));
      out += s.feed(text.substr(j));
      out += s.finish();
      EXPECT_EQ(out, text);
    }
  }
}

// Cutting text into pieces of at most n bytes at character boundaries gives the text
// back, every piece whole characters and none empty, for every n a character fits in.
TEST(ProcessUtf8StreamTest, CutsAtCharacterBoundariesWithinTheLimit) {
  const std::string text =
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"
      "b\xF0\x9D\x84\x9E\xE2\x82\xAC";  // a é € 𝄞 b 𝄞 €
  for (std::size_t limit = 4; limit <= text.size() + 1; ++limit) {
    SCOPED_TRACE(limit);
    std::string joined;
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t cut = utf8_cut(rest, limit);
      ASSERT_GT(cut, 0u);
      ASSERT_LE(cut, limit);
      // A piece ends between characters: the byte after it starts one.
      if (cut < rest.size()) {
        EXPECT_NE(static_cast<unsigned char>(rest[cut]) & 0xC0, 0x80);
      }
      joined.append(rest.substr(0, cut));
      rest.remove_prefix(cut);
    }
    EXPECT_EQ(joined, text);
  }
  EXPECT_EQ(utf8_cut("\xE2\x82\xAC"
                     "x",
                     3),
            3u);
  EXPECT_EQ(utf8_cut("x\xE2\x82\xAC", 3), 1u);
}

TEST(ProcessUtf8StreamTest, InvalidBytesAreReplacedNotHeldBack) {
  struct Case {
    std::string first;
    std::string then_fed;  // what the next feed returns after first's
    std::string expected;  // both feeds and finish
  };
  const Case cases[] = {
      // Cannot start or continue a character: replaced at once, nothing held.
      {"a\xFF", "b", "a" + kReplacement + "b"},
      {"\xE0\x80", "\x80", kReplacement + kReplacement + kReplacement},
      {"\x80", "", kReplacement},
      // A cut-off character whose next byte does not continue it.
      {"x\xE2\x82", "y", "x" + kReplacement + "y"},
      // The stream ends mid-character.
      {"z\xF0\x9F\x98", "", "z" + kReplacement},
  };
  for (const auto& c : cases) {
    Utf8Stream s;
    std::string out = s.feed(c.first);
    out += s.feed(c.then_fed);
    out += s.finish();
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
