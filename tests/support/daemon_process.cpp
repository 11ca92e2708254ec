/*
 * Starts corvel-daemon as a child with a temporary home and its own block of loopback ports, and
 * offers blocking HTTP, raw TCP and WebSocket clients for talking to it. Each client runs its own
 * Asio io_context and drives it with run_until, so time-outs are measured here rather than by the
 * daemon. DaemonProcess owns its TempDir, an optional PortClaim and the child. Unless told not to,
 * its constructor waits until the discovery file names the child and /health answers 200, and the
 * port from that file then feeds every request. The daemon's standard output and error go to files
 * in the home and are read again on each call.
 */
#include "support/daemon_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

extern char** environ;

namespace corvel_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvel-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the name is unique
  // when it returns.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    // Names are compared exactly; since http_request lowercases them, callers pass lower-case
    // names, and with duplicate headers the first wins.
    if (k == name) return v;
  }
  return std::nullopt;
}

boost::json::value HttpResponse::json() const { return boost::json::parse(body); }

std::string HttpResponse::error() const {
  try {
    // Any exception, from unparsable JSON, a missing key or a non-string value, falls through to
    // the fallback text.
    return std::string(json().at("error").as_string());
  } catch (const std::exception&) {
    return "<no error in " + body + ">";
  }
}

namespace {

// Runs the context until done() or the deadline; false on time-out.
template <class Done>
bool run_until(asio::io_context& ioc, Done done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // restart is needed because a context that ran out of work stays stopped, and WsClient reuses
  // one context across calls; run_one_for runs at most one handler before done() is checked again.
  ioc.restart();
  while (!done()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    ioc.run_one_for(left);
  }
  return true;
}

}  // namespace

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(timeout);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  // prepare_payload sets Content-Length, so a POST with an empty body still sends Content-Length:
  // 0.
  if (!body.empty() || method == "POST") req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD response can announce a length without a body; skip keeps the parser from waiting for
  // one.
  if (method == "HEAD") parser.skip(true);
  bool done = false;
  beast::error_code ec;
  http::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  if (!run_until(
          ioc, [&] { return done; }, timeout))
    throw std::runtime_error("HTTP timeout");
  if (ec) throw std::runtime_error("HTTP read failed: " + ec.message());
  auto res = parser.release();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string name(f.name_string());
    // Header names are lowercased so header() lookups need not care how the server spelled them.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace_back(name, std::string(f.value()));
  }
  out.body = res.body();
  return out;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(bytes));
  std::string out;
  std::array<char, 4096> buf;
  bool done = false;
  // std::function lets the handler re-arm a read with itself; each read appends what arrived
  // before checking the error, and the read that reports end of stream or a failure ends the loop.
  std::function<void(beast::error_code, std::size_t)> on_read = [&](beast::error_code ec,
                                                                    std::size_t n) {
    out.append(buf.data(), n);
    if (ec) {
      done = true;
      return;
    }
    socket.async_read_some(asio::buffer(buf), on_read);
  };
  socket.async_read_some(asio::buffer(buf), on_read);
  // The time-out result is ignored: on time-out the bytes read so far are returned.
  run_until(
      ioc, [&] { return done; }, timeout);
  return out;
}

PortClaim::PortClaim() {
  // Start where this process's id points, so that concurrent claims rarely try the same
  // block first.
  const unsigned start = static_cast<unsigned>(::getpid()) % kBlocks;
  for (unsigned i = 0; i < kBlocks; ++i) {
    // With pid 12345, start is 345 and the first try is port 16000 + 345 × 4 = 17380; later tries
    // walk the blocks upward and wrap from block 999 (port 19996) to block 0.
    const auto port = static_cast<std::uint16_t>(kFirst + ((start + i) % kBlocks) * kBlock);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without SO_REUSEADDR: nobody else binds this port while the claim holds it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
      fd_ = fd;
      claimed_ = port;
      return;
    }
    ::close(fd);
  }
  throw std::runtime_error("no free block of test ports from 16000 on");
}

PortClaim::~PortClaim() { ::close(fd_); }

std::string PortClaim::range() const {
  // For a claim on 16000 this gives "16001-16003": the claimed port itself never goes to the
  // daemon.
  return std::to_string(claimed_ + 1) + "-" + std::to_string(claimed_ + kBlock - 1);
}

DaemonProcess::DaemonProcess(Options options) {
  std::map<std::string, std::string> env;
  // The daemon starts from this process's environment, parsed into a sorted map so later entries
  // replace earlier ones by name.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home_.path().string();
  env["NO_COLOR"] = "1";
  // CORVEL_LOG keeps an inherited value and defaults to info otherwise.
  if (!env.count("CORVEL_LOG")) env["CORVEL_LOG"] = "info";
  // Any CORVEL_PORTS entry in the options, even one that unsets it, skips the claim, so no block
  // is claimed.
  if (!options.env.count("CORVEL_PORTS")) {
    ports_.emplace();
    env["CORVEL_PORTS"] = ports_->range();
  }
  // The options are applied last, so they override every value set above, HOME included.
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  // storage must stay alive until execve, because envp points into its strings.
  std::vector<std::string> storage;
  for (const auto& [k, v] : env) storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  auto out_path = home_.path() / "daemon.stdout";
  auto err_path = home_.path() / "daemon.stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // The child writes stdout and stderr into the home and calls setpgid(0, 0) to lead a process
  // group of its own before exec; an exec failure ends it with status 127.
  if (pid_ == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::setpgid(0, 0);
    const char* argv[] = {CORVEL_DAEMON_PATH, nullptr};
    ::execve(CORVEL_DAEMON_PATH, const_cast<char**>(argv), envp.data());
    ::_exit(127);
  }
  if (!options.wait_ready) return;
  auto discovery = discovery_file();
  bool ready = eventually(
      [&] {
        // A child that already exited ends the wait at once; the check below turns that into the
        // exception.
        if (wait_exit(std::chrono::milliseconds(0))) return true;
        std::error_code ec;
        if (!std::filesystem::exists(discovery, ec)) return false;
        boost::json::error_code jec;
        auto v = boost::json::parse(slurp(discovery), jec);
        // The file is accepted only once it parses and names this child's pid; a partly written
        // file makes this poll fail and the next one retry.
        if (jec || !v.is_object() || v.at("pid").to_number<pid_t>() != pid_) return false;
        port_ = v.at("port").to_number<std::uint16_t>();
        try {
          return http_request(port_, "GET", "/health", "", {}, std::chrono::seconds(2)).status ==
                 200;
        } catch (...) {
          return false;
        }
      },
      std::chrono::seconds(20));
  if (!ready || exited_) {
    throw std::runtime_error("daemon did not become ready; output:\n" + output() + "\nstderr:\n" +
                             error_output());
  }
}

DaemonProcess::~DaemonProcess() {
  // A daemon that died on its own while a test still used it is a finding: show why.
  if (pid_ > 0 && !exited_ && wait_exit(std::chrono::milliseconds(0)) && status_ != 0) {
    std::fprintf(stderr, "corvel-daemon ended with status %d; stderr:\n%s\nlast output:\n%s\n",
                 status_, error_output().c_str(),
                 output().substr(output().size() > 4000 ? output().size() - 4000 : 0).c_str());
    return;
  }
  if (pid_ > 0 && !exited_) {
    // Kill the daemon and whatever it started (its process group, then its sessions).
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

HttpResponse DaemonProcess::post_json(const std::string& target, const std::string& body) const {
  return request("POST", target, body, {{"content-type", "application/json"}});
}

HttpResponse DaemonProcess::request(
    const std::string& method, const std::string& target, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) const {
  return http_request(port_, method, target, body, headers);
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  // Once reaped, the status is cached, because waitpid cannot report the same child twice.
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void DaemonProcess::send_signal(int sig) const { ::kill(pid_, sig); }

std::string DaemonProcess::output() const { return slurp(home_.path() / "daemon.stdout"); }

std::string DaemonProcess::error_output() const { return slurp(home_.path() / "daemon.stderr"); }

bool DaemonProcess::wait_for_output(const std::string& text,
                                    std::chrono::milliseconds timeout) const {
  return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

struct WsClient::Impl {
  asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  // Beast allows one pending read per stream; reading keeps start_read from starting a second, and
  // failed keeps it from reading after an error.
  bool reading = false;
  std::deque<std::pair<bool, std::string>> messages;
  beast::error_code error;
  bool failed = false;

  void start_read() {
    if (reading || failed) return;
    reading = true;
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      reading = false;
      if (ec) {
        error = ec;
        failed = true;
        return;
      }
      messages.emplace_back(ws.got_binary(), beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
    });
  }
};

WsClient::WsClient(std::uint16_t port, const std::string& target) : impl_(new Impl) {
  beast::get_lowest_layer(impl_->ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->ws.read_message_max(512 * 1024 * 1024);
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

WsClient::~WsClient() = default;

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

void WsClient::close() {
  beast::error_code ec;
  impl_->ws.close(beast::websocket::close_code::normal, ec);
}

std::optional<std::pair<bool, std::string>> WsClient::read(std::chrono::milliseconds timeout) {
  auto& im = *impl_;
  // Queued messages are returned before a failure is reported. On time-out the read stays pending:
  // the next call does not start another and resumes running the context, so no message is lost.
  // ended_ is set only when the read failed, not on time-out.
  if (im.messages.empty()) {
    im.start_read();
    run_until(
        im.ioc, [&] { return !im.messages.empty() || im.failed; }, timeout);
  }
  if (!im.messages.empty()) {
    auto m = std::move(im.messages.front());
    im.messages.pop_front();
    return m;
  }
  if (im.failed) ended_ = true;
  return std::nullopt;
}

bool WsClient::read_until(const std::string& text, std::string& collected,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // collected may already hold text from earlier calls, and both text and binary payloads are
  // appended.
  while (collected.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto m = read(left);
    if (!m) return collected.find(text) != std::string::npos;
    collected += m->second;
  }
  return true;
}

ScriptSandbox create_script_sandbox(const DaemonProcess& daemon, const std::string& script,
                                    const std::string& shell) {
  boost::json::object body;
  body["mode"] = "cli";
  body["command"] = shell;
  // For shell /bin/sh and script "echo hi" the body is
  // {"mode":"cli","command":"/bin/sh","args":["-c","echo hi"]}.
  body["args"] = boost::json::array{"-c", script};
  auto res = daemon.post_json("/box/create", boost::json::serialize(body));
  if (res.status != 200) throw std::runtime_error("creating a sandbox failed: " + res.body);
  const auto o = res.json().as_object();
  // The answer must carry sandbox_id and pty_pid; ScriptSandbox::ws_path builds the terminal's
  // WebSocket path from them.
  return {std::string(o.at("sandbox_id").as_string()), o.at("pty_pid").to_number<std::uint32_t>()};
}

HttpResponse ws_upgrade_attempt(std::uint16_t port, const std::string& target) {
  // Sends the upgrade headers, with a fixed key, through the plain HTTP client, so the answer is
  // read as an ordinary HTTP response.
  return http_request(port, "GET", target, "",
                      {{"connection", "upgrade"},
                       {"upgrade", "websocket"},
                       {"sec-websocket-version", "13"},
                       {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
}

}  // namespace corvel_test
