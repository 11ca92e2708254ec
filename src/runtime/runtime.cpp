#include "runtime/runtime.hpp"

#include <malloc.h>

namespace corvel_core::runtime {

void reuse_large_buffers() {
  // Blocks up to 32 MiB (a 4K screenshot's base64 text) come from the heap, and up to
  // 64 MiB of free heap top stays mapped before it is returned.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

Runtime::Runtime(std::size_t workers)
    : context_(
          static_cast<int>(workers ? workers : std::max(1u, std::thread::hardware_concurrency()))),
      workers_(workers ? workers : std::max(1u, std::thread::hardware_concurrency())) {}

Runtime::~Runtime() {
  context_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::run() {
  for (std::size_t i = 1; i < workers_; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
  context_.run();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace corvel_core::runtime
