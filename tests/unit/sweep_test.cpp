/*
 * Checks that cleanup_dead_sandboxes removes only CLI sandboxes whose pty process is gone and
 * marks their registry entries stopped. A real sleep process is the live session, and each sandbox
 * goes into both the table and the default registry. A second sweep shows that a sandbox missing
 * from the registry is still removed.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/sandbox_table.hpp"
#include "daemon/tasks.hpp"
#include "instance/registry.hpp"
#include "process/process_manager.hpp"
#include "support/daemon_process.hpp"

using namespace corvel_core;

namespace {

// Points HOME at a temporary directory for the test's life.
class TempHome {
 public:
  TempHome() {
    // Remembering whether HOME was set at all lets the destructor unset it rather than leave an
    // empty value.
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  corvel_test::TempDir dir_;
  std::optional<std::string> old_;
};

TEST(SweepTest, DropsOnlyCliSandboxesWhoseSessionIsGone) {
  TempHome home;
  auto live = process::ProcessManager::spawn_cli_with_size("sleep", {"600"}, 80, 24);
  ASSERT_TRUE(live);
  daemon::SandboxTable sandboxes;
  auto add = [&](std::string id, instance::InstanceKind kind, std::optional<std::uint32_t> pty) {
    daemon::ManagedSandbox s;
    s.id = id;
    s.kind = kind;
    s.pty_pid = pty;
    sandboxes.insert(s);
    ASSERT_TRUE(instance::InstanceRegistry::default_registry().register_instance(
        instance::SandboxInstance::create(id, 0, pty.value_or(0), kind)));
  };
  add("0000000a", instance::CliKind{"sleep", {"600"}}, live->pid);
  // The test expects no process with pid 4'000'000'000, so this is the one sandbox the first sweep
  // removes.
  add("0000000b", instance::CliKind{"gone", {}}, 4'000'000'000u);
  // An app sandbox has no pty pid and is never swept.
  add("0000000c", instance::AppKind{"/usr/bin/app"}, std::nullopt);

  auto removed = daemon::cleanup_dead_sandboxes(sandboxes);
  EXPECT_EQ(removed, std::vector<std::string>{"0000000b"});
  EXPECT_EQ(sandboxes.size(), 2u);
  auto registry = instance::InstanceRegistry::default_registry();
  EXPECT_EQ(registry.get("0000000b")->status, instance::InstanceStatus::stopped());
  EXPECT_EQ(registry.get("0000000a")->status, instance::InstanceStatus::starting());

  // A removed instance file does not stop the sweep.
  ASSERT_TRUE(process::ProcessManager::kill_process(live->pid));
  ASSERT_TRUE(registry.unregister("0000000a"));
  EXPECT_EQ(daemon::cleanup_dead_sandboxes(sandboxes), std::vector<std::string>{"0000000a"});
  EXPECT_TRUE(sandboxes.contains("0000000c"));
}

}  // namespace
