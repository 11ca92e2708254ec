/*
 * Records, for each session pid and under one mutex, the serials of its attached clients in the
 * order they attached; detach drops a pid whose list becomes empty, and is_first compares a serial
 * with the front of its list.
 */
#include "terminal/answerers.hpp"

namespace corvel_core::terminal {

std::uint64_t Answerers::attach(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  // Serials count up from 1 for all sessions together, so two clients never share one.
  const std::uint64_t serial = ++last_;
  clients_[pid].push_back(serial);
  return serial;
}

void Answerers::detach(std::uint32_t pid, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(pid);
  if (it == clients_.end()) return;
  std::erase(it->second, serial);
  if (it->second.empty()) clients_.erase(it);
}

bool Answerers::is_first(std::uint32_t pid, std::uint64_t serial) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(pid);
  return it != clients_.end() && !it->second.empty() && it->second.front() == serial;
}

Answerers& Answerers::instance() {
  static Answerers a;
  return a;
}

}  // namespace corvel_core::terminal
