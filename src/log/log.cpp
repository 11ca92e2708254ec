#include "log/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "common/text.hpp"

namespace corvel_core::log {
namespace {

// Upper-case level names as the log format wants them (spdlog's own are lower case).
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name = "TRACE";
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

struct Registry {
  std::mutex mutex;
  bool initialised = false;
  std::vector<Directive> directives;
  spdlog::sink_ptr sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  void install_locked() {
    const char* filter = std::getenv("CORVEL_LOG");
    directives = parse_directives(filter ? filter : "");
    const char* no_color = std::getenv("NO_COLOR");
    bool colour = !(no_color && *no_color);
    auto s = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    s->set_formatter(std::move(formatter));
    sink = std::move(s);
    for (auto& [name, logger] : loggers) {
      logger->sinks() = {sink};
      logger->set_level(level_for(directives, name));
    }
    initialised = true;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  const std::string l = common::ascii_lower(common::trim(text));
  if (l == "error")
    out = spdlog::level::err;
  else if (l == "warn")
    out = spdlog::level::warn;
  else if (l == "info")
    out = spdlog::level::info;
  else if (l == "debug")
    out = spdlog::level::debug;
  else if (l == "trace")
    out = spdlog::level::trace;
  else if (l == "off")
    out = spdlog::level::off;
  else
    return false;
  return true;
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (target.substr(0, directive_target.size()) != directive_target) return false;
  return target.size() == directive_target.size() ||
         target.substr(directive_target.size(), 2) == "::";
}

}  // namespace

std::vector<Directive> parse_directives(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = common::trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    spdlog::level::level_enum level;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is a level when it names one, otherwise a target shown at every level.
      if (parse_level(item, level)) {
        out.push_back({"", level});
      } else {
        out.push_back({std::string(item), spdlog::level::trace});
      }
    } else if (parse_level(item.substr(eq + 1), level)) {
      out.push_back({std::string(common::trim(item.substr(0, eq))), level});
    }
  }
  return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives,
                                    std::string_view target) {
  spdlog::level::level_enum fallback = spdlog::level::err;
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (d.target.empty()) {
      fallback = d.level;
    } else if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best ? best->level : fallback;
}

void init() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.install_locked();
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  if (!r.initialised) r.install_locked();
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  logger->set_level(level_for(r.directives, target));
  // Each line is written through at once so that a reader of a pipe sees it live.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void flush_all() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [name, logger] : r.loggers) logger->flush();
}

}  // namespace corvel_core::log
