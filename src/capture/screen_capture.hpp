#pragma once
// Window lookup and capture. The platform backend is chosen at start-up; without
// one, every lookup reports that no window was found.

#include <cstdint>
#include <memory>
#include <string_view>

#include "error/app_error.hpp"

namespace corvel_core::capture {

/// What a platform must provide to find windows.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  /// Id of the first window whose title contains title.
  virtual error::Result<std::uint32_t> find_window_by_title(std::string_view title) = 0;
};

/// The backend used when no display is available: nothing is ever found.
std::shared_ptr<WindowBackend> make_null_backend();

class ScreenCapture {
 public:
  /// Installs the process-wide backend (start-up, or a fake in tests).
  static void set_backend(std::shared_ptr<WindowBackend> backend);
  /// Id of the first window whose title contains title; WindowNotFound otherwise.
  static error::Result<std::uint32_t> find_window_by_title(std::string_view title);
};

}  // namespace corvel_core::capture
