/*
 * Implements AppGate with one mutex over busy_ and stuck_at_. leave and timed_out wake every
 * waiter so each rechecks both fields; answered only clears the mark.
 */
#include "accessibility/atspi/app_gate.hpp"

namespace corvel_core::accessibility::atspi {

AppGate::Entry AppGate::enter(Clock::time_point arrival, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A timeout since this request arrived means its turn would only wait out another.
    if (stuck_at_ && *stuck_at_ >= arrival) return Entry::stuck;
    if (!busy_) break;
    // A timeout with busy_ already false means the turn came free at the deadline, so the loop
    // takes it.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && busy_) {
      return stuck_at_ && *stuck_at_ >= arrival ? Entry::stuck : Entry::late;
    }
  }
  busy_ = true;
  return Entry::entered;
}

void AppGate::leave() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  cv_.notify_all();
}

void AppGate::timed_out() {
  {
    std::lock_guard lock(mutex_);
    stuck_at_ = Clock::now();
  }
  cv_.notify_all();
}

void AppGate::answered() {
  std::lock_guard lock(mutex_);
  stuck_at_.reset();
}

}  // namespace corvel_core::accessibility::atspi
