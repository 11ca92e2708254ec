// The cost of the per-connection peer check (whose socket is on the other end of a
// loopback connection) against the cost of the connection itself, measured in the same
// run: connect + accept + close of a loopback TCP connection, without and with the
// check. The check runs once per connection, before the first request is read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <benchmark/benchmark.h>

#include "server/peer.hpp"

namespace {

struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
  }
  ~Listener() { ::close(fd); }
};

// One loopback connection: connect, accept, optionally check the peer, close both ends.
void connection(benchmark::State& state, bool check) {
  Listener listener;
  std::size_t refused = 0;
  for (auto _ : state) {
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&listener.addr),
                  sizeof listener.addr) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int server = ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (check) {
      sockaddr_in local{};
      socklen_t llen = sizeof local;
      ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &llen);
      auto uid = corvel_core::server::tcp_peer_uid(local, peer);
      if (!uid || *uid != ::geteuid()) ++refused;
      benchmark::DoNotOptimize(uid);
    }
    ::close(server);
    ::close(client);
  }
  if (refused) state.SkipWithError("the check did not find the connection's owner");
}

void BM_LoopbackConnection(benchmark::State& state) { connection(state, false); }
void BM_LoopbackConnectionWithPeerCheck(benchmark::State& state) { connection(state, true); }

BENCHMARK(BM_LoopbackConnection)->MinTime(1.0);
BENCHMARK(BM_LoopbackConnectionWithPeerCheck)->MinTime(1.0);
BENCHMARK(BM_LoopbackConnection)->MinTime(1.0);
BENCHMARK(BM_LoopbackConnectionWithPeerCheck)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
