/*
 * Exercises the instance registry in a fresh temporary directory per test: register_instance
 * writes one pretty-printed JSON file per id, get parses it back, update_status and
 * update_window_id rewrite one field, and unregister deletes the file. Tests compare whole file
 * bytes and the sorted directory tree, so a change to field order, indentation, directory creation
 * or temporary-file handling shows up as a failure. SandboxInstance::create, the default location
 * under HOME and the registry's info log lines are checked as well. LogCapture swaps the registry
 * logger's sinks for the life of one test and puts them back when destroyed.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "common/common.hpp"
#include "instance/registry.hpp"
#include "log/log.hpp"

namespace fs = std::filesystem;
using namespace corvel_core::instance;
using corvel_core::error::AppError;

namespace {

// Eight lower-case hex digits, the only id shape the registry accepts; it is also the file stem of
// every instance file these tests read or plant.
constexpr const char* kId = "0a1b2c3d";

// Reads raw bytes so the byte-exact comparisons see the file unchanged; if the file cannot be
// opened nothing is copied and the result is an empty string.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates and writes the text as is, used to plant hand-edited, broken or empty files where the
// registry will read them.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Every path under dir, relative to it, sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // recursive_directory_iterator throws if dir is missing, so callers only pass directories that
  // exist; sorting makes the result independent of iteration order.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// port is left unset here, and the expected file text shows it as 0; window_id stays unset, and
// args can be replaced to test an empty array.
SandboxInstance sample(std::vector<std::string> args = {"-la", "/tmp"}) {
  SandboxInstance s;
  s.id = kId;
  s.pid = 1000;
  s.kind = CliKind{"ls", std::move(args)};
  s.title = "ls";
  s.status = InstanceStatus::starting();
  s.created_at = "2024-05-01 12:00:00";
  return s;
}

// Routes the registry's log lines into a string for the life of the object.
class LogCapture {
 public:
  // Members are initialised in declaration order, so logger_ is set before saved_sinks_ and
  // saved_level_ read from it. The %v pattern keeps only the message text, and the level is forced
  // to info so the Registered and Unregistered lines appear whatever level was configured.
  LogCapture()
      : logger_(corvel_core::log::get("corvel_core::instance")),
        saved_sinks_(logger_->sinks()),
        saved_level_(logger_->level()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out_);
    sink->set_pattern("%v");
    logger_->sinks() = {sink};
    logger_->set_level(spdlog::level::info);
  }
  // Replacing the sinks here drops the only sink that writes into out_, before out_ itself is
  // destroyed.
  ~LogCapture() {
    logger_->sinks() = saved_sinks_;
    logger_->set_level(saved_level_);
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> logger_;
  std::vector<spdlog::sink_ptr> saved_sinks_;
  spdlog::level::level_enum saved_level_;
};

// Restarts one position past each hit, so overlapping occurrences are all counted.
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class InstanceRegistryTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX and creates the directory, giving each test its own empty root;
  // the registry points at root/.corvel/instances, which does not exist yet, so tests can check
  // when it gets created.
  void SetUp() override {
    char tmpl[] = "/tmp/corvel-instance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    registry.emplace(root / ".corvel" / "instances");
  }
  // Removes the whole root, including anything the registry or a test created under it.
  void TearDown() override { fs::remove_all(root); }

  // The path each instance is expected to live at; tests use it to plant or inspect files
  // directly.
  fs::path file(const std::string& id) const { return registry->dir() / (id + ".json"); }

  fs::path root;
  // Emplaced in SetUp, once root is known.
  std::optional<InstanceRegistry> registry;
};

TEST_F(InstanceRegistryTest, WritesTheExactFileBytesAndReadsThemBack) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint32_t> window_id;
    std::string kind_lines, window_line;
  };
  // kind_lines and window_line are the only parts of the file that differ: a non-empty args array
  // with a null window_id, then an empty args array with a set window_id.
  const Case cases[] = {
      {{"-la", "/tmp"},
       std::nullopt,
       "      \"args\": [\n        \"-la\",\n        \"/tmp\"\n      ]\n",
       "  \"window_id\": null\n"},
      {{}, 4242, "      \"args\": []\n", "  \"window_id\": 4242\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_line);
    auto instance = sample(c.args);
    instance.window_id = c.window_id;
    // The second case registers the same id again, and the exact-text check shows the earlier file
    // was replaced.
    ASSERT_TRUE(registry->register_instance(instance).has_value());

    // The expected text fixes two-space indentation, field order, window_id written as null rather
    // than left out, and no trailing newline.
    EXPECT_EQ(read_text(file(kId)),
              "{\n"
              "  \"id\": \"0a1b2c3d\",\n"
              "  \"port\": 0,\n"
              "  \"pid\": 1000,\n"
              "  \"kind\": {\n"
              "    \"type\": \"cli\",\n"
              "    \"detail\": {\n"
              "      \"command\": \"ls\",\n" +
                  c.kind_lines +
                  "    }\n"
                  "  },\n"
                  "  \"title\": \"ls\",\n"
                  "  \"status\": {\n"
                  "    \"type\": \"Starting\"\n"
                  "  },\n"
                  "  \"created_at\": \"2024-05-01 12:00:00\",\n" +
                  c.window_line + "}");
    // The first register made the whole directory chain; the atomic write left no
    // temporary file beside the instance file.
    EXPECT_EQ(tree(root), (std::vector<std::string>{".corvel", ".corvel/instances",
                                                    ".corvel/instances/0a1b2c3d.json"}));
    // get must give back an instance equal to the registered one, so the round trip loses no
    // field.
    auto back = registry->get(kId);
    ASSERT_TRUE(back.has_value()) << back.error().payload();
    EXPECT_EQ(*back, instance);
  }
}

// The title comes from the kind: a CLI command as is, and for an app path the last component, with
// a trailing slash ignored and only the last extension dropped (archive.tar.gz gives archive.tar);
// "/" and an empty path give an empty title.
TEST(InstanceCreateTest, TakesTheTitleFromTheKindAndStartsFresh) {
  struct Case {
    InstanceKind kind;
    std::string title;
  };
  const Case cases[] = {
      {CliKind{"vim", {"notes.txt"}}, "vim"},
      {AppKind{"/Applications/Calculator.app"}, "Calculator"},
      {AppKind{"/Applications/Calculator.app/"}, "Calculator"},
      {AppKind{"/usr/bin/htop"}, "htop"},
      {AppKind{"archive.tar.gz"}, "archive.tar"},
      {AppKind{"/x/\xFFname.app"}, "\xEF\xBF\xBDname"},
      {AppKind{"/"}, ""},
      {AppKind{""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Formatting is to whole seconds, so before, created_at and after are often equal, which
    // EXPECT_LE allows.
    const auto before = corvel_core::common::format_utc_seconds(std::chrono::system_clock::now());
    const auto s = SandboxInstance::create(kId, 7, 1001, c.kind);
    const auto after = corvel_core::common::format_utc_seconds(std::chrono::system_clock::now());
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.id, kId);
    EXPECT_EQ(s.port, 7);
    EXPECT_EQ(s.pid, 1001u);
    EXPECT_EQ(s.status, InstanceStatus::starting());
    EXPECT_EQ(s.window_id, std::nullopt);
    // The fixed-width form orders like the times it stands for.
    EXPECT_LE(before, s.created_at);
    EXPECT_LE(s.created_at, after);
  }
}

// Two hand-made files must parse to the same instance: one with the window_id line removed, and
// one compact file with keys in another order, an unknown extra field and an explicit null
// window_id.
TEST_F(InstanceRegistryTest, ReadsHandEditedFiles) {
  auto instance = sample();
  instance.window_id = 7;
  ASSERT_TRUE(registry->register_instance(instance).has_value());
  std::string without_window = read_text(file(kId));
  const std::string window_line = ",\n  \"window_id\": 7";
  ASSERT_NE(without_window.find(window_line), std::string::npos);
  // The erased text includes the comma before the field, so created_at becomes the last field and
  // the JSON stays valid.
  without_window.erase(without_window.find(window_line), window_line.size());

  const std::string texts[] = {
      without_window,
      R"({"window_id": null, "extra": {"x": 1}, "created_at": "2024-05-01 12:00:00",
          "status": {"type": "Starting"}, "title": "ls", "pid": 1000, "port": 0,
          "kind": {"detail": {"args": ["-la", "/tmp"], "command": "ls"}, "type": "cli"},
          "id": "0a1b2c3d"})",
  };
  // Neither variant carries a window id, so the expectation drops the 7 registered above.
  instance.window_id.reset();
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    write_text(file(kId), text);
    auto back = registry->get(kId);
    ASSERT_TRUE(back.has_value()) << back.error().payload();
    EXPECT_EQ(*back, instance);
  }
}

TEST_F(InstanceRegistryTest, UpdatesRewriteOneFieldAndKeepTheRest) {
  auto instance = sample();
  ASSERT_TRUE(registry->register_instance(instance).has_value());

  const InstanceStatus statuses[] = {InstanceStatus::running(), InstanceStatus::stopped(),
                                     InstanceStatus::error("exit 3: \"boom\"\n"),
                                     InstanceStatus::starting()};
  // Each status is applied in turn and checked with a full get, so an update that changed any
  // other field would fail; the Error detail holds quotes and a newline to check they round-trip.
  for (const auto& status : statuses) {
    SCOPED_TRACE(status.detail);
    ASSERT_TRUE(registry->update_status(kId, status).has_value());
    instance.status = status;
    EXPECT_EQ(registry->get(kId).value(), instance);
  }
  ASSERT_TRUE(registry->update_status(kId, InstanceStatus::error("boom")).has_value());
  // An Error status is written with its type and detail on consecutive lines inside the status
  // object.
  EXPECT_NE(read_text(file(kId)).find("\"type\": \"Error\",\n    \"detail\": \"boom\"\n"),
            std::string::npos);

  // The window id update must keep the Error status set just before it.
  ASSERT_TRUE(registry->update_window_id(kId, 42).has_value());
  instance.status = InstanceStatus::error("boom");
  instance.window_id = 42;
  EXPECT_EQ(registry->get(kId).value(), instance);
}

// Reads and updates on an id with no file all give the same Instance error, and since the registry
// directory was never made, none of them creates it.
TEST_F(InstanceRegistryTest, MissingInstanceIsNotFoundAndNothingIsCreated) {
  const std::string message = "Instance '0a1b2c3d' not found";
  EXPECT_EQ(registry->update_window_id(kId, 5).error(), AppError::instance(message));
  EXPECT_EQ(registry->update_status(kId, InstanceStatus::stopped()).error(),
            AppError::instance(message));
  EXPECT_EQ(registry->get(kId).error(), AppError::instance(message));
  EXPECT_TRUE(tree(root).empty());
}

TEST_F(InstanceRegistryTest, UnregisterTwiceSucceedsAndLogsOnce) {
  LogCapture log;
  ASSERT_TRUE(registry->register_instance(sample()).has_value());
  EXPECT_TRUE(registry->unregister(kId).has_value());
  EXPECT_FALSE(fs::exists(file(kId)));
  EXPECT_TRUE(registry->unregister(kId).has_value());
  EXPECT_EQ(count(log.text(), "Registered instance: 0a1b2c3d"), 1u);
  EXPECT_EQ(count(log.text(), "Unregistered instance: 0a1b2c3d"), 1u);
}

// An id is a file name; one that is not eight lower-case hex digits must not reach a
// path, or "../victim" would read, replace or delete a file outside the registry.
TEST_F(InstanceRegistryTest, BadIdsNeverTouchTheFileSystem) {
  // The registry directory exists so a path escaping it could really reach the victim file; absent
  // repeats every call against a registry whose directory is missing.
  fs::create_directories(registry->dir());
  const fs::path victim = root / ".corvel" / "victim.json";
  const std::string victim_text = to_file_text(sample());
  write_text(victim, victim_text);
  const InstanceRegistry absent(root / "absent" / "instances");
  const auto before = tree(root);

  // Each id breaks the shape a different way: a parent path, upper case, seven and nine digits,
  // empty, a non-hex letter, a slash, dots, a leading space and a trailing newline.
  const std::string ids[] = {"../victim", "0A1B2C3D", "0a1b2c3",  "0a1b2c3d0", "",
                             "0a1b2c3g",  "0a1b/c3d", "........", " 0a1b2c3",  "0a1b2c3\n"};
  // Both registries are used through const pointers, so every method called here is callable on a
  // const registry.
  for (const InstanceRegistry* reg : {&std::as_const(*registry), &absent}) {
    for (const auto& id : ids) {
      SCOPED_TRACE(testing::PrintToString(id));
      auto instance = sample();
      instance.id = id;
      // register reports the id as invalid, reads and updates give the same not-found message a
      // missing valid id gets, and unregister succeeds without touching anything.
      EXPECT_EQ(
          reg->register_instance(instance).error(),
          AppError::instance("Failed to write registry file: invalid sandbox id '" + id + "'"));
      const auto not_found = AppError::instance("Instance '" + id + "' not found");
      EXPECT_EQ(reg->get(id).error(), not_found);
      EXPECT_EQ(reg->update_status(id, InstanceStatus::stopped()).error(), not_found);
      EXPECT_EQ(reg->update_window_id(id, 1).error(), not_found);
      EXPECT_TRUE(reg->unregister(id).has_value());
    }
  }
  // An unchanged tree shows no call created the missing directory or a file, and the victim's text
  // shows it was neither read into nor replaced.
  EXPECT_EQ(tree(root), before);
  EXPECT_EQ(read_text(victim), victim_text);
}

// The payload prefix tells read failures from parse failures: truncated, empty and incomplete JSON
// fail to parse, while bytes that are not UTF-8 and a directory in the file's place fail to read.
TEST_F(InstanceRegistryTest, ReportsFilesThatCannotBeReadOrParsed) {
  fs::create_directories(registry->dir());
  const std::string full = to_file_text(sample());
  struct Case {
    std::string text;
    std::string message;
  };
  // For the first two cases only the prefix is fixed, since the parser's own wording follows it.
  const Case cases[] = {
      {full.substr(0, full.size() / 2), "Failed to parse instance '0a1b2c3d': "},
      {"", "Failed to parse instance '0a1b2c3d': "},
      {R"({"id": "0a1b2c3d"})", "Failed to parse instance '0a1b2c3d': missing field `port`"},
      {"\xFF{}", "Failed to read instance '0a1b2c3d': stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file(kId), c.text);
    auto r = registry->get(kId);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Instance);
    EXPECT_EQ(r.error().payload().substr(0, c.message.size()), c.message);
  }
  // Out-of-range port, negative pid and a quoted window_id must each fail with the field's name in
  // the message; 65536 is just past the 16-bit range.
  const std::pair<std::string, std::string> bad_fields[] = {
      {"port", "65536"}, {"pid", "-1"}, {"window_id", "\"7\""}};
  for (const auto& [field, value] : bad_fields) {
    SCOPED_TRACE(field);
    std::string text = full;
    const std::string key = "\"" + field + "\": ";
    const auto at = text.find(key) + key.size();
    // Replaces the value up to the next comma or newline; window_id is the last field, so its
    // value ends at the newline before the closing brace.
    text.replace(at, text.find_first_of(",\n", at) - at, value);
    write_text(file(kId), text);
    auto r = registry->get(kId);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().payload().find(field), std::string::npos) << r.error().payload();
  }

  fs::remove(file(kId));
  fs::create_directory(file(kId));
  // rfind with position 0 only checks whether the payload starts with the read prefix.
  EXPECT_EQ(registry->get(kId).error().payload().rfind("Failed to read instance '0a1b2c3d': ", 0),
            0u);
}

TEST_F(InstanceRegistryTest, ReportsDirectoryAndWriteFailures) {
  // A regular file where the registry directory should be.
  fs::create_directories(root / ".corvel");
  write_text(registry->dir(), "");
  // The error names the directory step, so it can be told apart from a failed file write.
  auto r = registry->register_instance(sample());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().payload().rfind("Failed to create registry dir: ", 0), 0u);

  // A directory where the instance file should be: the rename cannot replace it.
  fs::remove(registry->dir());
  fs::create_directories(file(kId));
  r = registry->register_instance(sample());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().payload().rfind("Failed to write registry file: ", 0), 0u);
  // Only the blocking directory is left, so the failed write left no temporary file behind.
  EXPECT_EQ(tree(registry->dir()), std::vector<std::string>{"0a1b2c3d.json"});
}

// HOME is pointed at the test root only for the call and restored, or unset if it was unset,
// before any check runs.
TEST_F(InstanceRegistryTest, DefaultRegistryLivesUnderHome) {
  const char* old = std::getenv("HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("HOME", root.c_str(), 1);
  const auto dir = InstanceRegistry::default_registry().dir();
  if (saved) {
    setenv("HOME", saved->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(dir, root / ".corvel" / "instances");
  // An empty tree shows default_registry only computes the path and creates nothing.
  EXPECT_TRUE(tree(root).empty());
}

}  // namespace
