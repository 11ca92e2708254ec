/*
 * Keeps a private copy of the daemon's environment as "KEY=value" strings, edits it with set,
 * unset and apply, and hands it to exec as a null-terminated pointer array. It also finds a
 * program by searching the directories of a PATH-style list. Edits never touch the daemon's own
 * environment, and later changes to that environment are not seen by an Environment already built.
 */
#include "process/environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

extern char** environ;

namespace corvel_core::process {

namespace {

// PATH when the daemon has none, as the C library's own lookup assumes.
constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Environment::Environment(const EnvChanges& changes) {
  // The copy is taken once, here; the changes then apply over it in order.
  for (char** e = environ; e && *e; ++e) entries_.emplace_back(*e);
  apply(changes);
}

const char* Environment::get(std::string_view key) const {
  std::size_t i = index(key);
  // index returns entries_.size() when the key is absent; otherwise the value starts past the key
  // and its '=', so "TERM=xterm" for "TERM" gives "xterm".
  return i < entries_.size() ? entries_[i].c_str() + key.size() + 1 : nullptr;
}

void Environment::set(std::string_view key, std::string_view value) {
  std::string entry = std::string(key) + "=" + std::string(value);
  // Only the first entry of the name is replaced; any later duplicate stays.
  if (std::size_t i = index(key); i < entries_.size()) {
    entries_[i] = std::move(entry);
  } else {
    entries_.push_back(std::move(entry));
  }
}

void Environment::unset(std::string_view key) {
  // Every entry of the name: a hand-made environment may hold one twice.
  std::erase_if(entries_, [&](const std::string& e) {
    // The length test keeps e[key.size()] in range, and the '=' test keeps "PATHX=..." from
    // matching "PATH".
    return e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=';
  });
}

void Environment::apply(const EnvChanges& changes) {
  for (const auto& [key, value] : changes) {
    if (value) {
      set(key, *value);
    } else {
      unset(key);
    }
  }
}

std::vector<char*> Environment::pointers() {
  std::vector<char*> out;
  // The pointers are into these strings, so any set, unset or apply afterwards may leave them
  // dangling.
  for (auto& e : entries_) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

std::size_t Environment::index(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const std::string& e) {
    return e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=';
  });
  return static_cast<std::size_t>(it - entries_.begin());
}

std::optional<std::string> find_on_path(std::string_view name, const char* path) {
  if (!path) path = std::getenv("PATH");
  std::string_view dirs = path ? std::string_view(path) : kDefaultPath;
  while (!dirs.empty()) {
    // find gives npos on the last entry, clamped to the size; "/a::/b" yields "/a", an empty entry
    // that is skipped, then "/b".
    std::size_t end = std::min(dirs.find(':'), dirs.size());
    std::string_view dir = dirs.substr(0, end);
    // On the last entry end + 1 passes the size, so the clamp empties dirs and ends the loop.
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
    if (dir.empty()) continue;
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace corvel_core::process
