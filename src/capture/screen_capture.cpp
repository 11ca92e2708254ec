#include "capture/screen_capture.hpp"

#include <mutex>

#include <fmt/format.h>

namespace corvel_core::capture {

namespace {

class NullBackend final : public WindowBackend {
 public:
  error::Result<std::uint32_t> find_window_by_title(std::string_view title) override {
    return error::AppError::window_not_found(
        fmt::format("No window with a title containing '{}'", title));
  }
};

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<WindowBackend>& backend_slot() {
  static std::shared_ptr<WindowBackend> backend = make_null_backend();
  return backend;
}

std::shared_ptr<WindowBackend> current_backend() {
  std::lock_guard lock(backend_mutex());
  return backend_slot();
}

}  // namespace

std::shared_ptr<WindowBackend> make_null_backend() { return std::make_shared<NullBackend>(); }

void ScreenCapture::set_backend(std::shared_ptr<WindowBackend> backend) {
  std::lock_guard lock(backend_mutex());
  backend_slot() = backend ? std::move(backend) : make_null_backend();
}

error::Result<std::uint32_t> ScreenCapture::find_window_by_title(std::string_view title) {
  return current_backend()->find_window_by_title(title);
}

}  // namespace corvel_core::capture
