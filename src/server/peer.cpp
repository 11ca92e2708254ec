#include "server/peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <spdlog/spdlog.h>

#include "log/log.hpp"

namespace corvel_core::server {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvel_core::server");
  return l;
}

// Each thread keeps one netlink socket for its lookups: opening one per connection
// costs about as much as the lookup itself.
class DiagSocket {
 public:
  ~DiagSocket() { reset(); }
  /// The socket, opened on first use; -1 when it cannot be.
  int get() {
    if (fd_ < 0) {
      fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      // The kernel answers while handling the send; the timeout only guards the unexpected.
      timeval tv{1, 0};
      if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd_;
  }
  /// Drops the socket after a failure, so that the next lookup starts clean.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::uint32_t next_seq() { return ++seq_; }

 private:
  int fd_ = -1;
  std::uint32_t seq_ = 0;
};

// One exact-match request to the kernel's socket diagnostics: the TCP socket with this
// 4-tuple, seen from its own side (source = peer, destination = local).
std::optional<uid_t> ask_sock_diag(const sockaddr_in& local, const sockaddr_in& peer) {
  static thread_local DiagSocket diag;
  const int fd = diag.get();
  if (fd < 0) return std::nullopt;
  const std::uint32_t seq = diag.next_seq();

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } msg{};
  msg.header.nlmsg_len = sizeof msg;
  msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.header.nlmsg_flags = NLM_F_REQUEST;
  msg.header.nlmsg_seq = seq;
  msg.request.sdiag_family = AF_INET;
  msg.request.sdiag_protocol = IPPROTO_TCP;
  msg.request.idiag_states = ~0u;
  msg.request.id.idiag_sport = peer.sin_port;
  msg.request.id.idiag_dport = local.sin_port;
  msg.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  msg.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  msg.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    diag.reset();
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> buf;
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) {
    diag.reset();
    return std::nullopt;
  }
  auto* h = reinterpret_cast<nlmsghdr*>(buf.data());
  for (auto left = static_cast<unsigned>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    // An answer to an earlier lookup that gave up: the socket is out of step.
    if (h->nlmsg_seq != seq) {
      diag.reset();
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR, DONE
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (d->id.idiag_sport == peer.sin_port && d->id.idiag_dport == local.sin_port &&
        d->id.idiag_src[0] == peer.sin_addr.s_addr && d->id.idiag_dst[0] == local.sin_addr.s_addr) {
      return static_cast<uid_t>(d->idiag_uid);
    }
  }
  return std::nullopt;
}

// "0100007F:3A98" as /proc/net/tcp prints an IPv4 address (in memory order) and port.
std::string proc_address(const sockaddr_in& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  return text;
}

std::optional<uid_t> read_proc_net_tcp(const sockaddr_in& local, const sockaddr_in& peer) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  const std::string own = proc_address(peer), remote = proc_address(local);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, rem_address, state, queues, timer, retransmits;
    uid_t uid = 0;
    if (!(fields >> slot >> local_address >> rem_address >> state >> queues >> timer >>
          retransmits >> uid)) {
      continue;
    }
    if (local_address == own && rem_address == remote) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::set<uid_t> parse_uid_list(std::string_view text, std::string* bad) {
  std::set<uid_t> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    std::uint32_t uid = 0;
    const auto res = std::from_chars(item.data(), item.data() + item.size(), uid);
    if (res.ec != std::errc() || res.ptr != item.data() + item.size() || uid == UINT32_MAX) {
      if (bad) {
        if (!bad->empty()) *bad += ", ";
        *bad += item;
      }
      continue;
    }
    out.insert(static_cast<uid_t>(uid));
  }
  return out;
}

PeerPolicy PeerPolicy::from_env() {
  std::set<uid_t> allowed = {::geteuid(), 0};
  if (const char* extra = std::getenv("CORVEL_ALLOW_USERS"); extra && *extra) {
    std::string bad;
    allowed.merge(parse_uid_list(extra, &bad));
    if (!bad.empty())
      logger()->warn("CORVEL_ALLOW_USERS: ignoring entries that are not uids: {}", bad);
  }
  return PeerPolicy(std::move(allowed));
}

std::optional<uid_t> tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer) {
  if (auto uid = ask_sock_diag(local, peer)) return uid;
  return read_proc_net_tcp(local, peer);
}

}  // namespace corvel_core::server
