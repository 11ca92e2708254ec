// CLI sandboxes over real HTTP: create, list, instance files, processes, close.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "support/daemon_process.hpp"

using namespace corvel_test;
namespace json = boost::json;

namespace {

// State letter of /proc/<pid>/stat, or 0 when the process is gone.
char proc_state(std::uint32_t pid) {
  // The stat file is a single line, so one getline reads all of it; when the process has gone, the
  // file cannot be opened, getline fails, and the function returns 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return 0;
  // The command name sits in parentheses and may itself contain spaces or ')', so the search runs
  // from the right for the last ')'. In "1234 (sleep) S 1 …" it finds index 11, and the state
  // letter sits two places later, at index 13.
  auto close = text.rfind(')');
  // A line that ends too early to hold a state letter also yields 0, so callers read 0 as "no
  // usable process".
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Each test gets its own DaemonProcess. SetUp runs after d is constructed and before the test
// body, so the .zshrc exists before any create call starts zsh.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty .zshrc keeps zsh from starting its first-run wizard.
    std::ofstream(d.home() / ".zshrc") << "";
  }
  // EXPECT rather than ASSERT keeps the test running and prints the daemon's body when the status
  // is wrong.
  json::object create(const std::string& body) {
    auto res = d.post_json("/box/create", body);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json().as_object();
  }
  DaemonProcess d;
};

// A create with only "mode":"cli" runs zsh with no arguments; the create answer, the list and the
// instance file must all agree on id and pid.
TEST_F(SandboxTest, DefaultCreateStartsZshAndListAndInstanceFileAgree) {
  auto created = create(R"({"mode":"cli"})");
  const std::string id(created.at("sandbox_id").as_string());
  EXPECT_EQ(id.size(), 8u);
  // The sandbox id is exactly eight lowercase hexadecimal characters.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto pty_pid = created.at("pty_pid").to_number<std::uint32_t>();
  EXPECT_GE(pty_pid, 1000u);
  EXPECT_TRUE(created.at("window_id").is_null());
  // Key order of the answer.
  EXPECT_EQ(json::serialize(created), "{\"sandbox_id\":\"" + id + "\",\"pty_pid\":" +
                                          std::to_string(pty_pid) + ",\"window_id\":null}");

  // The whole list body is compared as one string, so the key order and the absence of whitespace
  // are pinned as well as the values.
  auto list = d.get("/box/list");
  EXPECT_EQ(list.body,
            "[{\"id\":\"" + id +
                "\",\"kind\":{\"type\":\"cli\",\"detail\":{\"command\":\"zsh\",\"args\":[]}"
                "},\"status\":{\"type\":\"Running\"},\"port\":0,\"pty_pid\":" +
                std::to_string(pty_pid) + ",\"window_id\":null}]");

  auto file = json::parse(slurp(d.instances_dir() / (id + ".json"))).as_object();
  EXPECT_EQ(file.at("id"), json::value(id));
  EXPECT_EQ(file.at("pid").to_number<std::uint32_t>(), pty_pid);
  EXPECT_EQ(file.at("title"), json::value("zsh"));
  EXPECT_EQ(json::serialize(file.at("kind")),
            R"({"type":"cli","detail":{"command":"zsh","args":[]}})");
  // The file still says Starting while the list already reports Running.
  EXPECT_EQ(json::serialize(file.at("status")), R"({"type":"Starting"})");
  EXPECT_TRUE(file.at("window_id").is_null());

  // zsh really runs in an 80x24 terminal.
  WsClient ws(d.port(), "/box/" + id + "/pty/ws/" + std::to_string(pty_pid));
  // "\r" is the Enter key on the terminal, and stty size prints rows before columns, so an 80x24
  // terminal shows "24 80".
  auto write = d.post_json("/box/" + id + "/pty/write", R"({"data":"stty size\r"})");
  EXPECT_EQ(write.status, 200);
  std::string seen;
  EXPECT_TRUE(ws.read_until("24 80", seen)) << seen;

  // The only session is zsh: its pid is the PTY pid, os_pid is a separate number, and a cli
  // session has no path.
  auto procs = d.get("/box/" + id + "/processes").json().as_array();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].at("name"), json::value("zsh"));
  EXPECT_EQ(procs[0].at("pid").to_number<std::uint32_t>(), pty_pid);
  EXPECT_TRUE(procs[0].at("os_pid").is_number());
  EXPECT_TRUE(procs[0].at("path").is_null());
  EXPECT_EQ(procs[0].at("is_running"), json::value(true));
}

// stty size reports the requested 40 rows and 120 columns as "40 120"; exec cat then keeps the
// session open instead of letting it exit.
TEST_F(SandboxTest, ExplicitCommandArgsAndSize) {
  auto created = create(
      R"({"mode":"cli","command":"/bin/sh","args":["-c","stty size; exec cat"],"cols":120,"rows":40})");
  const std::string id(created.at("sandbox_id").as_string());
  const auto pid = created.at("pty_pid").to_number<std::uint32_t>();
  WsClient ws(d.port(), "/box/" + id + "/pty/ws/" + std::to_string(pid));
  std::string seen;
  EXPECT_TRUE(ws.read_until("40 120", seen)) << seen;
  auto file = json::parse(slurp(d.instances_dir() / (id + ".json")));
  EXPECT_EQ(json::serialize(file.at("kind")),
            R"({"type":"cli","detail":{"command":"/bin/sh","args":["-c","stty size; exec cat"]}})");
  // This check runs on the raw file text, so it pins the pretty-printed layout with the args
  // elements indented by eight spaces.
  EXPECT_NE(slurp(d.instances_dir() / (id + ".json")).find("\"args\": [\n        \"-c\","),
            std::string::npos);
}

TEST_F(SandboxTest, CloseRemovesRecordFileAndProcessWithoutZombie) {
  auto created = create(R"({"mode":"cli","command":"sleep","args":["600"]})");
  const std::string id(created.at("sandbox_id").as_string());
  auto procs = d.get("/box/" + id + "/processes").json().as_array();
  ASSERT_EQ(procs.size(), 1u);
  // The /proc checks use os_pid from the processes list, not the pty_pid from the create answer.
  const auto os_pid = procs[0].at("os_pid").to_number<std::uint32_t>();
  // Before the close, the process exists, so its state letter is non-zero.
  EXPECT_NE(proc_state(os_pid), 0);

  auto closed = d.request("POST", "/box/" + id + "/close");
  EXPECT_EQ(closed.status, 200);
  EXPECT_EQ(closed.body, "{\"closed\":\"" + id + "\"}");
  EXPECT_EQ(d.get("/box/list").body, "[]");
  EXPECT_FALSE(std::filesystem::exists(d.instances_dir() / (id + ".json")));
  // Gone, not a zombie waiting for the daemon to reap it.
  EXPECT_TRUE(eventually([&] { return proc_state(os_pid) == 0; })) << proc_state(os_pid);

  // A second close of the same id finds no sandbox and answers 404 with the id in the message.
  auto again = d.request("POST", "/box/" + id + "/close");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"error\":\"Sandbox '" + id + "' not found\"}");
}

// The processes endpoint of sandbox a lists the sessions of both sandboxes. b runs `true`, which
// exits at once, so the loop polls until b's entry reports is_running false.
TEST_F(SandboxTest, ProcessesListsEverySessionAndReportsExitedChildren) {
  auto a = create(R"({"mode":"cli","command":"sleep","args":["600"]})");
  auto b = create(R"({"mode":"cli","command":"true"})");
  const std::string id_a(a.at("sandbox_id").as_string());
  const auto pid_b = b.at("pty_pid").to_number<std::uint32_t>();
  json::array procs;
  ASSERT_TRUE(eventually([&] {
    procs = d.get("/box/" + id_a + "/processes").json().as_array();
    for (const auto& p : procs) {
      // Returns as soon as b's entry is found, whether it has stopped yet or not.
      if (p.at("pid").to_number<std::uint32_t>() == pid_b) return p.at("is_running") == false;
    }
    return false;
  })) << json::serialize(procs);
  EXPECT_EQ(procs.size(), 2u);
  for (const auto& p : procs) EXPECT_TRUE(p.at("os_pid").is_number());
  // An exited command's sandbox stays until it is closed.
  EXPECT_EQ(d.get("/box/list").json().as_array().size(), 2u);
  // An unknown sandbox id gives 404 on the processes endpoint too.
  EXPECT_EQ(d.get("/box/nope1234/processes").status, 404);
}

TEST_F(SandboxTest, CreateRejectsBadModesAndCommands) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Mode matching is case-sensitive, so "CLI" is refused. app mode needs a command. A spawn
  // failure is a 500 whose text goes on with the OS error, so only the prefix is compared.
  const std::vector<Case> cases = {
      {R"({"mode":"CLI"})", 400, "Unknown mode 'CLI'. Use 'cli' or 'app'."},
      {R"({"mode":"vm"})", 400, "Unknown mode 'vm'. Use 'cli' or 'app'."},
      {R"({"mode":"app"})", 400, "app mode requires 'command' (app path)"},
      {R"({"mode":"cli","command":"/no/such/program"})", 500,
       "Process error: Failed to spawn command: "},
      {R"({"mode":"cli","command":"corvel-no-such-command-on-path"})", 500,
       "Process error: Failed to spawn command: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = d.post_json("/box/create", c.body);
    EXPECT_EQ(res.status, c.status);
    auto text = std::string(res.json().at("error").as_string());
    // A prefix comparison, because the spawn errors go on with text from the operating system.
    EXPECT_EQ(text.substr(0, c.error.size()), c.error);
  }
  // Failed creates leave nothing behind: no sandbox is listed, and the instances directory is
  // either absent or empty.
  EXPECT_EQ(d.get("/box/list").body, "[]");
  EXPECT_FALSE(std::filesystem::exists(d.instances_dir()) &&
               !std::filesystem::is_empty(d.instances_dir()));
}

TEST_F(SandboxTest, FailedRegistrationStopsTheSpawnedSession) {
  // The parent is made first so that a plain file can be written where the instances directory
  // should be, which makes creating the registry directory fail.
  std::filesystem::create_directories(d.home() / ".corvel");
  std::ofstream(d.instances_dir()) << "not a directory";
  auto res = d.post_json("/box/create", R"({"mode":"cli","command":"sleep","args":["600"]})");
  // 31 is the length of "Failed to create registry dir: ", so the OS error after it is not
  // compared.
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(std::string(res.json().at("error").as_string()).substr(0, 31),
            "Failed to create registry dir: ");
  // With the obstacle removed, a create succeeds. Because the processes endpoint lists every
  // session, exactly one entry shows that the session spawned by the failed create was stopped.
  std::filesystem::remove(d.instances_dir());
  auto ok = create(R"({"mode":"cli","command":"sleep","args":["600"]})");
  auto procs = d.get("/box/" + std::string(ok.at("sandbox_id").as_string()) + "/processes")
                   .json()
                   .as_array();
  EXPECT_EQ(procs.size(), 1u) << json::serialize(procs);
}

TEST_F(SandboxTest, OutputSplitMidCharacterArrivesIntact) {
  // Lines of 25 three-byte characters: 4096-byte reads cut characters all the time.
  auto created = create(
      R"({"mode":"cli","command":"/bin/sh","args":["-c","yes '€€€€€€€€€€€€€€€€€€€€€€€€€' | head -n 20000; echo END-OF-OUTPUT; exec cat"]})");
  const std::string id(created.at("sandbox_id").as_string());
  const auto pid = created.at("pty_pid").to_number<std::uint32_t>();
  WsClient ws(d.port(), "/box/" + id + "/pty/ws/" + std::to_string(pid));
  std::string seen;
  // 20000 lines is a lot of output, so the wait is 60 s. exec cat keeps the session alive after
  // the marker line.
  ASSERT_TRUE(ws.read_until("END-OF-OUTPUT\r\n", seen, std::chrono::seconds(60)));
  // A character cut at a read boundary and replaced would show up as these three bytes, the UTF-8
  // form of U+FFFD.
  EXPECT_EQ(seen.find("\xEF\xBF\xBD"), std::string::npos);
  std::size_t euros = 0;
  // '€' is three bytes in UTF-8, so the search resumes three bytes on. Every line must arrive
  // whole: 25 × 20000 = 500000 characters.
  for (std::size_t at = seen.find("€"); at != std::string::npos; at = seen.find("€", at + 3)) {
    ++euros;
  }
  EXPECT_EQ(euros, 25u * 20000u);
}

}  // namespace
