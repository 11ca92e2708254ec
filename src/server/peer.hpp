#pragma once
// Who is on the other end of a loopback connection. Every local account can reach
// 127.0.0.1, so the daemon serves only connections whose peer socket belongs to its
// own user (or root, or a user named in CORVEL_ALLOW_USERS).

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <set>
#include <string_view>

namespace corvel_core::server {

/// The users whose connections are served.
class PeerPolicy {
 public:
  /// The daemon's own effective uid, root, and the uids of CORVEL_ALLOW_USERS
  /// (comma-separated decimal; entries that are not uids are logged and skipped).
  static PeerPolicy from_env();
  /// Exactly these uids.
  explicit PeerPolicy(std::set<uid_t> allowed) : allowed_(std::move(allowed)) {}

  bool allows(uid_t uid) const { return allowed_.contains(uid); }
  const std::set<uid_t>& allowed() const { return allowed_; }

 private:
  std::set<uid_t> allowed_;
};

/// The uids listed in text ("1000, 1001"); entries that are not decimal uids go to bad.
std::set<uid_t> parse_uid_list(std::string_view text, std::string* bad = nullptr);

/// The uid that owns the TCP socket at the other end of a connection: the socket whose
/// own address is peer and whose remote address is local (the daemon's end). Asked of
/// the kernel's socket diagnostics (netlink), else read from /proc/net/tcp; none when
/// neither knows the connection.
std::optional<uid_t> tcp_peer_uid(const sockaddr_in& local, const sockaddr_in& peer);

}  // namespace corvel_core::server
