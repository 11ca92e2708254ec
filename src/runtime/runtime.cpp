#include "runtime/runtime.hpp"

namespace corvel_core::runtime {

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
