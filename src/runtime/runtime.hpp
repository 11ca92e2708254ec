#pragma once
// The daemon's asynchronous runtime: one io_context served by one worker thread
// per processor. Blocking calls go to BlockingPool instead.

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace corvel_core::runtime {

/// Keeps freed large buffers (screenshots, terminal frames, scrollback pages) in the
/// heap for the next request instead of unmapping them: by default each buffer over
/// 128 KiB is a fresh mapping whose every 4 KiB page faults on first touch, which on
/// these machines costs more than the work done on the buffer. Call once, first thing.
void reuse_large_buffers();

class Runtime {
 public:
  /// workers == 0 means one per available processor.
  explicit Runtime(std::size_t workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return context_; }
  std::size_t workers() const { return workers_; }

  /// Runs the context on the calling thread plus workers-1 more until it stops.
  void run();

 private:
  boost::asio::io_context context_;
  std::size_t workers_;
  std::vector<std::thread> threads_;
};

}  // namespace corvel_core::runtime
