// GET /box/{id}/screenshot through the daemon, each path beside a baseline measured in
// the same run (the machine is shared, so only ratios mean much):
//   renderer   a fake renderer in this process answers every capture request at once
//              with one fixed 1280x800 PNG; baselines: the fake renderer's own time per
//              request, and a bare Beast HTTP server handing out the same bytes
//   fallback   no renderer connected: the daemon captures a 1280x800 window with X11
//              and encodes it; baseline: ScreenCapture::capture_window of the same window
//              in this process (capture + encode, no HTTP)
// with 1 and 8 concurrent clients (keep-alive connections); requests per second, p50
// and p99 latency. What the daemon adds to the renderer path is its p50 less the fake
// renderer's own p50 and the bare HTTP p50. The window is one this benchmark draws with
// XCB on a private Xvfb, showing the same picture the fake renderer sends.
//
// Usage: bench_screenshot [--rounds N] [--requests N]
//   --rounds    rounds; every case runs once per round, in a shuffled order (default 5)
//   --requests  requests per case and round, shared by its clients (default 80)
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "capture/screen_capture.hpp"
#include "capture/x11/x11_backend.hpp"
#include "stats.hpp"
#include "support/daemon_process.hpp"
#include "support/desktop.hpp"

using corvel_bench::percentile;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using corvel_test::DaemonProcess;
using corvel_test::PrivateDesktop;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A desktop-application-like picture, deterministic: title bar, sidebar, lines of
// "text", a noisy photograph and a code panel. RGBA.
std::vector<std::uint8_t> draw_picture() {
  std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 4);
  std::mt19937 random(42);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto* p = &px[(std::size_t{y} * kWidth + x) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 255;
  };
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      if (y < 40) {
        put(x, y, 40, 44, 52);
      } else if (x < 240) {
        put(x, y, 236, 238, 242);
      } else if (x >= 880 && y >= 420) {
        put(x, y, 30, 32, 38);
      } else {
        put(x, y, 255, 255, 255);
      }
    }
  }
  // Lines of words: runs of dark pixels with gaps, as text looks to a compressor.
  auto text = [&](std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1,
                  std::uint8_t shade) {
    for (std::uint32_t y = y0; y + 10 < y1; y += 18) {
      for (std::uint32_t x = x0; x < x1;) {
        const std::uint32_t word = 12 + random() % 50;
        for (std::uint32_t wx = x; wx < std::min(x + word, x1); ++wx) {
          for (std::uint32_t wy = y; wy < y + 10; ++wy) {
            if (random() % 3 != 0) put(wx, wy, shade, shade, shade + 20);
          }
        }
        x += word + 6;
      }
    }
  };
  text(16, 224, 56, kHeight, 60);
  text(260, 1260, 56, 400, 20);
  text(900, 1260, 440, kHeight, 200);
  for (std::uint32_t y = 420; y < 780; ++y) {
    for (std::uint32_t x = 260; x < 860; ++x) {
      const auto n = static_cast<std::uint8_t>(random() % 40);
      put(x, y, static_cast<std::uint8_t>(90 + x % 120 + n / 2),
          static_cast<std::uint8_t>(110 + y % 90 + n), static_cast<std::uint8_t>(150 + n));
    }
  }
  return px;
}

// A top-level window titled "Corvel" whose background pixmap holds the picture, so the
// X server repaints it by itself on every exposure.
class PictureWindow {
 public:
  PictureWindow(const std::string& display, const std::vector<std::uint8_t>& rgba) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot open " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    if (screen->root_depth != 24) throw std::runtime_error("the benchmark expects depth 24");
    const xcb_pixmap_t pixmap = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 24, pixmap, screen->root, kWidth, kHeight);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, pixmap, 0, nullptr);
    // BGRX rows, sent a band at a time to stay under the request size limit.
    constexpr std::uint32_t kBand = 32;
    std::vector<std::uint8_t> band(std::size_t{kWidth} * kBand * 4);
    for (std::uint32_t y0 = 0; y0 < kHeight; y0 += kBand) {
      const std::uint32_t rows = std::min(kBand, kHeight - y0);
      for (std::size_t i = 0; i < std::size_t{kWidth} * rows; ++i) {
        const auto* s = &rgba[(std::size_t{y0} * kWidth + i) * 4];
        band[i * 4 + 0] = s[2];
        band[i * 4 + 1] = s[1];
        band[i * 4 + 2] = s[0];
        band[i * 4 + 3] = 0;
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, kWidth, rows, 0,
                    static_cast<std::int16_t>(y0), 0, 24, kWidth * rows * 4, band.data());
    }
    id_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {pixmap};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id_, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXMAP,
                      values);
    const std::string title = "Corvel";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(c_, id_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~PictureWindow() { xcb_disconnect(c_); }
  PictureWindow(const PictureWindow&) = delete;
  PictureWindow& operator=(const PictureWindow&) = delete;
  std::uint32_t id() const { return id_; }

 private:
  xcb_connection_t* c_ = nullptr;
  std::uint32_t id_ = 0;
};

// One keep-alive HTTP connection.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port) : port_(port) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  http::response<http::string_body> get(const std::string& target) {
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port_));
    http::write(stream_, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    http::read(stream_, buffer_, parser);
    return parser.release();
  }

 private:
  asio::io_context ioc_;
  beast::tcp_stream stream_{ioc_};
  beast::flat_buffer buffer_;
  std::uint16_t port_;
};

// The baseline for the renderer path's HTTP leg: answers every request on a keep-alive
// connection with the same PNG bytes, one thread per connection.
class BareHttpServer {
 public:
  explicit BareHttpServer(std::string body)
      : body_(std::move(body)), acceptor_(ioc_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~BareHttpServer() {
    stopping_ = true;
    beast::error_code ec;
    // Wakes the accept loop; connection threads end when their clients close.
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      beast::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) break;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }
  void serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::empty_body> req;
      beast::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "image/png");
      res.set("x-screenshot-source", "renderer");
      res.body() = body_;
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec) return;
    }
  }

  std::string body_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::atomic<bool> stopping_{false};
};

// The desktop app's renderer as the benchmark plays it: answers each capture request
// at once with the fixed PNG and records how long each answer took it.
class FakeRenderer {
 public:
  FakeRenderer(std::uint16_t port, const std::string& png) {
    std::string b64(beast::detail::base64::encoded_size(png.size()), '\0');
    b64.resize(beast::detail::base64::encode(b64.data(), png.data(), png.size()));
    prefix_ = R"({"type":"capture_response","image_base64":")" + b64 + R"(","request_id":)";
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // As browsers' WebSockets do: no Nagle, and a large frame goes out in large pieces
    // (Beast's client default masks and sends 4 KiB at a time).
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.write_buffer_bytes(256 * 1024);
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/screenshot/ws");
    thread_ = std::thread([this] { run(); });
  }
  ~FakeRenderer() { close(); }

  void close() {
    if (!thread_.joinable()) return;
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    thread_.join();
  }
  /// Times (ms) from a request's arrival to its answer's last byte written, since last taken.
  std::vector<double> take_times() {
    std::lock_guard lock(mutex_);
    return std::exchange(times_, {});
  }

 private:
  void run() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return;
      const auto start = Clock::now();
      const auto request = json::parse(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      const std::string tail = fmt::format("{}}}", request.at("request_id").as_int64());
      // One message from two buffers: the fixed prefix is not copied per answer.
      const std::array<asio::const_buffer, 2> answer{asio::buffer(prefix_), asio::buffer(tail)};
      ws_.text(true);
      ws_.write(answer, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      times_.push_back(ms_since(start));
    }
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::string prefix_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<double> times_;
};

struct Samples {
  std::vector<double> latencies;  // ms
  double seconds = 0;             // wall time of the runs
  std::size_t requests = 0;
  double rate() const { return seconds > 0 ? static_cast<double>(requests) / seconds : 0; }
};

// Runs `requests` calls of one(client index) on `clients` threads at once.
void run_case(Samples& out, int clients, int requests,
              const std::function<std::function<void()>(int)>& make_worker) {
  std::vector<std::function<void()>> calls;
  for (int c = 0; c < clients; ++c) calls.push_back(make_worker(c));
  std::vector<std::vector<double>> per(static_cast<std::size_t>(clients));
  std::atomic<int> left{requests};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      while (left.fetch_sub(1) > 0) {
        const auto t = Clock::now();
        calls[static_cast<std::size_t>(c)]();
        per[static_cast<std::size_t>(c)].push_back(ms_since(t));
      }
    });
  }
  for (auto& t : threads) t.join();
  out.seconds += ms_since(start) / 1000.0;
  out.requests += static_cast<std::size_t>(requests);
  for (auto& v : per) out.latencies.insert(out.latencies.end(), v.begin(), v.end());
}

// A GET that must come back 200 with the given x-screenshot-source.
std::function<void()> screenshot_call(std::shared_ptr<HttpClient> client, std::string target,
                                      std::string source) {
  return [client = std::move(client), target = std::move(target), source = std::move(source)] {
    auto res = client->get(target);
    if (res.result_int() != 200 || res["x-screenshot-source"] != source) {
      throw std::runtime_error(fmt::format("{} answered {} from \"{}\"", target, res.result_int(),
                                           std::string(res["x-screenshot-source"])));
    }
  };
}

}  // namespace

int main(int argc, char** argv) try {
  int rounds = 5;
  int requests = 80;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else if (arg == "--requests" && i + 1 < argc) {
      requests = std::stoi(argv[++i]);
    } else {
      std::cerr << "usage: bench_screenshot [--rounds N] [--requests N]\n";
      return 2;
    }
  }

  PrivateDesktop desktop;
  DaemonProcess::Options options;
  options.env = desktop.process_env();
  options.env["CORVEL_LOG"] = "error";  // as deployed
  DaemonProcess daemon(options);
  // The daemon watches the display from its start; the window comes after, as in use.
  const auto picture = draw_picture();
  PictureWindow window(desktop.display(), picture);
  auto png_bytes = corvel_core::capture::rgba_to_png(picture, kWidth, kHeight);
  if (!png_bytes) throw std::runtime_error(png_bytes.error().display());
  const std::string png(png_bytes->begin(), png_bytes->end());

  auto created = daemon.post_json("/box/create", R"({"mode":"cli","command":"cat"})");
  if (created.status != 200) throw std::runtime_error("create: " + created.body);
  const std::string id(created.json().at("sandbox_id").as_string());
  const auto stored = created.json().at("window_id");
  if (stored.is_null() || stored.to_number<std::uint32_t>() != window.id()) {
    throw std::runtime_error("the sandbox did not get the benchmark's window");
  }
  const std::string target = "/box/" + id + "/screenshot";

  // The in-process baseline captures the same window through a connection of its own.
  const corvel_core::capture::ScreenCapture own_capture(
      corvel_core::capture::x11::make_x11_backend(desktop.display()));
  {
    auto own = own_capture.capture_window(window.id());
    if (!own) throw std::runtime_error(own.error().display());
    std::cout << fmt::format("picture: {}x{}, renderer PNG {} KiB, X11 capture PNG {} KiB\n",
                             kWidth, kHeight, png.size() / 1024, own->size() / 1024);
  }
  BareHttpServer bare_http(png);

  const int kClientCounts[] = {1, 8};
  std::map<std::string, Samples> results;
  std::vector<double> renderer_times;
  std::mt19937 shuffle(1);
  std::cout << fmt::format("{} rounds x {} requests per case\n", rounds, requests) << std::flush;

  for (int round = 0; round < rounds; ++round) {
    // Renderer group: the fake renderer is connected for these.
    {
      FakeRenderer renderer(daemon.port(), png);
      // Until the daemon has taken the connection, requests may still fall back.
      HttpClient probe(daemon.port());
      for (int i = 0; i < 200 && probe.get(target)["x-screenshot-source"] != "renderer"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      (void)renderer.take_times();
      std::vector<std::pair<std::string, std::function<void()>>> cases;
      for (int clients : kClientCounts) {
        cases.emplace_back(fmt::format("renderer path|{}", clients), [&, clients] {
          run_case(results[fmt::format("renderer path|{}", clients)], clients, requests, [&](int) {
            return screenshot_call(std::make_shared<HttpClient>(daemon.port()), target, "renderer");
          });
          auto times = renderer.take_times();
          renderer_times.insert(renderer_times.end(), times.begin(), times.end());
        });
        cases.emplace_back(fmt::format("bare HTTP, same PNG|{}", clients), [&, clients] {
          run_case(results[fmt::format("bare HTTP, same PNG|{}", clients)], clients, requests,
                   [&](int) {
                     return screenshot_call(std::make_shared<HttpClient>(bare_http.port()), target,
                                            "renderer");
                   });
        });
      }
      std::shuffle(cases.begin(), cases.end(), shuffle);
      for (auto& [name, run] : cases) run();
    }
    // Fallback group: no renderer.
    {
      HttpClient probe(daemon.port());
      for (int i = 0; i < 200 && probe.get(target)["x-screenshot-source"] != "x11"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::vector<std::pair<std::string, std::function<void()>>> cases;
      for (int clients : kClientCounts) {
        cases.emplace_back("", [&, clients] {
          run_case(results[fmt::format("fallback (X11)|{}", clients)], clients, requests, [&](int) {
            return screenshot_call(std::make_shared<HttpClient>(daemon.port()), target, "x11");
          });
        });
        cases.emplace_back("", [&, clients] {
          run_case(results[fmt::format("bare capture + encode|{}", clients)], clients, requests,
                   [&](int) -> std::function<void()> {
                     return [&] {
                       auto shot = own_capture.capture_window(window.id());
                       if (!shot) throw std::runtime_error(shot.error().display());
                     };
                   });
        });
      }
      std::shuffle(cases.begin(), cases.end(), shuffle);
      for (auto& [name, run] : cases) run();
    }
    std::cout << fmt::format("round {} done\n", round + 1) << std::flush;
  }

  std::cout << fmt::format("\n{:<24} {:>7} {:>9} {:>9} {:>9}\n", "case", "clients", "req/s",
                           "p50 ms", "p99 ms");
  const char* order[] = {"renderer path", "bare HTTP, same PNG", "fallback (X11)",
                         "bare capture + encode"};
  for (const char* name : order) {
    for (int clients : kClientCounts) {
      const auto& s = results[fmt::format("{}|{}", name, clients)];
      std::cout << fmt::format("{:<24} {:>7} {:>9.1f} {:>9.2f} {:>9.2f}\n", name, clients, s.rate(),
                               percentile(s.latencies, 0.5), percentile(s.latencies, 0.99));
    }
  }
  const double own_p50 = percentile(renderer_times, 0.5);
  std::cout << fmt::format("\nfake renderer's own time per answer: p50 {:.2f} ms, p99 {:.2f} ms\n",
                           own_p50, percentile(renderer_times, 0.99));

  bool ok = true;
  for (int clients : kClientCounts) {
    const auto& path = results[fmt::format("renderer path|{}", clients)];
    const auto& http_only = results[fmt::format("bare HTTP, same PNG|{}", clients)];
    const auto& fallback = results[fmt::format("fallback (X11)|{}", clients)];
    const auto& bare = results[fmt::format("bare capture + encode|{}", clients)];
    const double path_p50 = percentile(path.latencies, 0.5);
    const double http_p50 = percentile(http_only.latencies, 0.5);
    // What the daemon adds beyond the renderer's answer and the HTTP transfer of the bytes.
    const double added = path_p50 - own_p50 - http_p50;
    const double fb_ratio = percentile(fallback.latencies, 0.5) / percentile(bare.latencies, 0.5);
    std::cout << fmt::format(
        "{} client(s): renderer path p50 = renderer's own {:.2f} + bare HTTP {:.2f} + {:.2f} ms "
        "added by the daemon; path / bare HTTP: p50 {:.2f}x, req/s {:.2f}x\n",
        clients, own_p50, http_p50, added, path_p50 / http_p50, path.rate() / http_only.rate());
    std::cout << fmt::format(
        "{} client(s): fallback / bare capture + encode: p50 {:.2f}x, p99 {:.2f}x, req/s {:.2f}x\n",
        clients, fb_ratio, percentile(fallback.latencies, 0.99) / percentile(bare.latencies, 0.99),
        fallback.rate() / bare.rate());
    if (clients == 1) ok = added < 2.0 && fb_ratio <= 1.2;
  }
  std::cout << fmt::format(
      "goal (1 client, p50): the daemon adds < 2 ms to the renderer path, the fallback is within "
      "1.2x of a bare capture + encode: {}\n",
      ok ? "met" : "NOT met");
  return 0;
} catch (const std::exception& e) {
  std::cerr << "bench_screenshot: " << e.what() << "\n";
  return 1;
}
