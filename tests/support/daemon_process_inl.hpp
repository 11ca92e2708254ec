/*
 * Polls cond every 20 ms until it returns true or the timeout runs out, then checks it once more
 * so a late success still counts.
 */
#pragma once
#include <thread>

namespace corvel_test {

template <class F>
bool eventually(F cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

}  // namespace corvel_test
