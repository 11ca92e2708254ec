#pragma once
// Serves a Router on an accepted TCP listener: one coroutine per connection.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/peer.hpp"
#include "server/router.hpp"

namespace corvel_core::server {

/// Limits applied where input is read.
struct Limits {
  std::size_t header_limit = 16 * 1024;
  std::chrono::seconds request_deadline{20};  ///< a whole request must arrive within this
  std::chrono::seconds idle_timeout{120};     ///< keep-alive connection with no request
  /// Whose connections are served; null: everyone's.
  std::shared_ptr<const PeerPolicy> peers;
};

/// Accepts connections forever; accept failures are logged and do not end serving.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor,
                                   std::shared_ptr<const Router> router, Limits limits = {});

}  // namespace corvel_core::server
