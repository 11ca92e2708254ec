// The input simulator against a fake backend that records what would be posted: the
// key events of typed text and key presses, scroll steps, clicks, and the checks that
// refuse a request before anything is posted.

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "input/input_simulator.hpp"
#include "platform/platform.hpp"

namespace corvel_core::input {
void PrintTo(const KeyEvent& e, std::ostream* os) { *os << to_string(e); }
}  // namespace corvel_core::input

namespace {

using namespace corvel_core::input;
using corvel_core::error::AppError;

class FakeBackend final : public InputBackend {
 public:
  struct Click {
    MouseButton button;
    double x, y;
  };
  struct Scroll {
    double x, y;
    std::int32_t vertical, horizontal;
  };

  corvel_core::error::Result<void> click(MouseButton button, double x, double y) override {
    clicks.push_back({button, x, y});
    return result();
  }
  corvel_core::error::Result<void> scroll(double x, double y, std::int32_t vertical,
                                          std::int32_t horizontal) override {
    scrolls.push_back({x, y, vertical, horizontal});
    return result();
  }
  corvel_core::error::Result<void> send_keys(const std::vector<KeyEvent>& events,
                                             TargetWindow window) override {
    keys.insert(keys.end(), events.begin(), events.end());
    windows.push_back(window);
    return result();
  }

  std::vector<Click> clicks;
  std::vector<Scroll> scrolls;
  std::vector<KeyEvent> keys;
  std::vector<TargetWindow> windows;
  std::optional<AppError> failure;

 private:
  corvel_core::error::Result<void> result() const {
    if (failure) return *failure;
    return {};
  }
};

KeyEvent down(std::uint16_t code) { return KeyEvent::key(code, true); }
KeyEvent up(std::uint16_t code) { return KeyEvent::key(code, false); }

class InputSimulatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  InputSimulator simulator{fake};
};

TEST_F(InputSimulatorTest, TypingAbPressesShiftAroundTheCapitalOnly) {
  ASSERT_TRUE(simulator.type_text("Ab", 77u));
  EXPECT_EQ(fake->keys,
            (std::vector<KeyEvent>{down(56), down(0), up(0), up(56), down(11), up(11)}));
  EXPECT_EQ(fake->windows, (std::vector<TargetWindow>{77u}));
}

TEST_F(InputSimulatorTest, ShiftedSymbolsTypeTheirUnshiftedKeyWithShift) {
  const std::vector<std::pair<char, std::uint16_t>> cases = {
      {'!', 18}, {'@', 19}, {'#', 20}, {'$', 21}, {'%', 23}, {'^', 22}, {'&', 26},
      {'*', 28}, {'(', 25}, {')', 29}, {'_', 27}, {'+', 24}, {'{', 33}, {'}', 30},
      {'|', 42}, {':', 41}, {'"', 39}, {'<', 43}, {'>', 47}, {'?', 44}, {'~', 50},
  };
  for (const auto& [symbol, code] : cases) {
    SCOPED_TRACE(std::string(1, symbol));
    fake->keys.clear();
    ASSERT_TRUE(simulator.type_text(std::string(1, symbol), std::nullopt));
    EXPECT_EQ(fake->keys, (std::vector<KeyEvent>{down(56), down(code), up(code), up(56)}));
  }
}

TEST_F(InputSimulatorTest, LineBreaksAndTabsAreKeysAndOtherCharactersTheirOwnSymbols) {
  ASSERT_TRUE(simulator.type_text("\n\r\t é中", std::nullopt));
  EXPECT_EQ(fake->keys, (std::vector<KeyEvent>{
                            down(36), up(36), down(36), up(36), down(48), up(48), down(49), up(49),
                            KeyEvent::symbol(U'é', true), KeyEvent::symbol(U'é', false),
                            KeyEvent::symbol(U'中', true), KeyEvent::symbol(U'中', false)}));
}

TEST_F(InputSimulatorTest, EmptyTextPostsNothing) {
  fake->failure = AppError::input("must not be called");
  EXPECT_TRUE(simulator.type_text("", 1u));
  EXPECT_TRUE(fake->windows.empty());
}

TEST_F(InputSimulatorTest, ControlCharactersFailBeforeAnythingIsTyped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hello\x01", "\x01"},
      {"a\x1b[A", "\x1b"},
      {"ab\x7f", "\x7f"},
      {"x\u0085y", "\u0085"},
      {std::string("a\0b", 3), std::string(1, '\0')},
  };
  for (const auto& [text, bad] : cases) {
    SCOPED_TRACE(text);
    auto typed = simulator.type_text(text, std::nullopt);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error(), AppError::input("Cannot type character: '" + bad + "'"));
    EXPECT_TRUE(fake->keys.empty());
  }
}

TEST_F(InputSimulatorTest, KeyPressHoldsEachModifierOnceAndReleasesInReverse) {
  struct Case {
    std::string key;
    std::vector<std::string> modifiers;
    std::vector<KeyEvent> events;
  };
  const std::vector<Case> cases = {
      {"Return", {}, {down(36), up(36)}},
      {"return", {"ctrl"}, {down(59), down(36), up(36), up(59)}},
      {"a", {"cmd", "shift"}, {down(55), down(56), down(0), up(0), up(56), up(55)}},
      // Names without a flag are skipped; a modifier named twice is pressed once.
      {"KEY_Q", {"meta", "Option", "alt", "fn"}, {down(58), down(12), up(12), up(58)}},
      {"shift", {"shift"}, {down(56), down(56), up(56), up(56)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    fake->keys.clear();
    ASSERT_TRUE(simulator.press_key(c.key, c.modifiers, 5u));
    EXPECT_EQ(fake->keys, c.events);
  }
}

TEST_F(InputSimulatorTest, UnknownKeyFailsWithTheKeyAsSent) {
  auto pressed = simulator.press_key("F13", {"ctrl"}, std::nullopt);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error(), AppError::input("Unknown key: F13"));
  EXPECT_TRUE(fake->keys.empty());
}

TEST_F(InputSimulatorTest, ScrollTurnsDirectionAndAmountIntoSignedWheelSteps) {
  struct Case {
    std::string direction;
    std::int32_t amount;
    std::int32_t vertical, horizontal;
  };
  const std::vector<Case> cases = {
      {"Down", 3, 3, 0},  {"up", 3, -3, 0}, {"down", -2, -2, 0},     {"LEFT", 2, 0, -2},
      {"right", 4, 0, 4}, {"up", 0, 0, 0},  {"down", 1000, 1000, 0}, {"up", -1000, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.direction + " " + std::to_string(c.amount));
    fake->scrolls.clear();
    ASSERT_TRUE(simulator.scroll(c.direction, c.amount, 10.5, 20, std::nullopt));
    ASSERT_EQ(fake->scrolls.size(), 1u);
    EXPECT_EQ(fake->scrolls[0].vertical, c.vertical);
    EXPECT_EQ(fake->scrolls[0].horizontal, c.horizontal);
    EXPECT_EQ(fake->scrolls[0].x, 10.5);
    EXPECT_EQ(fake->scrolls[0].y, 20);
  }
}

TEST_F(InputSimulatorTest, ScrollRefusesUnknownDirectionsAndAmountsPastTheLimit) {
  const std::vector<std::tuple<std::string, std::int32_t, std::string>> cases = {
      {"Sideways", 1, "Unknown scroll direction: Sideways"},
      {" down", 1, "Unknown scroll direction:  down"},
      {"down", 1001, "Scroll amount 1001 is too large: at most 1000 wheel steps"},
      // Negating the smallest amount must not overflow.
      {"up", INT_MIN, "Scroll amount -2147483648 is too large: at most 1000 wheel steps"},
  };
  for (const auto& [direction, amount, text] : cases) {
    SCOPED_TRACE(direction);
    auto scrolled = simulator.scroll(direction, amount, 0, 0, std::nullopt);
    ASSERT_FALSE(scrolled);
    EXPECT_EQ(scrolled.error(), AppError::input(text));
  }
  EXPECT_TRUE(fake->scrolls.empty());
}

TEST_F(InputSimulatorTest, ClickPassesButtonAndPointAndBackendErrorsThrough) {
  ASSERT_TRUE(simulator.click(MouseButton::Middle, std::nullopt, 1.5, 2));
  ASSERT_EQ(fake->clicks.size(), 1u);
  EXPECT_EQ(fake->clicks[0].button, MouseButton::Middle);
  EXPECT_EQ(fake->clicks[0].x, 1.5);
  EXPECT_EQ(fake->clicks[0].y, 2);

  fake->failure = AppError::input("Failed to create mouse event: lost the connection");
  auto clicked = simulator.click(MouseButton::Left, std::nullopt, 0, 0);
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error(), *fake->failure);
}

TEST(MouseButtonText, NamesTheThreeButtonsInLowerCaseOnly) {
  EXPECT_EQ(mouse_button_from_text("left"), MouseButton::Left);
  EXPECT_EQ(mouse_button_from_text("right"), MouseButton::Right);
  EXPECT_EQ(mouse_button_from_text("middle"), MouseButton::Middle);
  for (const char* other : {"Left", "left ", "", "primary", "4"}) {
    EXPECT_EQ(mouse_button_from_text(other), std::nullopt) << other;
  }
}

TEST(UnavailableDisplay, EveryOperationFailsAfterTheRequestChecks) {
  InputSimulator simulator(
      corvel_core::platform::unavailable_input("cannot open display: DISPLAY is not set"));
  const AppError no_display =
      AppError::input("Failed to create event source: cannot open display: DISPLAY is not set");
  EXPECT_EQ(simulator.click(MouseButton::Left, std::nullopt, 1, 1).error(), no_display);
  EXPECT_EQ(simulator.type_text("a", std::nullopt).error(), no_display);
  EXPECT_EQ(simulator.press_key("a", {}, std::nullopt).error(), no_display);
  EXPECT_EQ(simulator.scroll("up", 1, 1, 1, std::nullopt).error(), no_display);
  // What can be refused without a display is refused first.
  EXPECT_EQ(simulator.press_key("nokey", {}, std::nullopt).error(),
            AppError::input("Unknown key: nokey"));
  EXPECT_EQ(simulator.type_text("\x02", std::nullopt).error(),
            AppError::input("Cannot type character: '\x02'"));
  EXPECT_EQ(simulator.scroll("in", 1, 1, 1, std::nullopt).error(),
            AppError::input("Unknown scroll direction: in"));
  EXPECT_TRUE(simulator.type_text("", std::nullopt));
}

}  // namespace
