// The `corvel` client against the real daemon: every command's output and exit status,
// on success and when the daemon refuses; `attach` driven through a pseudo-terminal.

#include <signal.h>
#include <termios.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/cli_process.hpp"
#include "support/daemon_process.hpp"
#include "support/desktop.hpp"
#include "support/ui_window.hpp"

using namespace corvel_test;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// One client run and what it must produce. `out` and `err` go through regex_match, so each pattern
// must cover the whole stream; an empty pattern means that stream must be empty.
struct Case {
  std::vector<std::string> args;
  // The exit status the client must end with. Daemon refusals give 1 and command lines refused
  // locally give 2; `wait` also uses 1 for a timeout and 3 for ended output.
  int status;
  std::string out;  ///< a regular expression the whole standard output must match
  std::string err;  ///< a regular expression the whole standard error must match
};

// Builds a trace label with each argument in single quotes, e.g. {"send", "hi"} gives corvel
// 'send' 'hi'. Quotes inside an argument are not escaped; the label is only for reading failures.
std::string describe(const std::vector<std::string>& args) {
  std::string s = "corvel";
  for (const auto& a : args) s += " '" + a + "'";
  return s;
}

// Runs the client against the daemon that owns `home` and checks status, stdout and stderr. EXPECT
// rather than ASSERT, so a wrong status still reports both outputs; SCOPED_TRACE tags every
// failure with the command line.
void expect_case(const std::filesystem::path& home, const Case& c) {
  SCOPED_TRACE(describe(c.args));
  const CliResult r = run_cli(home, c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << "stdout: " << r.out;
  EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << "stderr: " << r.err;
}

// The list entry of sandbox id, or null.
json::value list_entry(const DaemonProcess& d, const std::string& id) {
  // Fetches the whole list on every call and scans it in order; nothing is cached, so each call
  // sees the daemon's current state.
  const json::value list = d.get("/box/list").json();
  for (const auto& e : list.as_array()) {
    if (e.at("id") == json::value(id)) return e;
  }
  // A json null, not an exception, so callers can test is_object() before reading fields, as the
  // attach test does.
  return nullptr;
}

// Opens the daemon's WebSocket stream for the sandbox's PTY process, found through its pty_pid in
// the list. It waits up to 2 s for `text`; the text seen along the way is dropped.
bool has_pty_line(const DaemonProcess& d, const std::string& id, const std::string& text) {
  WsClient ws(d.port(), "/box/" + id + "/pty/ws/" +
                            std::to_string(list_entry(d, id).at("pty_pid").as_int64()));
  std::string seen;
  return ws.read_until(text, seen, 2s);
}

TEST(CliTest, TerminalCommandsPrintTheirResults) {
  DaemonProcess d;
  // `--` ends the client's own options. The shell prints "started" and then becomes cat, so the
  // process stays alive and the terminal echoes whatever is sent.
  const CliResult created = run_cli(d.home(), {"new", "--cols", "90", "--rows", "20", "--",
                                               "/bin/sh", "-c", "echo started; exec cat"});
  ASSERT_EQ(created.status, 0) << created.err;
  // `new` prints only the id and a newline; pinning that shape lets the next line strip exactly
  // one character.
  ASSERT_TRUE(std::regex_match(created.out, std::regex("[0-9a-z-]+\n"))) << created.out;
  const std::string id = created.out.substr(0, created.out.size() - 1);
  // The PTY pid as the daemon reports it; the ls and ps rows and the --pid options below must
  // agree with it.
  const std::string pid = std::to_string(list_entry(d, id).at("pty_pid").as_int64());

  // Runs in order against one sandbox. The two sends leave "hello" + " there" in the terminal: 5
  // bytes, then 6 characters plus Enter gives 7. The status line says 1 sandbox because only one
  // exists yet.
  const Case cases[] = {
      {{"status"}, 0, R"(corvel-daemon 0\.1\.0 on port \d+: ok, up \d+ s, 1 sandbox\(es\)\n)", ""},
      {{"ls"},
       0,
       "ID +KIND +STATUS +PID +WINDOW +DISPLAY +COMMAND\n" + id + " +cli +running +" + pid +
           " +- +- +/bin/sh -c echo started; exec cat\n",
       ""},
      {{"ps", id},
       0,
       "PID +OS_PID +STATE +NAME +PATH\n" + pid + R"( +\d+ +running +/bin/sh +-\n)",
       ""},
      {{"send", id, "hello"}, 0, "wrote 5 bytes\n", ""},
      {{"send", "--enter", id, " there"}, 0, "wrote 7 bytes\n", ""},
      {{"ls", "--json"}, 0, R"(\[\{"id":")" + id + R"(","kind":\{"type":"cli".*\]\n)", ""},
      {{"--json", "status"}, 0, R"(\{"status":"ok".*\}\n)", ""},
  };
  for (const auto& c : cases) expect_case(d.home(), c);
  // Both sends together form one echoed line, ended by the Enter from the second send.
  EXPECT_TRUE(has_pty_line(d, id, "hello there\r\n"));

  // An app sandbox (no desktop here, so without a window).
  const CliResult app = run_cli(d.home(), {"new", "--app", "/bin/true"});
  ASSERT_EQ(app.status, 0) << app.err;
  const std::string app_id = app.out.substr(0, app.out.size() - 1);
  // The list order of the two rows is not fixed, so the pattern accepts either row twice over
  // ({2}), in any order.
  expect_case(d.home(), {{"ls"},
                         0,
                         "ID +KIND +STATUS +PID +WINDOW +DISPLAY +COMMAND\n(" + id + " +cli .*\n|" +
                             app_id + " +app +running +- +- +- +/bin/true\n){2}",
                         ""});
  expect_case(d.home(), {{"close", app_id}, 0, "closed " + app_id + "\n", ""});

  // A PNG is not written to a terminal; the refusal comes before any request.
  CliTerminal shot_on_tty(d.home(), {"shot", id});
  // The client runs on a pseudo-terminal here, so its stdout is a terminal. It exits 2, like the
  // local command-line refusals, without contacting the daemon.
  EXPECT_EQ(shot_on_tty.wait_exit(), 2);
  EXPECT_NE(shot_on_tty.output().find("not writing a PNG to a terminal"), std::string::npos)
      << shot_on_tty.output();

  // Waits print the match (exit 0) or say why there is none (1: timeout, 3: ended).
  expect_case(d.home(), {{"wait", id, "st(a)rted", "--from", "0"}, 0, "started\n", ""});
  // With --json, `groups` lists the capture groups, here the single "(there)".
  expect_case(d.home(), {{"wait", id, "hello (there)", "--from", "0", "--json"},
                         0,
                         R"(\{"matched":true,"match":"hello there","groups":\["there"\],.*\}\n)",
                         ""});
  // "never" never appears, so after 0.2 s the client exits 1. --pid names the PTY process
  // explicitly.
  expect_case(d.home(), {{"wait", id, "never", "--timeout", "0.2", "--pid", pid},
                         1,
                         "",
                         "corvel: no match before the timeout\n"});
  TempDir casts;
  const std::string cast_file = (casts.path() / "out.cast").string();
  expect_case(d.home(),
              {{"cast", id, "-o", cast_file}, 0, "wrote " + cast_file + R"( \(\d+ bytes\)\n)", ""});
  // rfind(prefix, 0) == 0 is a starts-with test: the file must open with a header object whose
  // version is 2.
  EXPECT_EQ(slurp(cast_file).rfind(R"({"version":2,)", 0), 0u) << slurp(cast_file);
  expect_case(d.home(),
              {{"cast", id, "--pid", pid}, 0, R"(\{"version":2,[\s\S]*started[\s\S]*)", ""});
  // This command prints "bye" and exits, so its output ends; a wait that never matches then exits
  // 3 instead of running into a timeout.
  const CliResult ended = run_cli(d.home(), {"new", "--", "/bin/sh", "-c", "echo bye"});
  ASSERT_EQ(ended.status, 0) << ended.err;
  const std::string ended_id = ended.out.substr(0, ended.out.size() - 1);
  expect_case(d.home(), {{"wait", ended_id, "never", "--from", "0"},
                         3,
                         "",
                         "corvel: the program's output ended before a match\n"});
  expect_case(d.home(), {{"close", ended_id}, 0, "closed " + ended_id + "\n", ""});

  expect_case(d.home(), {{"close", id}, 0, "closed " + id + "\n", ""});
  // With every sandbox closed, only the header row remains.
  expect_case(d.home(), {{"ls"}, 0, "ID +KIND +STATUS +PID +WINDOW +DISPLAY +COMMAND\n", ""});
  expect_case(d.home(), {{"stop"}, 0, R"(the daemon on port \d+ is shutting down\n)", ""});
  EXPECT_EQ(d.wait_exit(), 0);
  // After `stop` the discovery file is gone, so `status` finds no daemon, exits 1 and names the
  // file it looked for.
  expect_case(d.home(),
              {{"status"}, 1, "", R"(corvel: no daemon is running \(no .*daemon\.json\).*\n)"});
}

TEST(CliTest, DaemonErrorsAndBadCommandLines) {
  DaemonProcess d;
  // The daemon's not-found text, passed through by the client with its "corvel: " prefix. Every
  // command that reaches the daemon with an unknown id exits 1 with it.
  const std::string missing = R"(corvel: Sandbox 'nope' not found\n)";
  const Case cases[] = {
      {{"close", "nope"}, 1, "", missing},
      {{"ps", "nope"}, 1, "", missing},
      {{"send", "nope", "x"}, 1, "", R"(corvel: .*nope.*\n)"},
      {{"attach", "nope"}, 1, "", missing},
      {{"shot", "nope", "-o", "/dev/null"}, 1, "", missing},
      {{"click", "nope", "1", "2"}, 1, "", missing},
      {{"type", "nope", "x"}, 1, "", missing},
      {{"key", "nope", "a", "-m", "ctrl"}, 1, "", missing},
      {{"scroll", "nope", "down", "1", "--at", "1,2"}, 1, "", missing},
      {{"windows", "nope"}, 1, "", missing},
      {{"ui", "nope"}, 1, "", missing},
      {{"ui", "nope", "--value", "1:0"}, 1, "", missing},
      {{"ui", "nope", "--find", "AXButton", "OK"}, 1, "", missing},
      {{"new", "--app", "/no/such/app"}, 1, "", R"(corvel: .*/no/such/app.*\n)"},
      // Refused before anything is sent.
      {{"scroll", "nope", "down", "1", "--at", "1"}, 2, "", R"(corvel: --at must be 2 .*\n)"},
      {{"shot", "nope", "--region", "1,2,3"}, 2, "", R"(corvel: --region must be 4 .*\n)"},
      {{"click", "nope"}, 2, "", R"(x is required\n[\s\S]*)"},
      {{"drag", "nope", "1,2", "3"},
       2,
       "",
       "corvel: a point must be 2 comma-separated numbers, not '3'\n"},
      {{"key", "nope", "a", "--down", "--up"}, 2, "", R"([\s\S]*excludes[\s\S]*)"},
      {{"actions", "nope", "/nonexistent/batch.json"},
       1,
       "",
       "corvel: cannot read /nonexistent/batch.json\n"},
      {{"frobnicate"}, 2, "", "corvel: unknown command 'frobnicate'\n"},
      {{"--port", "1", "frob", "status"}, 2, "", "corvel: unknown command 'frob'\n"},
      {{"wait", "nope", "x"}, 1, "", missing},
      {{"cast", "nope"}, 1, "", missing},
      {{"shot", "nope", "--format", "gif"}, 2, "", R"(--format: gif not in \{.*\}[\s\S]*)"},
      {{"shot", "nope", "--quality", "0"}, 2, "", R"([\s\S]*--quality[\s\S]*)"},
      {{"ui", "x", "--window", "1", "--find", "AXButton"}, 2, "", R"([\s\S]*excludes[\s\S]*)"},
      {{"--port", "1", "status"}, 1, "", R"(corvel: no daemon is running on port 1 .*\n)"},
  };
  // The cases that refuse the command line exit 2 before any request is sent. "--port 1 frob"
  // shows that an unknown command is reported even when the port has no daemon.
  for (const auto& c : cases) expect_case(d.home(), c);
  const char* commands[] = {"status", "ls",      "new",     "close",   "ps",   "stop",
                            "attach", "send",    "shot",    "click",   "type", "key",
                            "scroll", "windows", "ui",      "wait",    "cast", "move",
                            "drag",   "cursor",  "actions", "activate"};
  // Every listed command must answer --help with exit 0 and a usage text that names the command.
  for (const char* cmd : commands) {
    expect_case(d.home(),
                {{cmd, "--help"}, 0, std::string(R"([\s\S]*Usage: .*)") + cmd + R"([\s\S]*)", ""});
  }
}

// --- attach ------------------------------------------------------------------------

bool same_settings(const termios& a, const termios& b) {
  // Compares only the four flag words; control characters and line speeds are not compared.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag;
}

// Here "raw" means canonical input and echo are both off; other flags are not checked.
bool is_raw(const termios& t) { return (t.c_lflag & (ICANON | ECHO)) == 0; }

class AttachTest : public ::testing::Test {
 protected:
  // `d` is declared before `id`, so the daemon is built first even though `id`'s initializer uses
  // it.
  AttachTest() : id(create_shell_sandbox(d)) {}
  DaemonProcess d;
  std::string id;
};

TEST_F(AttachTest, TypesFollowsResizeDetachesAndReplays) {
  {
    CliTerminal term(d.home(), {"attach", id});
    const termios before = term.initial_settings();
    // The terminal starts in canonical mode, so seeing raw mode later proves that attach switched
    // it.
    ASSERT_FALSE(is_raw(before));
    ASSERT_TRUE(term.read_until("detach with Ctrl-] then q")) << term.output();
    // The switch to raw mode is not synchronous with the banner, so poll for it.
    ASSERT_TRUE(eventually([&] { return is_raw(term.settings()); }));
    // Only a shell that ran the line prints 42x; the echo of the typed line shows $((6*7))x
    // instead.
    term.type("echo $((6*7))x\r");
    ASSERT_TRUE(term.read_until("42x")) << term.output();
    term.type("stty size\r");
    // `stty size` prints rows, then columns: the test expects the shell to start at 30 rows and
    // 100 columns.
    ASSERT_TRUE(term.read_until("30 100")) << term.output();
    // Arguments are columns then rows, so the next `stty size` must print "40 120".
    term.resize(120, 40);
    // SIGWINCH is asynchronous: ask until the new size shows.
    ASSERT_TRUE(eventually([&] {
      term.type("stty size\r");
      return term.read_until("40 120", 300ms);
    }));
    // Ctrl-] then q detaches the client; the sandbox itself keeps running.
    term.type("\x1dq");
    EXPECT_EQ(term.wait_exit(), 0) << term.output();
    EXPECT_NE(term.output().find("detached from sandbox " + id), std::string::npos);
    // After the client exits, the terminal has the settings it had before attaching.
    EXPECT_TRUE(same_settings(term.settings(), before));
  }
  const json::value entry = list_entry(d, id);
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry.at("status").at("type"), json::value("Running"));

  CliTerminal again(d.home(), {"attach", id});
  // A new attachment replays earlier output, so 42x shows up without being typed again.
  EXPECT_TRUE(again.read_until("42x")) << again.output();
  again.type("echo back\r");
  EXPECT_TRUE(again.read_until("back\r\n")) << again.output();
  again.type("\x1dq");
  EXPECT_EQ(again.wait_exit(), 0);
}

TEST_F(AttachTest, ReadOnlyWatchesWithoutTyping) {
  CliTerminal term(d.home(), {"attach", "--read-only", id});
  ASSERT_TRUE(term.read_until("watching sandbox " + id)) << term.output();
  ASSERT_TRUE(eventually([&] { return is_raw(term.settings()); }));
  // In read-only mode this keystroke must reach neither the shell nor the screen.
  term.type("echo typed-here\r");
  ASSERT_EQ(d.post_json("/box/" + id + "/pty/write", R"({"data":"echo from-api\r"})").status, 200);
  EXPECT_TRUE(term.read_until("from-api\r\n")) << term.output();
  // The from-api line arrived after the typed line was sent, so its absence here is meaningful.
  EXPECT_EQ(term.output().find("typed-here"), std::string::npos) << term.output();
  // The detach sequence still works while watching.
  term.type("\x1dq");
  EXPECT_EQ(term.wait_exit(), 0);
}

// However the attachment ends, the terminal gets its settings back.
TEST_F(AttachTest, TerminalSettingsComeBackOnEveryEnd) {
  // One way to end an attachment. `status` is the client's expected exit: 0, or minus the signal
  // that killed it. `last_words` must appear in its output.
  struct End {
    const char* name;
    std::function<void(CliTerminal&)> end;
    int status;
    const char* last_words;
  };
  const End ends[] = {
      {"detach", [](CliTerminal& t) { t.type("\x1dq"); }, 0, "[detached from sandbox"},
      {"sandbox closed",
       [&](CliTerminal&) { ASSERT_EQ(d.post_json("/box/" + id + "/close", "").status, 200); }, 0,
       "terminal ended]"},
      // The daemon keeps the socket open after the command ends; the client notices.
      {"command exits", [](CliTerminal& t) { t.type("echo bye; exit\r"); }, 0, "terminal ended]"},
      {"SIGTERM", [](CliTerminal& t) { ::kill(t.pid(), SIGTERM); }, -SIGTERM,
       "[corvel: terminated]"},
      {"SIGHUP", [](CliTerminal& t) { ::kill(t.pid(), SIGHUP); }, -SIGHUP, "[corvel: terminated]"},
  };
  // Each way of ending gets a fresh sandbox, since the earlier ones may have been closed or
  // exited.
  for (const auto& e : ends) {
    SCOPED_TRACE(e.name);
    id = create_shell_sandbox(d);
    CliTerminal term(d.home(), {"attach", id});
    const termios before = term.initial_settings();
    ASSERT_FALSE(is_raw(before));
    ASSERT_TRUE(term.read_until("detach with Ctrl-] then q")) << term.output();
    ASSERT_TRUE(eventually([&] { return is_raw(term.settings()); }));
    e.end(term);
    // For SIGTERM and SIGHUP the client is expected to die by the signal, yet only after printing
    // its last words and restoring the terminal.
    EXPECT_EQ(term.wait_exit(), e.status) << term.output();
    EXPECT_NE(term.output().find(e.last_words), std::string::npos) << term.output();
    EXPECT_TRUE(same_settings(term.settings(), before));
  }
}

// --- the desktop commands --------------------------------------------------------

std::optional<std::pair<int, int>> png_size_of(const std::string& png) {
  // 24 bytes cover the 8-byte signature, the first chunk's length and type, and its width and
  // height.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    int v = 0;
    // Big-endian read: bytes 00 00 00 A0 give 160.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  // In PNG the first chunk must be IHDR, which holds width at offset 16 and height at offset 20.
  return std::make_pair(be32(16), be32(20));
}

TEST(CliDesktopTest, WindowsShotsAndInput) {
  PrivateDesktop desktop;
  DaemonProcess d(on_desktop(desktop));
  const std::string id = create_shell_sandbox(d);
  FixtureWindow::Options o;
  o.title = "cli window";
  o.width = 160;
  o.height = 90;
  FixtureWindow window(desktop, o);
  // Binds the fixture window to the sandbox, so the window and input commands target it.
  set_sandbox_window(d, id, window.xid());

  TempDir dir;
  const std::string file = (dir.path() / "shot.png").string();
  const std::string xid = std::to_string(window.xid());
  // Run in order, because the cursor checks read back the previous move and drag (30,40, then
  // 50,20). The x of 5000 lies outside the 160-pixel-wide window, so the daemon refuses it and the
  // client exits 1. Shift goes down and then up, so no key stays held.
  const Case cases[] = {
      {{"windows", id}, 0, "WINDOW +TITLE\n(.*\n)*" + xid + " +cli window\n(.*\n)*", ""},
      {{"shot", id, "-o", file}, 0, "wrote " + file + R"( \(\d+ bytes, 160x90\)\n)", ""},
      {{"click", id, "10", "12"}, 0, "clicked left at 10,12\n", ""},
      {{"click", id, "10", "12", "--button", "right"}, 0, "clicked right at 10,12\n", ""},
      {{"type", id, "hi"}, 0, "typed \"hi\"\n", ""},
      {{"key", id, "a", "-m", "ctrl", "-m", "shift"}, 0, "pressed ctrl\\+shift\\+a\n", ""},
      {{"scroll", id, "down", "2", "--at", "10,12"}, 0, "scrolled down 2 at 10,12\n", ""},
      {{"click", id, "5000", "5"}, 1, "", "corvel: .*\n"},
      {{"move", id, "30", "40"}, 0, "moved to 30,40\n", ""},
      {{"cursor", id}, 0, "30,40\n", ""},
      {{"click", id, "10", "12", "--count", "2", "-m", "shift"}, 0, "clicked left at 10,12\n", ""},
      {{"drag", id, "10,10", "50,20", "-d", "0"}, 0, "dragged from 10,10 to 50,20\n", ""},
      {{"cursor", id}, 0, "50,20\n", ""},
      {{"key", id, "shift", "--down"}, 0, "key down shift\n", ""},
      {{"key", id, "shift", "--up"}, 0, "key up shift\n", ""},
      {{"scroll", id, "up", "1", "--at", "10,12", "-m", "ctrl"}, 0, "scrolled up 1 at 10,12\n", ""},
      {{"activate", id}, 0, "activated window " + xid + "\n", ""},
  };
  for (const auto& c : cases) expect_case(d.home(), c);
  // The saved PNG's header must match the fixture's 160x90.
  EXPECT_EQ(png_size_of(slurp(file)), std::make_pair(160, 90));

  // A batch from a file, bare array or whole body.
  const std::string batch = (dir.path() / "batch.json").string();
  auto write_text = [](const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the client reads it.
    std::ofstream(path, std::ios::trunc) << text;
  };
  write_text(batch, R"([{"type":"move","x":7,"y":8},{"type":"pause","ms":1}])");
  // The bare-array form; the cursor check after it shows that the move really ran.
  expect_case(d.home(), {{"actions", id, batch}, 0, "performed 2 actions\n", ""});
  expect_case(d.home(), {{"cursor", id}, 0, "7,8\n", ""});
  write_text(batch, R"({"actions":[{"type":"frob"}]})");
  // The object form with an "actions" key. The daemon rejects the unknown type and its error names
  // the path actions[0].type.
  expect_case(d.home(), {{"actions", id, batch}, 1, "", "corvel: actions\\[0\\]: type: .*\n"});

  // Standard output that is not a terminal takes the PNG itself.
  const CliResult to_stdout = run_cli(d.home(), {"shot", id, "--region", "0,0,20,10"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(png_size_of(to_stdout.out), std::make_pair(20, 10));

  // A scaled JPEG with the pointer in it.
  const std::string jpeg = (dir.path() / "shot.jpg").string();
  expect_case(d.home(), {{"shot", id, "-o", jpeg, "--format", "jpeg", "--quality", "50",
                          "--max-width", "80", "--cursor"},
                         0,
                         "wrote " + jpeg + R"( \(\d+ bytes\)\n)",
                         ""});
  // The file must begin with the bytes that open a JPEG file.
  EXPECT_EQ(slurp(jpeg).substr(0, 3), "\xff\xd8\xff");
}

// Finds the first element of role in tree; its element id (pid:0:i:j...).
std::optional<std::string> element_id(const json::value& e, const std::string& role,
                                      const std::string& prefix) {
  // Depth-first, parent before children; each child's index is appended to the prefix. If the
  // child at index 2 has the match as its child 0, the result is prefix:2:0. Every node visited
  // must have "role" and "children", otherwise at() throws.
  if (e.at("role") == json::value(role)) return prefix;
  const auto& children = e.at("children").as_array();
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (auto id = element_id(children[i], role, prefix + ":" + std::to_string(i))) return id;
  }
  return std::nullopt;
}

TEST(CliDesktopTest, AccessibilityOutline) {
  PrivateDesktop desktop(true);
  UiWindow window(desktop, {});
  DaemonProcess d(on_desktop(desktop));
  const std::string id = create_shell_sandbox(d);
  set_sandbox_window(d, id, window.xid());

  const CliResult tree = run_cli(d.home(), {"ui", id});
  ASSERT_EQ(tree.status, 0) << tree.err;
  // regex_search with ^: the window must be the first line of the outline.
  EXPECT_TRUE(
      std::regex_search(tree.out, std::regex(R"(^AXWindow "UI fixture" \[\d+,\d+ \d+x\d+\]\n)")))
      << tree.out;
  // At least four spaces of indentation, so the button is nested below the window.
  EXPECT_TRUE(
      std::regex_search(tree.out, std::regex(R"(\n {4,}AXButton "OK" \[\d+,\d+ \d+x\d+\]\n)")))
      << tree.out;
  EXPECT_TRUE(std::regex_search(tree.out, std::regex(R"(\n +AXTextField = "hello" \[)")))
      << tree.out;

  const CliResult raw = run_cli(d.home(), {"ui", id, "--json"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  // The --json output is exactly the daemon's inspect document.
  EXPECT_EQ(json::parse(raw.out), d.get("/box/" + id + "/ui/inspect").json());
  // Ids start with the app's pid and :0, e.g. 1234:0 for the root, then the child indexes.
  const auto entry =
      element_id(json::parse(raw.out), "AXTextField", std::to_string(window.pid()) + ":0");
  ASSERT_TRUE(entry);

  // Run in order: set_text changes the value that the next --value reads. --find and ui wait match
  // titles without regard to case, as "ok" and "book" show. set_value with a missing or
  // non-numeric value is refused locally (2); an action the element lacks is refused by the daemon
  // (1).
  const Case cases[] = {
      // "ok" is in "Book" too.
      {{"ui", id, "--find", "AXButton", "ok"},
       0,
       R"(AXButton "OK" \[\d+,\d+ \d+x\d+\]\nAXButton "Book" \[\d+,\d+ \d+x\d+\]\n)",
       ""},
      {{"ui", id, "--value", *entry}, 0, "hello\n", ""},
      {{"ui", id, "--window", std::to_string(window.xid())},
       0,
       R"(AXWindow "UI fixture" [\s\S]*)",
       ""},
      {{"ui", id, "--window", "1"}, 1, "", "corvel: Window 1 not found\n"},
      {{"ui", id, "--find", "AXButton", "OK", "--ids"},
       0,
       R"(AXButton "OK" \[\d+,\d+ \d+x\d+\] #\d+:0:\d+(:\d+)*\nAXButton "Book" [^\n]+ #[\d:]+\n)",
       ""},
      {{"ui", "element", id, *entry},
       0,
       R"(AXTextField = "hello" \[[^\]]+\] #[\d:]+\nstates: [a-z -]*editable[a-z -]*\nactions: .*\n)",
       ""},
      {{"ui", "act", id, *entry, "set_text", "bye"}, 0, "done\n", ""},
      {{"ui", id, "--value", *entry}, 0, "bye\n", ""},
      {{"ui", "act", id, *entry, "set_value"}, 2, "", "corvel: set_value needs VALUE\n"},
      {{"ui", "act", id, *entry, "set_value", "x"},
       2,
       "",
       "corvel: set_value needs a number, not 'x'\n"},
      {{"ui", "act", id, *entry, "press"}, 1, "", R"(corvel: Element [\d:]+ has no action .*\n)"},
      {{"ui", "wait", id, "--role", "AXButton", "--title", "book"},
       0,
       R"(AXButton "Book" [^\n]+ #[\d:]+\n)",
       ""},
      {{"ui", "wait", id, "--title", "no such thing", "--timeout", "0.3"},
       1,
       "",
       "corvel: no such element before the timeout\n"},
      {{"ui", "wait", id}, 2, "", "corvel: give at least one of --role, --title and --value\n"},
      {{"windows", id, "--wait", "^UI fix"}, 0, R"(WINDOW +TITLE\n\d+ +UI fixture\n)", ""},
      {{"windows", id, "--wait", "nope", "--timeout", "0.2"},
       1,
       "",
       "corvel: no such window before the timeout\n"},
  };
  for (const auto& c : cases) expect_case(d.home(), c);
}

}  // namespace
