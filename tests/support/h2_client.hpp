#pragma once
// HTTP/2 clients for tests, with prior knowledge over loopback: a session (nghttp2)
// that runs many requests on one connection, and raw frames for what a well-behaved
// client never sends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel_test {

using H2Fields = std::vector<std::pair<std::string, std::string>>;

/// What came back on one stream.
struct H2Answer {
  int status = 0;
  H2Fields headers;  ///< as sent, pseudo-headers left out
  std::string body;
  bool ended = false;                  ///< the stream closed (answered or reset)
  std::optional<std::uint32_t> reset;  ///< the RST_STREAM code, when it was reset
  std::chrono::steady_clock::time_point ended_at;
};

/// One HTTP/2 connection; requests are multiplexed on it.
class H2Client {
 public:
  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  /// Starts a request (`:authority` 127.0.0.1:port unless given); its stream id.
  std::int32_t submit(const std::string& method, const std::string& path,
                      const std::string& body = "", const H2Fields& headers = {},
                      const std::string& authority = "");
  /// Runs the connection until the stream has ended or the timeout passes.
  bool wait(std::int32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const H2Answer& answer(std::int32_t id) const;
  /// The GOAWAY code the server sent, if it sent one.
  std::optional<std::uint32_t> goaway() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// One frame as read off the wire.
struct H2Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  /// The error code of a GOAWAY or RST_STREAM frame.
  std::uint32_t error_code() const;
};

inline constexpr std::uint8_t kH2Data = 0, kH2Headers = 1, kH2RstStream = 3, kH2Settings = 4,
                              kH2Ping = 6, kH2Goaway = 7, kH2Continuation = 9;
inline constexpr std::uint8_t kH2EndStream = 1, kH2Ack = 1, kH2EndHeaders = 4;

/// A frame's bytes.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload);
/// The fields as one HPACK block that adds nothing to the dynamic table.
std::string h2_header_block(const H2Fields& fields);
/// A request's HEADERS frame for method and path.
std::string h2_request(std::uint32_t stream, const std::string& method, const std::string& path,
                       std::uint16_t port, bool end_stream);

/// A raw connection: the preface and an empty SETTINGS go first, then what the test writes.
class H2Raw {
 public:
  explicit H2Raw(std::uint16_t port);
  ~H2Raw();
  H2Raw(const H2Raw&) = delete;
  H2Raw& operator=(const H2Raw&) = delete;

  void send(const std::string& bytes);
  /// Reads frames until one satisfies pred (that frame), or the peer closes or the timeout
  /// passes (nullopt).
  std::optional<H2Frame> read_until(const std::function<bool(const H2Frame&)>& pred,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// True once the peer has closed the connection.
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

}  // namespace corvel_test
