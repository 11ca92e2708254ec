// The backends of a display or bus that cannot be reached.

#include "platform/platform.hpp"

namespace corvel_core::platform {

namespace {

using error::AppError;

class UnavailableWindows final : public capture::WindowBackend {
 public:
  explicit UnavailableWindows(std::string reason) : reason_(std::move(reason)) {}
  error::Result<std::vector<capture::WindowEntry>> list_windows() override { return fail(); }
  error::Result<std::vector<capture::OwnedWindow>> list_owned_windows() override { return fail(); }
  error::Result<void> capture_window(std::uint32_t, capture::RgbaImage&) override { return fail(); }
  error::Result<capture::Rect> screen_bounds() override { return fail(); }
  error::Result<void> capture_screen_rect(const capture::Rect&, capture::RgbaImage&) override {
    return fail();
  }

 private:
  AppError fail() const { return AppError::screenshot(std::string(capture::kNoContent) + reason_); }
  std::string reason_;
};

class UnavailableInput final : public input::InputBackend {
 public:
  explicit UnavailableInput(std::string reason) : reason_(std::move(reason)) {}
  error::Result<void> click(input::MouseButton, double, double) override { return fail(); }
  error::Result<void> scroll(double, double, std::int32_t, std::int32_t) override { return fail(); }
  error::Result<void> send_keys(const std::vector<input::KeyEvent>&, input::TargetWindow) override {
    return fail();
  }
  error::Result<void> perform(const input::Sequence&, input::FailedStep*) override {
    return fail();
  }
  error::Result<input::Point> pointer() override { return fail(); }
  error::Result<void> activate(std::uint32_t) override { return fail(); }

 private:
  AppError fail() const { return AppError::input(std::string(input::kNoEventSource) + reason_); }
  std::string reason_;
};

class UnavailableAccessibility final : public accessibility::UiBackend {
 public:
  error::Result<void> check_available() override { return fail(); }
  error::Result<accessibility::UiElement> window_tree(const accessibility::WindowTarget&) override {
    return fail();
  }
  error::Result<std::vector<accessibility::UiElement>> find(
      pid_t, const accessibility::UiQuery&) override {
    return fail();
  }
  error::Result<std::optional<std::string>> value(const accessibility::ElementId&) override {
    return fail();
  }
  error::Result<std::optional<accessibility::ElementDetails>> element(
      const accessibility::ElementId&, std::string_view) override {
    return fail();
  }
  error::Result<void> act(const accessibility::ElementId&, std::string_view,
                          const accessibility::UiAction&) override {
    return fail();
  }

 private:
  static AppError fail() {
    return AppError::accessibility(std::string(accessibility::kNotAvailable));
  }
};

}  // namespace

std::shared_ptr<capture::WindowBackend> unavailable_windows(std::string reason) {
  return std::make_shared<UnavailableWindows>(std::move(reason));
}

std::shared_ptr<input::InputBackend> unavailable_input(std::string reason) {
  return std::make_shared<UnavailableInput>(std::move(reason));
}

std::shared_ptr<accessibility::UiBackend> unavailable_accessibility() {
  return std::make_shared<UnavailableAccessibility>();
}

}  // namespace corvel_core::platform
