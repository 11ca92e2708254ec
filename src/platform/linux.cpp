// The Linux backends: X11 (XCB) window capture, XTest input, AT-SPI2 accessibility.

#include <cstdlib>

#include "accessibility/atspi/atspi_backend.hpp"
#include "capture/x11/damage_feed.hpp"
#include "capture/x11/x11_backend.hpp"
#include "input/x11/xtest_backend.hpp"
#include "platform/platform.hpp"

namespace corvel_core::platform {

namespace {

constexpr const char* kNoDisplay = "cannot open display: DISPLAY is not set";

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

DisplayAddress DisplayAddress::from_environment() {
  return {environment("DISPLAY"), environment("DBUS_SESSION_BUS_ADDRESS"),
          environment("AT_SPI_BUS_ADDRESS")};
}

std::shared_ptr<desktop::Desktop> open_desktop(const DisplayAddress& address) {
  auto windows = address.display ? capture::x11::make_x11_backend(*address.display)
                                 : unavailable_windows(kNoDisplay);
  auto input = address.display ? input::x11::make_xtest_backend(*address.display)
                               : unavailable_input(kNoDisplay);
  auto accessibility =
      accessibility::make_atspi_backend(address.accessibility_bus, address.session_bus);
  capture::DamageFeedOpener changes;
  if (address.display) changes = capture::x11::damage_feed_opener(*address.display);
  return std::make_shared<desktop::Desktop>(std::move(windows), std::move(input),
                                            std::move(accessibility), std::move(changes));
}

void start_capture(const desktop::Desktop& desktop) { (void)desktop.windows().list_windows(); }

}  // namespace corvel_core::platform
