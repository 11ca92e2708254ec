/*
 * Builds the corvel command line with CLI11 and turns each subcommand into a request to the
 * daemon's HTTP interface. Each request prints either the daemon's JSON as it came or a text form
 * made from it. Every subcommand's callback only stores a closure in the shared `action`. Those
 * closures read option values from structs local to run, so they run after parsing, once a Client
 * for the daemon's port exists. A pre-scan rejects an unknown command word before CLI11 parses,
 * and parse errors map to the usage exit status. A CliError or other exception raised by an action
 * goes to standard error and ends the run with its own or the failure status, while wait and
 * attach report their outcome through separate status variables returned at the end.
 */
#include "cli/commands.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cli/attach.hpp"
#include "cli/client.hpp"
#include "cli/format.hpp"
#include "common/text.hpp"

// The process environment, handed to posix_spawnp so that the browser opener of "view" sees the
// same variables as this command, DISPLAY and WAYLAND_DISPLAY among them.
extern char** environ;

namespace corvel_cli {

namespace json = boost::json;

namespace {

// Options valid for every subcommand; with fallthrough set in run they may also appear after the
// subcommand's name.
struct Globals {
  // 0 means not given, and the port is then looked up by find_daemon_port; a given value is
  // limited to 1..65535 by the option's check.
  int port = 0;
  // When set, answer prints the daemon's JSON as one line instead of the text form; the wait-like
  // commands still set their exit status.
  bool json = false;
};

// Exactly count comma-separated numbers, e.g. "10,20" for --at.
template <class T>
std::vector<T> parse_list(const std::string& text, std::size_t count, const char* what) {
  std::vector<T> out;
  const char* p = text.data();
  const char* end = p + text.size();
  // Each round reads one number at p. A trailing comma leaves p at end, where from_chars fails and
  // the loop stops with p not past end, so "10,20," is refused; std::from_chars takes no spaces or
  // leading '+', so "10, 20" is refused too.
  while (p <= end) {
    T v{};
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec != std::errc()) break;
    out.push_back(v);
    // The number ran to the end of the text: p is moved one past end, the mark the check below
    // takes for a complete parse.
    if (next == end) {
      p = end + 1;
      break;
    }
    // Any character other than a comma after a number, as in "10x20", stops the loop with p still
    // on that number, which fails the check.
    if (*next != ',') break;
    p = next + 1;
  }
  // Trace "10,20" with count 2: 10 stops at ',', p moves past it, 20 stops at end, p becomes end +
  // 1 and out holds two values, so it passes. "10" alone has one value and fails, as does empty
  // text, where the first from_chars already fails.
  if (out.size() != count || p != end + 1) {
    throw CliError(
        fmt::format("{} must be {} comma-separated numbers, not '{}'", what, count, text),
        kExitUsage);
  }
  return out;
}

// Path of a per-sandbox endpoint: box("a1", "/close") gives "/box/a1/close"; id is inserted as
// typed, without escaping.
std::string box(const std::string& id, const std::string& rest) {
  return fmt::format("/box/{}{}", id, rest);
}

// Writes the exact bytes with fwrite, so binary bodies such as screenshots and casts, NUL bytes
// included, reach standard output unchanged, through the same C stream that fprintf and fflush in
// run use.
void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Replaces path's content with bytes; CliError when it cannot.
void write_file(const std::string& path, const std::string& bytes) {
  // The truncating open replaces any earlier content; a failed open leaves the stream failed, so
  // the later write and close do nothing and the single check below catches it.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  // Checked after close so that an error while flushing the buffered bytes is reported too, not
  // only a failed open or write.
  if (!f) throw CliError(fmt::format("cannot write {}", path));
}

// Prints the raw answer under --json, else the text made from it.
void answer(const Globals& g, const Reply& reply,
            const std::function<std::string(const json::value&)>& text) {
  // The body is parsed even under --json, so a reply that is not JSON fails the same way in both
  // modes.
  const json::value v = reply.json();
  print(g.json ? json_line(v) : text(v));
}

// Looks up key in v and gives a shared static null when v is no object or lacks the key. Lookups
// therefore chain, as field(field(v, "kind"), "type"), without checks; the result refers into v
// and is valid only while v lives.
const json::value& field(const json::value& v, const char* key) {
  static const json::value null;
  const auto* obj = v.if_object();
  const auto* f = obj ? obj->if_contains(key) : nullptr;
  return f ? *f : null;
}

// Width and height from a PNG's IHDR chunk; nullopt when data is not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& data) {
  static const char sig[] = "\x89PNG\r\n\x1a\n";
  // 24 bytes cover the 8-byte PNG signature, the 4-byte chunk length, the "IHDR" type at offset 12
  // and the width and height at 16 and 20; a JPEG or WebP body fails here, so only PNG data gets a
  // size.
  if (data.size() < 24 || data.compare(0, 8, sig, 8) != 0 || data.compare(12, 4, "IHDR") != 0) {
    return std::nullopt;
  }
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Big-endian read: bytes 00 00 05 00 give 0x500 = 1280. Each byte goes through unsigned char
    // so that values above 0x7f are not sign-extended.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
}

// The repeated -m/--modifier values as the JSON array of "modifiers".
json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& i : items) out.emplace_back(i);
  return out;
}

// All of a file, or of standard input for "-"; CliError when it cannot be read.
std::string read_all(const std::string& path) {
  if (path == "-") {
    // Reads standard input to its end, so "actions ID -" waits until the writer closes it.
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) throw CliError(fmt::format("cannot read {}", path));
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// {"type":"cli","detail":{...}} -> "cli".
std::string kind_cell(const json::value& kind) { return cell(field(kind, "type")); }

// {"type":"Running"} -> "running"; an error with its detail.
std::string status_cell(const json::value& status) {
  // {"type":"Failed","detail":"exit 2"} becomes "failed: exit 2"; a detail that is not a string,
  // such as an object, is left out.
  std::string text = corvel_core::common::ascii_lower(cell(field(status, "type")));
  if (const auto& detail = field(status, "detail"); detail.is_string()) {
    text += ": " + std::string(detail.as_string());
  }
  return text;
}

// The command line of a terminal sandbox, the path of an app's.
std::string what_cell(const json::value& kind) {
  const auto& detail = field(kind, "detail");
  // A string path wins: an app sandbox shows its path, and its command and args are not looked at.
  if (const auto& path = field(detail, "path"); path.is_string()) return cell(path);
  std::string text = cell(field(detail, "command"));
  // Arguments are joined with single spaces and no quoting: command "bash" with args ["-l","-c"]
  // gives "bash -l -c".
  if (const auto& args = field(detail, "args"); args.is_array()) {
    for (const auto& a : args.as_array()) text += " " + cell(a);
  }
  return text;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App app{"Drive the sandboxes of the running corvel-daemon from a shell.", "corvel"};
  app.set_version_flag("--version", std::string("corvel ") + CORVEL_VERSION);
  // CLI11 is asked for exactly one top-level subcommand per run.
  app.require_subcommand(1);
  // fallthrough lets --port and --json given after the subcommand's name reach the top-level
  // options.
  app.fallthrough();
  Globals g;
  app.add_option("--port", g.port, "the daemon's port (default: from ~/.corvel/daemon.json)")
      ->check(CLI::Range(1, 65535));
  app.add_flag("--json", g.json, "print the daemon's JSON answer as it came");

  // The chosen command's work. A callback sets it during parsing, and it runs afterwards with the
  // Client.
  std::function<void(const Client&)> action;
  // Registers f as sub's action: the callback only copies f into action, so no request is made
  // while CLI11 parses, and the work waits until the port is known and the Client built.
  auto on = [&](CLI::App* sub, std::function<void(const Client&)> f) {
    sub->callback([&action, f = std::move(f)] { action = f; });
  };

  on(app.add_subcommand("status", "show whether the daemon runs, its version and uptime"),
     [&](const Client& c) {
       // The text form shows the port the Client actually talks to, which may come from
       // find_daemon_port rather than from --port.
       answer(g, c.checked("GET", "/health"), [&](const json::value& v) {
         return fmt::format("corvel-daemon {} on port {}: {}, up {} s, {} sandbox(es)\n",
                            cell(field(v, "version")), c.port(), cell(field(v, "status")),
                            cell(field(v, "uptime_secs")), cell(field(v, "sandboxes")));
       });
     });

  on(app.add_subcommand("ls", "list the sandboxes"), [&](const Client& c) {
    answer(g, c.checked("GET", "/box/list"), [](const json::value& v) {
      std::vector<std::vector<std::string>> rows;
      // A body that is no array leaves rows empty, so format_table gets the header and no rows.
      if (v.is_array()) {
        for (const auto& e : v.as_array()) {
          rows.push_back({cell(field(e, "id")), kind_cell(field(e, "kind")),
                          status_cell(field(e, "status")), cell(field(e, "pty_pid")),
                          cell(field(e, "window_id")), cell(field(e, "display")),
                          what_cell(field(e, "kind"))});
        }
      }
      return format_table({"ID", "KIND", "STATUS", "PID", "WINDOW", "DISPLAY", "COMMAND"}, rows);
    });
  });

  // Values of "new"; 0 in cols or rows means not given, since the option checks allow only
  // 1..65535.
  struct {
    int cols = 0;
    int rows = 0;
    bool private_display = false;
    std::string screen;
    std::string app;
    std::vector<std::string> command;
  } create;
  auto* new_cmd = app.add_subcommand(
      "new",
      "create a sandbox: a command under a terminal (default: the daemon's shell), or an app");
  new_cmd->add_option("--cols", create.cols, "terminal columns")->check(CLI::Range(1, 65535));
  new_cmd->add_option("--rows", create.rows, "terminal rows")->check(CLI::Range(1, 65535));
  auto* private_opt =
      new_cmd->add_flag("--private", create.private_display,
                        "run on a display of its own (X server, buses), not the daemon's");
  // --screen is accepted only together with --private, through needs.
  new_cmd->add_option("--screen", create.screen, "private display size WxH (default 1280x800)")
      ->check(CLI::Validator(
          [](std::string& s) {
            // The format "%u%c%u%c" must match exactly three fields with 'x' in the middle:
            // "1280x800" matches three, "1280x800px" matches four and is refused, and "1280*800"
            // fails on the separator.
            unsigned w = 0, h = 0;
            char x = 0, rest = 0;
            return std::sscanf(s.c_str(), "%u%c%u%c", &w, &x, &h, &rest) == 3 && x == 'x'
                       ? std::string()
                       : "expected WxH, e.g. 1280x800";
          },
          "WxH"))
      ->needs(private_opt);
  // A launched app and a positional command exclude each other, so CLI11 refuses both together.
  auto* app_opt = new_cmd->add_option("--app", create.app, "launch a desktop app instead");
  new_cmd->add_option("command", create.command, "command and arguments, after --")
      ->excludes(app_opt);
  on(new_cmd, [&](const Client& c) {
    json::object body;
    // App mode sends only the app's name as command; cols, rows and the positional command apply
    // to terminal sandboxes only.
    if (!create.app.empty()) {
      body["mode"] = "app";
      body["command"] = create.app;
    } else {
      body["mode"] = "cli";
      // The first word is the program and the rest become args; with no command, neither field is
      // sent.
      if (!create.command.empty()) {
        body["command"] = create.command.front();
        json::array args;
        for (std::size_t i = 1; i < create.command.size(); ++i)
          args.push_back(json::value(create.command[i]));
        body["args"] = std::move(args);
      }
      // Sent only when given, which leaves the size to the daemon otherwise.
      if (create.cols) body["cols"] = create.cols;
      if (create.rows) body["rows"] = create.rows;
    }
    if (create.private_display) {
      body["display"] = "private";
      unsigned w = 0, h = 0;
      // The validator has already checked the format, so this only fails when --screen was not
      // given, and then no "screen" field is sent; "1280x800" becomes {"width":1280,"height":800}.
      if (std::sscanf(create.screen.c_str(), "%ux%u", &w, &h) == 2) {
        body["screen"] = {{"width", w}, {"height", h}};
      }
    }
    answer(g, c.checked("POST", "/box/create", json::serialize(body)),
           [](const json::value& v) { return cell(field(v, "sandbox_id")) + "\n"; });
  });

  // One id for every subcommand that takes a sandbox id; only the parsed subcommand fills it, and
  // "ui" and its subcommands all write to this same string.
  std::string id;
  // Adds the required id positional to sub and returns sub, so registration can be chained.
  auto with_id = [&](CLI::App* sub) {
    sub->add_option("id", id, "sandbox id")->required();
    return sub;
  };

  on(with_id(app.add_subcommand("close", "close a sandbox (its terminal session ends)")),
     [&](const Client& c) {
       answer(g, c.checked("POST", box(id, "/close")),
              [](const json::value& v) { return "closed " + cell(field(v, "closed")) + "\n"; });
     });

  on(with_id(app.add_subcommand("ps", "list the daemon's terminal sessions")),
     [&](const Client& c) {
       answer(g, c.checked("GET", box(id, "/processes")), [](const json::value& v) {
         std::vector<std::vector<std::string>> rows;
         if (v.is_array()) {
           for (const auto& e : v.as_array()) {
             // Only a JSON true counts as running; false, null or a missing field all show as
             // "exited".
             const auto& running = field(e, "is_running");
             rows.push_back({cell(field(e, "pid")), cell(field(e, "os_pid")),
                             running.is_bool() && running.as_bool() ? "running" : "exited",
                             cell(field(e, "name")), cell(field(e, "path"))});
           }
         }
         return format_table({"PID", "OS_PID", "STATE", "NAME", "PATH"}, rows);
       });
     });

  on(app.add_subcommand("stop", "shut the daemon down"), [&](const Client& c) {
    answer(g, c.checked("POST", "/shutdown"), [&](const json::value&) {
      return fmt::format("the daemon on port {} is shutting down\n", c.port());
    });
  });

  AttachOptions attach_opts;
  auto* attach_cmd =
      app.add_subcommand("attach", "join the sandbox's terminal (detach with Ctrl-] then q)");
  attach_cmd->add_option("id", attach_opts.sandbox_id, "sandbox id")->required();
  attach_cmd->add_flag("--read-only", attach_opts.read_only, "watch without typing");
  // attach's return value becomes the process exit status when it is not zero.
  int attach_status = 0;
  on(attach_cmd, [&](const Client& c) { attach_status = attach(c, attach_opts); });

  struct {
    std::string text;
    bool enter = false;
  } send;
  auto* send_cmd = with_id(app.add_subcommand("send", "write text to the sandbox's terminal"));
  send_cmd->add_option("text", send.text, "the bytes to write")->required();
  send_cmd->add_flag("-r,--enter", send.enter, "add a carriage return (the Enter key)");
  on(send_cmd, [&](const Client& c) {
    json::object body;
    // With -r, "\r" is appended, the byte the Enter key sends: send ID ls -r writes "ls\r".
    body["data"] = send.text + (send.enter ? "\r" : "");
    answer(g, c.checked("POST", box(id, "/pty/write"), json::serialize(body)),
           [](const json::value& v) { return "wrote " + cell(field(v, "bytes")) + " bytes\n"; });
  });

  // Values of "shot"; empty strings and zeros mean not given, and only given ones become query
  // parameters.
  struct {
    std::string out;
    std::string region;
    std::string format;
    int quality = 0;
    std::uint32_t max_width = 0;
    bool cursor = false;
  } shot;
  auto* shot_cmd = with_id(app.add_subcommand(
      "shot",
      "save a picture of the sandbox's window (to standard output when it is no terminal)"));
  shot_cmd->add_option("-o,--output", shot.out, "the file to write");
  shot_cmd->add_option("--region", shot.region, "capture this screen rectangle: X,Y,W,H");
  shot_cmd->add_option("--format", shot.format, "png (default), jpeg or webp")
      ->check(CLI::IsMember({"png", "jpeg", "webp"}));
  shot_cmd->add_option("--quality", shot.quality, "JPEG and WebP quality, 1-100 (default 80)")
      ->check(CLI::Range(1, 100));
  shot_cmd->add_option("--max-width", shot.max_width, "scale down to at most this many pixels wide")
      ->check(CLI::PositiveNumber);
  shot_cmd->add_flag("--cursor", shot.cursor, "draw the pointer into the picture");
  on(shot_cmd, [&](const Client& c) {
    std::string target = box(id, "/screenshot");
    std::vector<std::string> query;
    if (!shot.region.empty()) {
      // --region must be four integers: "10,20,300,200" gives x 10, y 20, width 300, height 200; x
      // and y may be negative.
      const auto r = parse_list<long long>(shot.region, 4, "--region");
      if (r[2] < 0 || r[3] < 0)
        throw CliError("--region width and height must not be negative", kExitUsage);
      // A region switches the request to the /region endpoint.
      target += "/region";
      query.push_back(fmt::format("x={}&y={}&width={}&height={}", r[0], r[1], r[2], r[3]));
    }
    if (!shot.format.empty()) query.push_back("format=" + shot.format);
    if (shot.quality) query.push_back(fmt::format("quality={}", shot.quality));
    if (shot.max_width) query.push_back(fmt::format("max_width={}", shot.max_width));
    if (shot.cursor) query.push_back("cursor=true");
    // The first parameter gets '?', the rest '&': a region plus --format jpeg gives
    // "/box/ID/screenshot/region?x=10&y=20&width=300&height=200&format=jpeg".
    for (std::size_t i = 0; i < query.size(); ++i) target += (i ? "&" : "?") + query[i];
    // Checked before the request, so nothing is fetched when the bytes would go to a terminal.
    if (shot.out.empty() && isatty(STDOUT_FILENO)) {
      throw CliError("not writing a PNG to a terminal: give -o FILE or redirect standard output",
                     kExitUsage);
    }
    // The body is image bytes, not JSON, so --json does not change what this command prints.
    const Reply reply = c.checked("GET", target);
    if (shot.out.empty()) {
      print(reply.body);
      return;
    }
    write_file(shot.out, reply.body);
    // Only a PNG reply yields a size; for jpeg or webp the message shows just the byte count.
    const auto size = png_size(reply.body);
    print(fmt::format("wrote {} ({} bytes{})\n", shot.out, reply.body.size(),
                      size ? fmt::format(", {}x{}", size->first, size->second) : ""));
  });

  struct {
    std::string pattern;
    std::uint64_t from = 0;
    // Seconds; the option check allows 0 to 600, fractions included.
    double timeout = 10;
    bool strip_ansi = false;
    std::uint32_t pid = 0;
  } wait;
  int wait_status = 0;
  auto* wait_cmd = with_id(app.add_subcommand(
      "wait", "wait until the terminal's output matches a pattern (RE2) and print the match"));
  wait_cmd->add_option("pattern", wait.pattern, "the RE2 pattern")->required();
  // Kept as an Option pointer so that count() can tell an explicit --from 0, the start of the
  // output, from not given, the end.
  auto* wait_from =
      wait_cmd->add_option("--from", wait.from, "output offset to look from (default: the end)");
  wait_cmd->add_option("--timeout", wait.timeout, "seconds to wait (default 10, at most 600)")
      ->check(CLI::Range(0.0, 600.0));
  wait_cmd->add_flag("--strip-ansi", wait.strip_ansi, "match the text without escape sequences");
  auto* wait_pid =
      wait_cmd->add_option("--pid", wait.pid, "the terminal session (default: the sandbox's)");
  on(wait_cmd, [&](const Client& c) {
    json::object body;
    body["pattern"] = wait.pattern;
    // pid and from go into the body only when given on the command line, since their default of 0
    // would otherwise be sent as a value.
    if (wait_pid->count()) body["pid"] = wait.pid;
    if (wait_from->count()) body["from"] = wait.from;
    // Seconds become whole milliseconds, truncated: 2.5 gives 2500, 0.0004 gives 0.
    const auto timeout_ms = static_cast<std::uint64_t>(wait.timeout * 1000);
    body["timeout_ms"] = timeout_ms;
    body["strip_ansi"] = wait.strip_ansi;
    // The daemon answers by the timeout; the connection waits a little longer.
    const Reply reply = c.request("POST", box(id, "/pty/wait"), json::serialize(body),
                                  std::chrono::seconds(timeout_ms / 1000 + 30));
    // request is used rather than checked, for its longer timeout, so an error reply is turned
    // into a CliError by hand, with the status CliError gives when none is passed.
    if (!reply.ok()) throw CliError(reply.error_text());
    const json::value v = reply.json();
    const auto& matched = field(v, "matched");
    const auto& exited = field(v, "exited");
    // Exit status: 0 on a match, kExitEnded when the reply says the output ended, kExitFailure
    // otherwise, as at the timeout; a missing or non-bool field counts as false.
    if (matched.is_bool() && matched.as_bool()) {
      wait_status = 0;
    } else {
      wait_status = exited.is_bool() && exited.as_bool() ? kExitEnded : kExitFailure;
    }
    // The status is set before printing, so under --json the exit status still tells the outcome.
    if (g.json) {
      print(json_line(v));
    } else if (wait_status == 0) {
      print(cell(field(v, "match")) + "\n");
    } else {
      std::fprintf(stderr, "corvel: %s\n",
                   wait_status == kExitEnded ? "the program's output ended before a match"
                                             : "no match before the timeout");
    }
  });

  struct {
    std::uint32_t pid = 0;
    std::string out;
  } cast;
  auto* cast_cmd = with_id(
      app.add_subcommand("cast", "save the terminal's output as an asciicast v2 recording"));
  auto* cast_pid =
      cast_cmd->add_option("--pid", cast.pid, "the terminal session (default: the sandbox's)");
  cast_cmd->add_option("-o,--output", cast.out, "the file to write (default: standard output)");
  on(cast_cmd, [&](const Client& c) {
    std::string target = box(id, "/pty/cast");
    // The session is added as a query parameter only when --pid was given on the command line.
    if (cast_pid->count()) target = with_query(target, "pid", std::to_string(cast.pid));
    const Reply reply = c.checked("GET", target);
    if (cast.out.empty()) {
      print(reply.body);
      return;
    }
    write_file(cast.out, reply.body);
    print(fmt::format("wrote {} ({} bytes)\n", cast.out, reply.body.size()));
  });

  bool no_open = false;
  auto* view_cmd = with_id(app.add_subcommand(
      "view", "print the address of the sandbox's live view and open it in a browser"));
  view_cmd->add_flag("--no-open", no_open, "only print the address");
  on(view_cmd, [&](const Client& c) {
    // The page exists only for a sandbox that does: the daemon's error otherwise.
    const std::string path = box(id, "/view");
    (void)c.checked("GET", path);
    // The address uses the port the Client connects to and the same path the check above
    // requested.
    const std::string address = fmt::format("http://127.0.0.1:{}{}", c.port(), path);
    print(address + "\n");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // The opener is started only in a graphical session, a non-empty DISPLAY or WAYLAND_DISPLAY;
    // without one, or with --no-open, the printed address is all.
    if (no_open || !((display && *display) || (wayland && *wayland))) return;
    // The opener runs on its own; its outcome is the desktop's business.
    pid_t pid = 0;
    const char* argv[] = {"xdg-open", address.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The opener's standard output and error go to /dev/null so its messages do not mix with this
    // command's output; standard input is inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Not waited for: some openers stay as long as the browser they started.
    (void)::posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv),
                         environ);
    // Freed after the spawn; a spawn that fails, for example when xdg-open is not on PATH, is
    // ignored, and the address has already been printed.
    posix_spawn_file_actions_destroy(&actions);
  });

  struct {
    double x = 0;
    double y = 0;
  } move;
  auto* move_cmd = with_id(app.add_subcommand("move", "move the pointer to a point (hover)"));
  move_cmd->add_option("x", move.x, "screen x")->required();
  move_cmd->add_option("y", move.y, "screen y")->required();
  on(move_cmd, [&](const Client& c) {
    json::object body;
    body["x"] = move.x;
    body["y"] = move.y;
    answer(g, c.checked("POST", box(id, "/input/move"), json::serialize(body)),
           [](const json::value& v) {
             // The reply's "moved" object is printed, so the point shown is the one the daemon
             // reports.
             const auto& d = field(v, "moved");
             return fmt::format("moved to {},{}\n", cell(field(d, "x")), cell(field(d, "y")));
           });
  });

  struct {
    double x = 0;
    double y = 0;
    std::string button;
    int count = 1;
    std::vector<std::string> mods;
    bool down = false;
    bool up = false;
  } click;
  auto* click_cmd = with_id(app.add_subcommand("click", "click at a point of the screen"));
  click_cmd->add_option("x", click.x, "screen x")->required();
  click_cmd->add_option("y", click.y, "screen y")->required();
  click_cmd->add_option("-b,--button", click.button, "left (default), right or middle");
  click_cmd->add_option("-n,--count", click.count, "1 (default), 2 (double) or 3 (triple)");
  // allow_extra_args(false) makes each -m take one value, so "-m ctrl 10 20" leaves 10 and 20 for
  // x and y; more modifiers need more -m.
  click_cmd->add_option("-m,--modifier", click.mods, "held around the clicks (repeatable)")
      ->allow_extra_args(false);
  auto* click_down = click_cmd->add_flag("--down", click.down, "press the button and hold it");
  click_cmd->add_flag("--up", click.up, "release a held button")->excludes(click_down);
  on(click_cmd, [&](const Client& c) {
    json::object body;
    body["x"] = click.x;
    body["y"] = click.y;
    if (!click.button.empty()) body["button"] = click.button;
    // Only non-default fields are sent: count 1 and an empty button leave the daemon's defaults.
    if (click.count != 1) body["count"] = click.count;
    if (!click.mods.empty()) body["modifiers"] = string_array(click.mods);
    // --down and --up exclude each other, so at most one of these sets action; with neither, no
    // action field is sent.
    if (click.down) body["action"] = "down";
    if (click.up) body["action"] = "up";
    answer(g, c.checked("POST", box(id, "/input/click"), json::serialize(body)),
           [](const json::value& v) {
             const auto& d = field(v, "clicked");
             const auto& edge = field(d, "action");
             // An edge reply prints as "button down left at 10,20", a full click as "clicked left
             // at 10,20".
             return fmt::format("{} {} at {},{}\n",
                                edge.is_string() ? "button " + cell(edge) : "clicked",
                                cell(field(d, "button")), cell(field(d, "x")), cell(field(d, "y")));
           });
  });

  struct {
    std::vector<std::string> points;
    std::string button;
    // -1 means not given; any value from 0 up is sent, so -d 0 asks for a motion of 0
    // milliseconds.
    long long duration = -1;
    std::vector<std::string> mods;
  } drag;
  auto* drag_cmd = with_id(app.add_subcommand(
      "drag", "press at the first point, move through the others, release at the last"));
  drag_cmd->add_option("points", drag.points, "two or more points: X,Y X,Y ...")->required();
  drag_cmd->add_option("-b,--button", drag.button, "left (default), right or middle");
  drag_cmd->add_option("-d,--duration", drag.duration, "milliseconds the motion takes (200)");
  drag_cmd->add_option("-m,--modifier", drag.mods, "held during the drag (repeatable)")
      ->allow_extra_args(false);
  on(drag_cmd, [&](const Client& c) {
    json::object body;
    json::array path;
    for (const auto& p : drag.points) {
      // Each point is "X,Y" with decimals allowed: "10.5,-3" gives [10.5,-3]; anything else is a
      // usage error before any request is made.
      const auto xy = parse_list<double>(p, 2, "a point");
      path.push_back(json::array{xy[0], xy[1]});
    }
    body["path"] = std::move(path);
    if (!drag.button.empty()) body["button"] = drag.button;
    if (drag.duration >= 0) body["duration_ms"] = drag.duration;
    if (!drag.mods.empty()) body["modifiers"] = string_array(drag.mods);
    answer(g, c.checked("POST", box(id, "/input/drag"), json::serialize(body)),
           [](const json::value& v) {
             const auto& d = field(v, "dragged");
             auto point = [](const json::value& p) {
               const auto* a = p.if_array();
               // A point that is not a two-element array shows as "?".
               return a && a->size() == 2 ? cell((*a)[0]) + "," + cell((*a)[1]) : std::string("?");
             };
             return fmt::format("dragged from {} to {}\n", point(field(d, "from")),
                                point(field(d, "to")));
           });
  });

  on(with_id(app.add_subcommand("cursor", "print where the pointer is: X,Y")),
     [&](const Client& c) {
       answer(g, c.checked("GET", box(id, "/input/cursor")), [](const json::value& v) {
         return fmt::format("{},{}\n", cell(field(v, "x")), cell(field(v, "y")));
       });
     });

  std::string actions_file;
  auto* actions_cmd = with_id(app.add_subcommand(
      "actions", "run a batch of actions from a JSON file (- for standard input)"));
  actions_cmd->add_option("file", actions_file, "{\"actions\":[...]} or just the array")
      ->required();
  on(actions_cmd, [&](const Client& c) {
    const std::string text = read_all(actions_file);
    json::value batch;
    try {
      batch = json::parse(text);
    } catch (const std::exception& e) {
      // A parse failure keeps the JSON library's message and uses CliError's default status, not
      // the usage one.
      throw CliError(fmt::format("{} is not JSON: {}", actions_file, e.what()));
    }
    // A bare array is wrapped as {"actions":[...]}, while an object is sent as it is, so both file
    // forms reach the daemon in one shape.
    if (batch.is_array()) batch = json::object{{"actions", std::move(batch)}};
    answer(g, c.checked("POST", box(id, "/input/actions"), json::serialize(batch)),
           [](const json::value& v) {
             return fmt::format("performed {} actions\n", cell(field(v, "performed")));
           });
  });

  on(with_id(app.add_subcommand("activate", "raise the sandbox's window and focus it")),
     [&](const Client& c) {
       // The endpoint is a POST with an empty JSON object as its body.
       answer(g, c.checked("POST", box(id, "/window/activate"), "{}"), [](const json::value& v) {
         return fmt::format("activated window {}\n", cell(field(v, "activated")));
       });
     });

  std::string type_text;
  auto* type_cmd = with_id(app.add_subcommand("type", "type text as key presses"));
  type_cmd->add_option("text", type_text, "the text")->required();
  on(type_cmd, [&](const Client& c) {
    json::object body;
    body["text"] = type_text;
    // The typed field is printed in its JSON form, so a string shows in quotes and with escapes:
    // "hi" prints as typed "hi".
    answer(
        g, c.checked("POST", box(id, "/input/type"), json::serialize(body)),
        [](const json::value& v) { return "typed " + json::serialize(field(v, "typed")) + "\n"; });
  });

  struct {
    std::string name;
    std::vector<std::string> mods;
    bool down = false;
    bool up = false;
  } key;
  auto* key_cmd = with_id(app.add_subcommand("key", "press a key, with modifiers held"));
  key_cmd
      ->add_option("name", key.name,
                   "key name or combo, e.g. return, a, f5, ctrl+shift+t, KP_0, XF86AudioMute")
      ->required();
  key_cmd->add_option("-m,--modifier", key.mods, "cmd, ctrl, alt/option, shift (repeatable)")
      ->allow_extra_args(false);
  auto* key_down = key_cmd->add_flag("--down", key.down, "hold the key down (until --up)");
  key_cmd->add_flag("--up", key.up, "let a held key go")->excludes(key_down);
  on(key_cmd, [&](const Client& c) {
    json::object body;
    body["key"] = key.name;
    if (!key.mods.empty()) body["modifiers"] = string_array(key.mods);
    if (key.down) body["action"] = "down";
    if (key.up) body["action"] = "up";
    answer(g, c.checked("POST", box(id, "/input/key"), json::serialize(body)),
           [](const json::value& v) {
             const auto& p = field(v, "pressed");
             std::string combo;
             // Modifiers come before the key, each followed by '+': ["ctrl","shift"] with key "t"
             // prints "pressed ctrl+shift+t".
             if (const auto& m = field(p, "modifiers"); m.is_array()) {
               for (const auto& mod : m.as_array()) combo += cell(mod) + "+";
             }
             const auto& edge = field(p, "action");
             // A held or released key prints as "key down ..." or "key up ...", a full press as
             // "pressed ...".
             const std::string verb = edge.is_string() ? "key " + cell(edge) : "pressed";
             return verb + " " + combo + cell(field(p, "key")) + "\n";
           });
  });

  struct {
    std::string direction;
    long long amount = 0;
    std::string at;
    std::vector<std::string> mods;
  } scroll;
  auto* scroll_cmd = with_id(app.add_subcommand("scroll", "turn the mouse wheel at a point"));
  scroll_cmd->add_option("direction", scroll.direction, "up, down, left or right")->required();
  scroll_cmd->add_option("amount", scroll.amount, "wheel steps")->required();
  scroll_cmd->add_option("--at", scroll.at, "the point: X,Y")->required();
  scroll_cmd->add_option("-m,--modifier", scroll.mods, "held while scrolling (repeatable)")
      ->allow_extra_args(false);
  on(scroll_cmd, [&](const Client& c) {
    // --at is parsed before the body is built, so a bad point is a usage error and no request is
    // sent.
    const auto at = parse_list<double>(scroll.at, 2, "--at");
    json::object body;
    body["x"] = at[0];
    body["y"] = at[1];
    body["direction"] = scroll.direction;
    body["amount"] = scroll.amount;
    if (!scroll.mods.empty()) body["modifiers"] = string_array(scroll.mods);
    answer(g, c.checked("POST", box(id, "/input/scroll"), json::serialize(body)),
           [&](const json::value&) {
             // The message is built from the local values, not from the reply, whose value is
             // ignored.
             return fmt::format("scrolled {} {} at {},{}\n", scroll.direction, scroll.amount, at[0],
                                at[1]);
           });
  });

  // Asks the daemon to wait at body's "timeout_ms"; prints what was found, or says on
  // standard error that nothing was (exit status 1).
  auto wait_for = [&](const Client& c, const std::string& target, const json::object& body,
                      const std::string& missed,
                      const std::function<std::string(const json::value&)>& text) {
    // The body must carry timeout_ms as a number; both callers set it before calling.
    const std::uint64_t timeout_ms = body.at("timeout_ms").to_number<std::uint64_t>();
    // The daemon answers by the timeout; the connection waits a little longer.
    const Reply reply = c.request("POST", target, json::serialize(body),
                                  std::chrono::seconds(timeout_ms / 1000 + 30));
    if (!reply.ok()) throw CliError(reply.error_text());
    const json::value v = reply.json();
    const auto& found = field(v, "found");
    // Only a JSON true in "found" counts as success; every other reply gives kExitFailure, with no
    // separate status for ended output.
    wait_status = found.is_bool() && found.as_bool() ? 0 : kExitFailure;
    // Under --json the raw reply is printed whatever the outcome, and the exit status still tells
    // it.
    if (g.json) {
      print(json_line(v));
    } else if (wait_status == 0) {
      print(text(v));
    } else {
      std::fprintf(stderr, "corvel: %s before the timeout\n", missed.c_str());
    }
  };

  struct {
    std::string wait;
    bool gone = false;
    double timeout = 10;
  } windows;
  auto* windows_cmd = with_id(
      app.add_subcommand("windows", "list the desktop's application windows, topmost first"));
  auto* windows_wait = windows_cmd->add_option(
      "--wait", windows.wait,
      "wait for a window whose title matches this RE2 pattern and print it");
  windows_cmd->add_flag("--gone", windows.gone, "with --wait: wait until no such window is listed")
      ->needs(windows_wait);
  windows_cmd
      ->add_option("--timeout", windows.timeout, "with --wait: seconds (default 10, at most 600)")
      ->check(CLI::Range(0.0, 600.0))
      ->needs(windows_wait);
  // Renders two reply shapes: an array of [id, title] pairs, and an object with a numeric
  // window_id and a title; any other shape gives no rows.
  auto window_rows = [](const json::value& v) {
    std::vector<std::vector<std::string>> rows;
    if (v.is_array()) {
      for (const auto& w : v.as_array()) {
        const auto* pair = w.if_array();
        if (pair && pair->size() == 2) rows.push_back({cell((*pair)[0]), cell((*pair)[1])});
      }
    } else if (field(v, "window_id").is_number()) {
      rows.push_back({cell(field(v, "window_id")), cell(field(v, "title"))});
    }
    return format_table({"WINDOW", "TITLE"}, rows);
  };
  // windows_wait and window_rows are captured by value, the rest by reference.
  on(windows_cmd, [&, windows_wait, window_rows](const Client& c) {
    // Without --wait this is a plain list; --gone and --timeout need --wait, so neither can be set
    // here.
    if (!windows_wait->count()) {
      answer(g, c.checked("GET", box(id, "/windows")), window_rows);
      return;
    }
    json::object body;
    body["title"] = windows.wait;
    body["gone"] = windows.gone;
    // Same truncation to milliseconds as in wait: 0.5 s gives 500.
    body["timeout_ms"] = static_cast<std::uint64_t>(windows.timeout * 1000);
    // With --gone, success prints nothing; otherwise the reply is shown as a table by window_rows.
    wait_for(c, box(id, "/windows/wait"), body,
             windows.gone ? "such a window was still listed" : "no such window",
             [&](const json::value& v) { return windows.gone ? std::string() : window_rows(v); });
  });

  struct {
    std::uint32_t window = 0;
    std::vector<std::string> find;
    std::string value;
    bool ids = false;
  } ui;
  auto* ui_cmd = app.add_subcommand(
      "ui",
      "print the accessibility tree of the sandbox's window, find elements or read a value; "
      "show, act on or wait for elements");
  // The sandbox id of "ui" itself is checked by hand: "ui element ID ..." has its own.
  ui_cmd->add_option("id", id, "sandbox id");
  auto* window_opt = ui_cmd->add_option("--window", ui.window, "another window's id");
  // --find takes a role and an optional title, as --find button or --find button OK, and cannot be
  // combined with --window.
  auto* find_opt = ui_cmd->add_option("--find", ui.find, "elements of ROLE [with TITLE]")
                       ->expected(1, 2)
                       ->excludes(window_opt);
  // --value reads one element's value and excludes both --window and --find.
  ui_cmd->add_option("--value", ui.value, "the value of the element with this id")
      ->excludes(window_opt)
      ->excludes(find_opt);
  // --ids only applies with --find and is refused without it.
  ui_cmd->add_flag("--ids", ui.ids, "with --find: print every element's id")->needs(find_opt);

  std::string element;
  auto* element_cmd =
      with_id(ui_cmd->add_subcommand("element", "show one element, its states and its actions"));
  // element is shared with "act"; only one of the two subcommands is parsed in a run.
  element_cmd->add_option("element", element, "the element's id")->required();
  on(element_cmd, [&](const Client& c) {
    answer(g, c.checked("GET", with_query(box(id, "/ui/element"), "element_id", element)),
           [](const json::value& v) {
             auto names = [&](const char* key) {
               std::string out;
               if (const auto* list = field(v, key).if_array()) {
                 // Names are joined by single spaces; a missing or non-array field gives an empty
                 // string.
                 for (const auto& n : *list) out += (out.empty() ? "" : " ") + cell(n);
                 return out;
               }
               return out;
             };
             return format_ui_outline(v) + "states: " + names("states") +
                    "\nactions: " + names("actions") + "\n";
           });
  });

  struct {
    std::string action;
    std::string argument;
  } act;
  auto* act_cmd = with_id(ui_cmd->add_subcommand(
      "act",
      "act on an element without the pointer: focus, set_text TEXT, set_value VALUE, "
      "or one of its own actions (click, press, activate, ...)"));
  act_cmd->add_option("element", element, "the element's id")->required();
  act_cmd->add_option("action", act.action, "focus, set_text, set_value or the action's name")
      ->required();
  auto* act_argument = act_cmd->add_option("argument", act.argument,
                                           "the text of set_text, the number of set_value");
  on(act_cmd, [&, act_argument](const Client& c) {
    json::object body;
    body["element_id"] = element;
    body["action"] = act.action;
    // set_text and set_value need the argument; every other action refuses one.
    if (act.action == "set_text" || act.action == "set_value") {
      if (!act_argument->count()) {
        throw CliError(act.action + " needs " + (act.action == "set_text" ? "TEXT" : "VALUE"),
                       kExitUsage);
      }
      if (act.action == "set_text") {
        body["text"] = act.argument;
      } else {
        double v = 0;
        const char* end = act.argument.data() + act.argument.size();
        // The whole argument must be a number: "0.75" passes, while "0.75x" and " 1" fail, since
        // from_chars stops at the first character it cannot use and takes no leading space.
        auto [ptr, ec] = std::from_chars(act.argument.data(), end, v);
        if (ec != std::errc() || ptr != end) {
          throw CliError(fmt::format("set_value needs a number, not '{}'", act.argument),
                         kExitUsage);
        }
        body["value"] = v;
      }
    } else if (act_argument->count()) {
      throw CliError(fmt::format("{} takes no argument", act.action), kExitUsage);
    }
    answer(g, c.checked("POST", box(id, "/ui/action"), json::serialize(body)),
           [](const json::value&) { return std::string("done\n"); });
  });

  struct {
    std::string role, title, value;
    bool gone = false;
    double timeout = 10;
    std::uint32_t window = 0;
  } ui_wait;
  auto* ui_wait_cmd = with_id(ui_cmd->add_subcommand(
      "wait", "wait for an element to appear (or go) and print it with its subtree and ids"));
  auto* wait_role = ui_wait_cmd->add_option("--role", ui_wait.role, "the element's role");
  auto* wait_title =
      ui_wait_cmd->add_option("--title", ui_wait.title, "part of its title (any case)");
  auto* wait_value =
      ui_wait_cmd->add_option("--value", ui_wait.value, "part of its value (any case)");
  ui_wait_cmd->add_flag("--gone", ui_wait.gone, "wait until no such element is left");
  ui_wait_cmd->add_option("--timeout", ui_wait.timeout, "seconds to wait (default 10, at most 600)")
      ->check(CLI::Range(0.0, 600.0));
  auto* wait_window =
      ui_wait_cmd->add_option("--window", ui_wait.window, "a window of the application to watch");
  on(ui_wait_cmd, [&, wait_role, wait_title, wait_value, wait_window](const Client& c) {
    // A wait with no criteria is refused before any request is made.
    if (!wait_role->count() && !wait_title->count() && !wait_value->count()) {
      throw CliError("give at least one of --role, --title and --value", kExitUsage);
    }
    json::object body;
    // Each criterion, and the window below, goes into the body only when given on the command
    // line.
    if (wait_role->count()) body["role"] = ui_wait.role;
    if (wait_title->count()) body["title"] = ui_wait.title;
    if (wait_value->count()) body["value"] = ui_wait.value;
    if (wait_window->count()) body["window_id"] = ui_wait.window;
    body["gone"] = ui_wait.gone;
    // Seconds to whole milliseconds, truncated, as in the other waits.
    body["timeout_ms"] = static_cast<std::uint64_t>(ui_wait.timeout * 1000);
    wait_for(c, box(id, "/ui/wait"), body,
             ui_wait.gone ? "such an element was still there" : "no such element",
             [](const json::value& v) {
               const auto& e = field(v, "element");
               // When the reply holds no element object, nothing is printed on success.
               return e.is_object() ? format_ui_outline(e) : std::string();
             });
  });

  // The tree, a search or a value: "ui ID" without a subcommand.
  const std::function<void(const Client&, CLI::Option*)> ui_action = [&](const Client& c,
                                                                         CLI::Option* window_opt) {
    // One mode per call, checked in this order: --value, then --find, then the whole tree. The
    // option rules keep --value and --find apart, so the order only decides between either of them
    // and the tree.
    if (!ui.value.empty()) {
      answer(g, c.checked("GET", with_query(box(id, "/ui/value"), "element_id", ui.value)),
             [](const json::value& v) {
               const auto& value = field(v, "value");
               return value.is_string() ? std::string(value.as_string()) + "\n" : std::string();
             });
    } else if (!ui.find.empty()) {
      json::object body;
      body["role"] = ui.find[0];
      // A role without a title sends "title": null rather than leaving the key out.
      body["title"] = ui.find.size() > 1 ? json::value(ui.find[1]) : json::value(nullptr);
      if (ui.ids) body["ids"] = true;
      answer(g, c.checked("POST", box(id, "/ui/find"), json::serialize(body)),
             [](const json::value& v) {
               std::string out;
               if (v.is_array()) {
                 for (const auto& e : v.as_array()) out += format_ui_outline(e);
               }
               return out;
             });
    } else {
      // --window is detected by count(), so --window 0 still selects the window's own path.
      const std::string target = window_opt->count()
                                     ? box(id, fmt::format("/ui/inspect/{}", ui.window))
                                     : box(id, "/ui/inspect");
      answer(g, c.checked("GET", target),
             [](const json::value& v) { return format_ui_outline(v); });
    }
  };
  ui_cmd->callback([&, ui_cmd, window_opt] {
    // A subcommand of "ui" has set its own action.
    if (!ui_cmd->get_subcommands().empty()) return;
    // RequiredError is a CLI11 ParseError, so thrown from this callback it ends in the usage exit
    // status like any other missing argument.
    if (id.empty()) throw CLI::RequiredError("id");
    // The window option pointer is captured by value; ui_action is captured by reference and lives
    // until run returns.
    action = [&, window_opt](const Client& c) { ui_action(c, window_opt); };
  });

  // The first word that is no option (nor --port's value) names the command; CLI11
  // would only say that one is required.
  for (int i = 1; i < argc; ++i) {
    // Example: "corvel --port 9000 lss" skips --port and 9000 and stops at "lss", which names no
    // subcommand, so the unknown-command message is printed.
    const std::string_view word = argv[i];
    if (word == "--port") {
      ++i;
      continue;
    }
    // Every other word starting with '-' is skipped, "--port=9000" and flags such as --json
    // included.
    if (word.starts_with("-")) continue;
    // An empty filter makes get_subcommands list all top-level subcommands, not just parsed ones,
    // since nothing is parsed yet.
    const auto subs = app.get_subcommands({});
    const bool known = std::any_of(subs.begin(), subs.end(),
                                   [&](const CLI::App* sub) { return sub->get_name() == word; });
    if (!known) {
      std::fprintf(stderr, "corvel: unknown command '%s'\n", argv[i]);
      return kExitUsage;
    }
    // Only the first such word is checked; the rest of the line is left to CLI11.
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints CLI11's message; --help and --version also arrive here as ParseErrors and
    // return 0, and any other error becomes kExitUsage.
    const int status = app.exit(e);
    return status == 0 ? 0 : kExitUsage;
  }
  try {
    // --port is range-checked to 1..65535, so it fits the uint16_t; 0 means not given and hands
    // nullopt to find_daemon_port.
    const Client client(
        find_daemon_port(g.port ? std::optional<std::uint16_t>(g.port) : std::nullopt));
    // The parsed subcommand's callback has set action, since every top-level subcommand and every
    // ui subcommand registers one.
    action(client);
    std::fflush(stdout);
    // attach's status takes precedence; otherwise wait_status, which only the wait commands change
    // from 0.
    return attach_status ? attach_status : wait_status;
  } catch (const CliError& e) {
    // Standard output is flushed before the message goes to standard error so that the two keep
    // their order when they share a destination.
    std::fflush(stdout);
    std::fprintf(stderr, "corvel: %s\n", e.what());
    return e.status();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "corvel: %s\n", e.what());
    return kExitFailure;
  }
}

}  // namespace corvel_cli
