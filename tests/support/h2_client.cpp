/*
 * Provides two HTTP/2 test clients over a loopback TCP connection. H2Client drives an nghttp2
 * client session in memory. submit queues a request and flushes the session's output to the
 * socket; wait alternates flushing with feeding received bytes to nghttp2 until the stream closes.
 * nghttp2 callbacks fill one H2Answer per stream with its status, headers, body, RST_STREAM code
 * and end time. H2Raw sends hand-built bytes after the preface and an empty SETTINGS frame, then
 * splits what arrives into frames for a predicate.
 */
#include "support/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace corvel_test {

namespace {

using Clock = std::chrono::steady_clock;

// The client connection preface HTTP/2 requires before any frame.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Throws on a socket or connect failure; a descriptor that was created is closed first.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would kill
    // the test.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the peer has gone; reading tells the test
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads what is there within the time left: bytes, "" when the peer closed, nullopt on time-out.
std::optional<std::string> read_some(int fd, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  // A poll time-out, a poll error or no time left all give nullopt.
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
  char buf[16384];
  const auto n = ::recv(fd, buf, sizeof buf, 0);
  // A recv of 0 (orderly close) or an error both count as closed.
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<std::size_t>(n));
}

// The name and value strings must outlive every use of this struct. NO_INDEX keeps the field out
// of the HPACK dynamic table.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NO_INDEX};
}

// Reads four big-endian bytes: 00 00 01 02 gives 258. p must hold at least 4 bytes.
std::uint32_t be32(std::string_view p) {
  return (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[3]));
}

}  // namespace

struct H2Client::Impl {
  int fd = -1;
  std::uint16_t port = 0;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, H2Answer> answers;
  // Per stream: the request body and how many bytes of it have been handed to nghttp2.
  std::map<std::int32_t, std::pair<std::string, std::size_t>> bodies;
  std::optional<std::uint32_t> goaway;
  bool closed = false;

  static Impl& of(void* p) { return *static_cast<Impl*>(p); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    // operator[] creates the stream's answer on the first header if submit has not already.
    auto& a = of(user).answers[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // std::stoi throws if the :status value is not a number.
      a.status = std::stoi(v);
    } else {
      a.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    of(user).answers[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      of(user).answers[frame->hd.stream_id].reset = frame->rst_stream.error_code;
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      // Only the most recent GOAWAY error code is kept.
      of(user).goaway = frame->goaway.error_code;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& a = of(user).answers[id];
    a.ended = true;
    a.ended_at = Clock::now();
    return 0;
  }
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    // Hands out at most len bytes from off and sets EOF once all are out. A 10-byte body read 4 at
    // a time goes 4, 4, 2, then EOF.
    auto& [body, off] = of(user).bodies[id];
    const std::size_t n = std::min(len, body.size() - off);
    std::memcpy(buf, body.data() + off, n);
    off += n;
    if (off == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session, &data);
      // 0 means nothing left to send; a negative error also stops.
      if (n <= 0) return;
      write_all(fd, std::string_view(reinterpret_cast<const char*>(data), n));
    }
  }
};

H2Client::H2Client(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->fd = connect_loopback(port);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Impl::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Impl::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Impl::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Impl::on_close);
  // impl_.get() is the user pointer the static callbacks cast back; the unique_ptr keeps Impl at
  // one address.
  nghttp2_session_client_new(&impl_->session, cbs, impl_.get());
  nghttp2_session_callbacks_del(cbs);
  // Only queued here; the first flush sends it after the preface nghttp2 adds itself.
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, nullptr, 0);
}

H2Client::~H2Client() {
  // Frees the session before closing the socket; no GOAWAY is sent.
  nghttp2_session_del(impl_->session);
  ::close(impl_->fd);
}

std::int32_t H2Client::submit(const std::string& method, const std::string& path,
                              const std::string& body, const H2Fields& headers,
                              const std::string& authority) {
  const std::string auth =
      authority.empty() ? "127.0.0.1:" + std::to_string(impl_->port) : authority;
  // Named locals, because nv keeps pointers into the strings.
  const std::string m = ":method", s = ":scheme", a = ":authority", p = ":path", http = "http";
  std::vector<nghttp2_nv> nva{nv(m, method), nv(s, http), nv(a, auth), nv(p, path)};
  for (const auto& [k, v] : headers) nva.push_back(nv(k, v));
  nghttp2_data_provider prd{};
  prd.read_callback = Impl::read_body;
  // An empty body passes no data provider, so the HEADERS frame ends the stream.
  const auto id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(),
                                         body.empty() ? nullptr : &prd, nullptr);
  if (id < 0) throw std::runtime_error(nghttp2_strerror(id));
  // Filling bodies after submit is enough, because read_body only runs during the flush below.
  impl_->bodies[id] = {body, 0};
  // Creates the answer now, so answer(id) exists before any reply.
  impl_->answers[id];
  impl_->flush();
  return id;
}

bool H2Client::wait(std::int32_t id, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Every pass flushes first, so queued output such as SETTINGS or WINDOW_UPDATE goes out before
  // blocking on a read.
  while (!impl_->answers[id].ended && !impl_->closed) {
    impl_->flush();
    auto got = read_some(impl_->fd, deadline);
    if (!got) return false;
    // On peer close the loop stops; the result still tells whether the stream finished first.
    if (got->empty()) {
      impl_->closed = true;
      break;
    }
    nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const std::uint8_t*>(got->data()),
                             got->size());
    impl_->flush();
  }
  // False on close when the stream never finished.
  return impl_->answers[id].ended;
}

// An unknown id gets an empty answer inserted.
const H2Answer& H2Client::answer(std::int32_t id) const { return impl_->answers[id]; }

std::optional<std::uint32_t> H2Client::goaway() const { return impl_->goaway; }

std::uint32_t H2Frame::error_code() const {
  // A GOAWAY payload starts with the 4-byte last stream id, so its error code is at offset 4;
  // RST_STREAM's is at offset 0.
  const std::size_t at = type == kH2Goaway ? 4 : 0;
  // A payload too short for the code gives 0xffffffff.
  return payload.size() >= at + 4 ? be32(std::string_view(payload).substr(at)) : 0xffffffff;
}

// Writes a 9-byte header, then the payload. A 5-byte payload of type 1, flags 4, stream 1 gives 00
// 00 05 01 04 00 00 00 01. stream is written as given, including its top bit.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  std::string out;
  const auto len = payload.size();
  out += static_cast<char>((len >> 16) & 0xff);
  out += static_cast<char>((len >> 8) & 0xff);
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
  out.append(payload);
  return out;
}

std::string h2_header_block(const H2Fields& fields) {
  nghttp2_hd_deflater* deflater = nullptr;
  // A fresh encoder each call, and NO_INDEX fields add nothing to the table, so each block decodes
  // on its own on any connection.
  nghttp2_hd_deflate_new(&deflater, 4096);
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : fields) nva.push_back(nv(k, v));
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  const auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(out.data()),
                                       out.size(), nva.data(), nva.size());
  nghttp2_hd_deflate_del(deflater);
  // An encoding error gives an empty block.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::string h2_request(std::uint32_t stream, const std::string& method, const std::string& path,
                       std::uint16_t port, bool end_stream) {
  const auto block = h2_header_block({{":method", method},
                                      {":scheme", "http"},
                                      {":authority", "127.0.0.1:" + std::to_string(port)},
                                      {":path", path}});
  // The HEADERS frame always ends the header block; END_STREAM is set only when asked.
  const std::uint8_t flags = kH2EndHeaders | (end_stream ? kH2EndStream : 0);
  return h2_frame(kH2Headers, flags, stream, block);
}

H2Raw::H2Raw(std::uint16_t port) : fd_(connect_loopback(port)) {
  // The preface and an empty SETTINGS frame go out at once; server SETTINGS are not acknowledged
  // here.
  send(std::string(kPreface) + h2_frame(kH2Settings, 0, 0, ""));
}

H2Raw::~H2Raw() { ::close(fd_); }

void H2Raw::send(const std::string& bytes) { write_all(fd_, bytes); }

std::optional<H2Frame> H2Raw::read_until(const std::function<bool(const H2Frame&)>& pred,
                                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Parses only whole frames; a partial frame stays in in_ until more bytes come.
    while (in_.size() >= 9) {
      const std::size_t len = (static_cast<std::size_t>(static_cast<std::uint8_t>(in_[0])) << 16) |
                              (static_cast<std::size_t>(static_cast<std::uint8_t>(in_[1])) << 8) |
                              static_cast<std::uint8_t>(in_[2]);
      if (in_.size() < 9 + len) break;
      H2Frame f;
      f.type = static_cast<std::uint8_t>(in_[3]);
      f.flags = static_cast<std::uint8_t>(in_[4]);
      // Masks off the reserved top bit of the stream id.
      f.stream = be32(std::string_view(in_).substr(5)) & 0x7fffffff;
      f.payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      // Frames pred rejects are dropped.
      if (pred(f)) return f;
    }
    // After a close, the frames already buffered are still offered before nullopt.
    if (closed_) return std::nullopt;
    auto got = read_some(fd_, deadline);
    if (!got) return std::nullopt;
    // An empty read marks the connection closed; the loop then drains in_ once more.
    if (got->empty()) closed_ = true;
    in_ += *got;
  }
}

}  // namespace corvel_test
