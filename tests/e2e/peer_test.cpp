// Only the daemon's own user is served: connections from other local users are closed
// before a request is read, CORVEL_ALLOW_USERS admits named users, and the state
// directory and files are private. Connecting as another user needs root (the test
// switches a child to nobody with setpriv); those tests are skipped otherwise.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/daemon_process.hpp"
#include "support/desktop.hpp"

using namespace corvel_test;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// Sends request to the daemon from a process running as nobody; what came back before
// the daemon closed the connection.
std::string exchange_as_nobody(std::uint16_t port, const std::string& request) {
  // A refused connection may be closed before the request is written: only a failed
  // connect (status 3) counts as a failure here.
  const std::string script = fmt::format(
      "trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/{} || exit 3; printf '%s' \"$1\" >&3 2>/dev/null; "
      "timeout 10 cat <&3 2>/dev/null; exit 0",
      port);
  auto result = run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "bash",
                             "-c", script, "bash", request});
  if (result.exit_status != 0) throw std::runtime_error("nobody could not connect to the daemon");
  return result.out;
}

const std::string kCreateBody = R"({"mode":"cli","command":"/bin/true"})";
const std::string kCreate = fmt::format(
    "POST /box/create HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
    kCreateBody.size(), kCreateBody);
const std::string kHealth = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  }
};

TEST_F(PeerTest, AnotherUserIsRefusedBeforeAnyHandlerRuns) {
  DaemonProcess daemon({.env = {{"CORVEL_LOG", "warn"}}});
  EXPECT_EQ(exchange_as_nobody(daemon.port(), kCreate), "");
  EXPECT_EQ(exchange_as_nobody(daemon.port(), kHealth), "");
  EXPECT_TRUE(daemon.wait_for_output(fmt::format("Refused a connection from uid {}", kNobody)))
      << daemon.output();
  // Nothing was created; the daemon's own user (root here) is served as before.
  auto list = daemon.get("/box/list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]");
  EXPECT_TRUE(!fs::exists(daemon.instances_dir()) || fs::is_empty(daemon.instances_dir()));
}

TEST_F(PeerTest, AnotherUsersHttp2ConnectionIsRefusedToo) {
  DaemonProcess daemon({.env = {{"CORVEL_LOG", "warn"}}});
  auto result = run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "curl",
                             "-s", "-i", "--http2-prior-knowledge", "--max-time", "10",
                             fmt::format("http://127.0.0.1:{}/health", daemon.port())});
  EXPECT_NE(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(daemon.wait_for_output(fmt::format("Refused a connection from uid {}", kNobody)))
      << daemon.output();
}

TEST_F(PeerTest, AllowedUsersAreServed) {
  DaemonProcess daemon({.env = {{"CORVEL_ALLOW_USERS", fmt::format("4242, {}", kNobody)}}});
  const std::string answer = exchange_as_nobody(daemon.port(), kHealth);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(daemon.get("/health").status, 200);
}

}  // namespace

// The state directory and files are private to the user, and a directory others could
// tamper with stops the start.
TEST(PrivateStateTest, DirectoryAndFilesAreTheUsersAlone) {
  DaemonProcess daemon;
  auto created = daemon.post_json("/box/create", R"({"mode":"cli","command":"/bin/sh"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id(created.json().at("sandbox_id").as_string());
  EXPECT_EQ(mode_of(daemon.home() / ".corvel"), 0700u);
  EXPECT_EQ(mode_of(daemon.discovery_file()), 0600u);
  EXPECT_EQ(mode_of(daemon.instances_dir()), 0700u);
  EXPECT_EQ(mode_of(daemon.instances_dir() / (id + ".json")), 0600u);
}

TEST(PrivateStateTest, AStateDirectoryOthersCanChangeStopsTheStart) {
  struct Case {
    const char* name;
    unsigned mode;
    bool other_owner;
    std::string expected;
  };
  const Case cases[] = {
      {"group-writable", 0770, false, "other users can write to it (mode 0770)"},
      {"world-writable", 0777, false, "other users can write to it (mode 0777)"},
      {"another user's", 0700, true, fmt::format("it belongs to uid {}", kNobody)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && ::geteuid() != 0) continue;
    TempDir home;
    const fs::path state = home.path() / ".corvel";
    fs::create_directory(state);
    ::chmod(state.c_str(), c.mode);
    if (c.other_owner) {
      ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
    }
    DaemonProcess d({.env = {{"HOME", home.path().string()}}, .wait_ready = false});
    EXPECT_EQ(d.wait_exit(std::chrono::seconds(10)), 101);
    EXPECT_NE(d.error_output().find("Refusing to use " + state.string() + ": " + c.expected),
              std::string::npos)
        << d.error_output();
    EXPECT_FALSE(fs::exists(state / "daemon.json"));
  }
  // A private directory of the user's own that others may read is closed, and used.
  TempDir home;
  fs::create_directory(home.path() / ".corvel");
  ::chmod((home.path() / ".corvel").c_str(), 0755);
  DaemonProcess d({.env = {{"HOME", home.path().string()}}, .wait_ready = false});
  EXPECT_TRUE(eventually([&] { return fs::exists(home.path() / ".corvel" / "daemon.json"); }));
  EXPECT_EQ(mode_of(home.path() / ".corvel"), 0700u);
}
