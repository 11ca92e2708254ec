// The input simulator against a fake backend that records what would be posted: the
// key events of typed text and key presses, scroll steps, clicks, and the checks that
// refuse a request before anything is posted.

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "input/input_simulator.hpp"
#include "platform/platform.hpp"

namespace corvel_core::input {
// Lets gtest print KeyEvent values in failed comparisons. It must live in KeyEvent's namespace so
// argument-dependent lookup finds it.
void PrintTo(const KeyEvent& e, std::ostream* os) { *os << to_string(e); }
}  // namespace corvel_core::input

namespace {

using namespace corvel_core::input;
using corvel_core::error::AppError;

// Records every call instead of posting events, so tests can compare what the simulator would have
// sent. click, scroll and send_keys record first and then return the staged failure if one is set.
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
  // Keys from all calls pile into one flat list, plus one window entry per call, so a test can
  // count how many sends happened.
  corvel_core::error::Result<void> send_keys(const std::vector<KeyEvent>& events,
                                             TargetWindow window) override {
    keys.insert(keys.end(), events.begin(), events.end());
    windows.push_back(window);
    return result();
  }
  // With fail_at set, it writes that step index to failed and returns a fixed mouse-event error
  // without recording the sequence. Otherwise it records the sequence and returns the staged
  // failure, if any.
  corvel_core::error::Result<void> perform(const Sequence& sequence, FailedStep* failed) override {
    if (fail_at) {
      *failed = *fail_at;
      return AppError::input("Failed to create mouse event: point (5000, 1) is outside the screen");
    }
    sequences.push_back(sequence);
    return result();
  }

  std::vector<Click> clicks;
  std::vector<Scroll> scrolls;
  std::vector<KeyEvent> keys;
  std::vector<TargetWindow> windows;
  std::vector<Sequence> sequences;
  // The error click, scroll, send_keys and a recorded perform return after logging the call; empty
  // means success.
  std::optional<AppError> failure;
  std::optional<std::size_t> fail_at;  ///< perform refuses this step

 private:
  corvel_core::error::Result<void> result() const {
    if (failure) return *failure;
    return {};
  }
};

// Shorthands for the press and the release event of a key code.
KeyEvent down(std::uint16_t code) { return KeyEvent::key(code, true); }
KeyEvent up(std::uint16_t code) { return KeyEvent::key(code, false); }

class InputSimulatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  // Declared after fake, so fake is built first and can be handed to the simulator, which keeps
  // sharing it with the test.
  InputSimulator simulator{fake};
};

TEST_F(InputSimulatorTest, TypingAbPressesShiftAroundTheCapitalOnly) {
  ASSERT_TRUE(simulator.type_text("Ab", 77u));
  // Shift (56) wraps only the capital A (code 0); lowercase b (11) follows with no Shift. The
  // single windows entry shows the whole text went out in one send_keys call aimed at window 77.
  EXPECT_EQ(fake->keys,
            (std::vector<KeyEvent>{down(56), down(0), up(0), up(56), down(11), up(11)}));
  EXPECT_EQ(fake->windows, (std::vector<TargetWindow>{77u}));
}

TEST_F(InputSimulatorTest, ShiftedSymbolsTypeTheirUnshiftedKeyWithShift) {
  // Each shifted symbol is its unshifted key's code wrapped in Shift 56. The codes are the
  // expected table and are not derived here.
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
  // Newline and carriage return both press key 36, tab presses 48 and space 49. é and 中 have no
  // key code and go out as Unicode symbol events instead.
  ASSERT_TRUE(simulator.type_text("\n\r\t é中", std::nullopt));
  EXPECT_EQ(fake->keys, (std::vector<KeyEvent>{
                            down(36), up(36), down(36), up(36), down(48), up(48), down(49), up(49),
                            KeyEvent::symbol(U'é', true), KeyEvent::symbol(U'é', false),
                            KeyEvent::symbol(U'中', true), KeyEvent::symbol(U'中', false)}));
}

TEST_F(InputSimulatorTest, EmptyTextPostsNothing) {
  // The staged failure proves no backend call happens, because any call would return it and fail
  // the check.
  fake->failure = AppError::input("must not be called");
  EXPECT_TRUE(simulator.type_text("", 1u));
  EXPECT_TRUE(fake->windows.empty());
}

TEST_F(InputSimulatorTest, ControlCharactersFailBeforeAnythingIsTyped) {
  // C0 controls, DEL, the C1 control U+0085 and an embedded NUL are all refused. The error quotes
  // the first bad character, and the keys list stays empty, so the whole text is checked before
  // any event is sent.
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
  // Modifiers go down in the given order and come up in reverse around the key, and key names
  // ignore case. In press_key, "meta" and "fn" add nothing, while "Option" and "alt" share key 58
  // and press it once. A modifier equal to the key itself is not merged, so Shift goes down twice.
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
  // X spells its keysym names with capitals: "f13" is neither ours nor X's.
  auto pressed = simulator.press_key("f13", {"ctrl"}, std::nullopt);
  ASSERT_FALSE(pressed);
  // The error quotes the key exactly as given, and not even the ctrl modifier is sent.
  EXPECT_EQ(pressed.error(), AppError::input("Unknown key: f13"));
  EXPECT_TRUE(fake->keys.empty());
}

TEST_F(InputSimulatorTest, ScrollTurnsDirectionAndAmountIntoSignedWheelSteps) {
  struct Case {
    std::string direction;
    std::int32_t amount;
    std::int32_t vertical, horizontal;
  };
  // Down and right give positive steps, up and left negative, and the direction ignores case. A
  // negative amount flips the sign, so "up -1000" becomes +1000. An amount of 0 still makes one
  // backend call.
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
  // The direction is not trimmed. The limit applies to the magnitude, so 1001 and INT_MIN both
  // fail, and the message prints the amount as given.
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
  // No refused request reached the backend.
  EXPECT_TRUE(fake->scrolls.empty());
}

TEST_F(InputSimulatorTest, ClickPassesButtonAndPointAndBackendErrorsThrough) {
  ASSERT_TRUE(simulator.click(MouseButton::Middle, std::nullopt, 1.5, 2));
  ASSERT_EQ(fake->clicks.size(), 1u);
  EXPECT_EQ(fake->clicks[0].button, MouseButton::Middle);
  EXPECT_EQ(fake->clicks[0].x, 1.5);
  EXPECT_EQ(fake->clicks[0].y, 2);

  // A backend error comes back unchanged, not rewrapped.
  fake->failure = AppError::input("Failed to create mouse event: lost the connection");
  auto clicked = simulator.click(MouseButton::Left, std::nullopt, 0, 0);
  ASSERT_FALSE(clicked);
  EXPECT_EQ(clicked.error(), *fake->failure);
}

// parse_key splits on '+' into modifiers and a final key. Modifier names ignore case and
// duplicates collapse, so "cmd" and "command" give one 55. The key is matched against the
// simulator's own names ignoring case ("RETURN"), or else as an X keysym name, which is
// case-sensitive ("KP_0" passes, "kp_0" fails). "U20AC" follows the X convention of 0x1000000 plus
// the code point.
TEST(KeyText, CombosAndXKeysymNamesResolveAndEverythingElseIsRefused) {
  using corvel_core::error::Result;
  auto sym = [](std::uint32_t s) { return KeyEvent::x_keysym(s, true); };
  struct Case {
    std::string text;
    std::vector<std::uint16_t> modifiers;  ///< key codes of the modifier keys, in order
    KeyEvent key;
  };
  const std::vector<Case> good = {
      {"ctrl+shift+t", {59, 56}, down(17)},
      {"super+l", {55}, down(37)},
      {"alt+F4", {58}, down(118)},
      {"Control+META+plus", {59, 55}, sym(0x2b)},
      {"cmd+command+a", {55}, down(0)},
      {"KP_0", {}, sym(0xffb0)},
      {"Page_Down", {}, down(121)},
      {"F13", {}, sym(0xffca)},
      {"XF86AudioMute", {}, sym(0x1008ff12)},
      {"U20AC", {}, sym(0x10020ac)},
      {"RETURN", {}, down(36)},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto chord = parse_key(c.text);
    ASSERT_TRUE(chord) << chord.error().payload();
    std::vector<KeyEvent> modifiers;
    for (auto code : c.modifiers) modifiers.push_back(down(code));
    EXPECT_EQ(chord->modifiers, modifiers);
    EXPECT_EQ(chord->key, c.key);
  }
  // Modifier and empty-part errors are bad_request and point out the offending part. "fn" is not a
  // modifier here. An unknown final key is an input error that quotes the whole text, untrimmed.
  const std::vector<std::pair<std::string, AppError>> bad = {
      {"hyper+a", AppError::bad_request("key: unknown modifier 'hyper' in 'hyper+a' (cmd, super, "
                                        "meta, ctrl, alt, option, shift)")},
      {"fn+a", AppError::bad_request("key: unknown modifier 'fn' in 'fn+a' (cmd, super, meta, "
                                     "ctrl, alt, option, shift)")},
      {"ctrl+", AppError::bad_request(
                    "key: empty part in 'ctrl+' (join parts with +; the + key is written plus)")},
      {"+", AppError::bad_request(
                "key: empty part in '+' (join parts with +; the + key is written plus)")},
      {"ctrl++a",
       AppError::bad_request(
           "key: empty part in 'ctrl++a' (join parts with +; the + key is written plus)")},
      {"ctrl+nokey", AppError::input("Unknown key: ctrl+nokey")},
      {"kp_0", AppError::input("Unknown key: kp_0")},
      {" a", AppError::input("Unknown key:  a")},
      {"", AppError::input("Unknown key: ")},
      {"Page_Down\n", AppError::input("Unknown key: Page_Down\n")},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    auto chord = parse_key(text);
    ASSERT_FALSE(chord);
    EXPECT_EQ(chord.error(), error);
  }
}

// An action of type t with every other field at its default.
Action action_of(Action::Type t) {
  Action a;
  a.type = t;
  return a;
}

// A readable form of steps for comparisons.
std::vector<std::string> described(const std::vector<InputStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(to_string(s));
  return out;
}

TEST(ActionSteps, EachActionBecomesItsStepsWithModifiersAround) {
  using Type = Action::Type;
  const auto action = action_of;
  struct Case {
    std::string name;
    Action action;
    std::vector<std::string> steps;
  };
  // Shift (56) and SUPER (55) are pressed in order and released in reverse, around a move to the
  // point and three down/up pairs of the right button.
  Action triple = action(Type::Click);
  triple.point = {10, 20};
  triple.count = 3;
  triple.button = MouseButton::Right;
  triple.modifiers = {"shift", "SUPER"};
  Action scroll = action(Type::Scroll);
  scroll.point = {5, 6};
  // A scroll reads its direction from text and its steps from amount, so "Up" with 2 becomes wheel
  // -2 vertically.
  scroll.text = "Up";
  scroll.amount = 2;
  scroll.modifiers = {"ctrl"};
  Action hold = action(Type::KeyDown);
  hold.key = "ctrl+a";
  hold.modifiers = {"shift", "nosuch"};
  // With lenient_modifiers, the unknown "nosuch" is skipped instead of refused.
  hold.lenient_modifiers = true;
  // KeyDown presses the action's modifiers, then the chord's modifiers, then the key, and releases
  // nothing. KeyUp releases the same keys in exactly reverse order.
  Action release = hold;
  release.type = Type::KeyUp;
  Action pause = action(Type::Pause);
  // Pauses print in microseconds: 250 ms shows as 250000us.
  pause.duration = std::chrono::milliseconds(250);
  const std::vector<Case> cases = {
      {"triple click",
       triple,
       {"key down 56", "key down 55", "move 10 20", "down Right", "up Right", "down Right",
        "up Right", "down Right", "up Right", "key up 55", "key up 56"}},
      {"scroll", scroll, {"key down 59", "wheel 5 6 -2 0", "key up 59"}},
      {"key down", hold, {"key down 56", "key down 59", "key down 0"}},
      {"key up", release, {"key up 0", "key up 59", "key up 56"}},
      {"pause", pause, {"pause 250000us"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = InputSimulator::steps_of(c.action);
    ASSERT_TRUE(steps) << steps.error().payload();
    EXPECT_EQ(described(*steps), c.steps);
  }
}

TEST(ActionSteps, DragMovesInStepsOfAtMostTenPixelsWithTheDurationSpreadBetween) {
  Action drag;
  drag.type = Action::Type::Drag;
  // The drag moves to the first point, presses left, follows the path, then releases.
  drag.path = {{0, 0}, {40, 30}, {40, 31}};
  drag.duration = std::chrono::milliseconds(100);
  auto steps = InputSimulator::steps_of(drag);
  ASSERT_TRUE(steps);
  ASSERT_GE(steps->size(), 4u);
  EXPECT_EQ(to_string(steps->at(0)), "move 0 0");
  EXPECT_EQ(to_string(steps->at(1)), "down Left");
  EXPECT_EQ(to_string(steps->back()), "up Left");
  Point last{0, 0};
  std::chrono::microseconds paused{0};
  int moves = 0;
  // Skips the leading move and down and the trailing up; every step between must be a move or a
  // pause.
  for (std::size_t i = 2; i + 1 < steps->size(); ++i) {
    const auto& s = (*steps)[i];
    if (s.kind == InputStep::Kind::Pause) {
      paused += s.pause;
      continue;
    }
    ASSERT_EQ(s.kind, InputStep::Kind::Move) << to_string(s);
    // Each motion stays within ten pixels once both ends are rounded to pixels.
    EXPECT_LE(std::abs(std::floor(s.point.x) - std::floor(last.x)), 10);
    EXPECT_LE(std::abs(std::floor(s.point.y) - std::floor(last.y)), 10);
    last = s.point;
    ++moves;
  }
  // The motion ends exactly on the last path point, and its pauses add up to the whole duration.
  EXPECT_EQ(last, (Point{40, 31}));
  EXPECT_GE(moves, 6);
  EXPECT_EQ(paused, std::chrono::milliseconds(100));

  // Without a duration the motion follows at once.
  drag.duration = std::chrono::milliseconds(0);
  steps = InputSimulator::steps_of(drag);
  ASSERT_TRUE(steps);
  for (const auto& s : *steps) EXPECT_NE(s.kind, InputStep::Kind::Pause);
}

TEST(ActionSteps, InvalidActionsAreRefusedNamingTheField) {
  using Type = Action::Type;
  const auto action = action_of;
  Action count = action(Type::Click);
  count.count = 4;
  Action none = action(Type::Click);
  none.count = 0;
  Action one_point = action(Type::Drag);
  one_point.path = {{1, 1}};
  Action slow = action(Type::Drag);
  slow.path = {{1, 1}, {2, 2}};
  slow.duration = std::chrono::milliseconds(60001);
  Action pause = action(Type::Pause);
  pause.duration = std::chrono::milliseconds(60001);
  Action meta = action(Type::Click);
  meta.modifiers = {"ctrl", "hyper"};
  Action key = action(Type::Key);
  key.key = "nokey";
  Action text = action(Type::Type);
  text.text = "a\x01";
  // The limits shown are a click count of 1 to 3, a drag path of 2 to 1000 points, and 0 to 60000
  // ms for both drag duration and pause. Field checks fail with bad_request naming the field,
  // while unknown keys and untypable characters keep the input errors of press_key and type_text.
  const std::vector<std::pair<Action, AppError>> cases = {
      {count, AppError::bad_request("count: 4 is not a click count of 1, 2 or 3")},
      {none, AppError::bad_request("count: 0 is not a click count of 1, 2 or 3")},
      {one_point, AppError::bad_request("path: 1 points; a drag takes 2 to 1000 [x, y] points")},
      {slow, AppError::bad_request("duration_ms: 60001 is not 0 to 60000")},
      {pause, AppError::bad_request("ms: 60001 is not a pause of 0 to 60000 ms")},
      {meta, AppError::bad_request("modifiers: unknown modifier 'hyper' (cmd, super, meta, ctrl, "
                                   "alt, option, shift)")},
      {key, AppError::input("Unknown key: nokey")},
      {text, AppError::input("Cannot type character: '\x01'")},
  };
  for (const auto& [a, error] : cases) {
    SCOPED_TRACE(error.payload());
    auto steps = InputSimulator::steps_of(a);
    ASSERT_FALSE(steps);
    EXPECT_EQ(steps.error(), error);
  }
}

TEST_F(InputSimulatorTest, ABatchIsCheckedWholeAndItsErrorsNameTheItem) {
  const auto item = action_of;
  Action move = item(Action::Type::Move);
  move.point = {1, 2};
  Action key = item(Action::Type::Key);
  key.key = "hyper";
  Action pause = item(Action::Type::Pause);
  pause.duration = std::chrono::milliseconds(30000);
  const Performer who{9u, "box"};

  // The whole batch is checked before anything is posted. An error gains an "actions[i]: " prefix
  // with the failing item's index, and here an unknown-key input error becomes bad_request.
  auto refused = simulator.perform_batch({move, move, key}, who);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::bad_request("actions[2]: Unknown key: hyper"));
  // Each pause is 30000 ms, and the running total first passes 60000 at index 3, reaching 90000,
  // so that item is named.
  refused = simulator.perform_batch({pause, move, pause, pause}, who);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      AppError::bad_request("actions[3]: ms: the batch's pauses add up to more than 60000 ms"));
  EXPECT_TRUE(fake->sequences.empty());

  // A valid batch reaches the backend as one Sequence carrying the performer's window and holder
  // name, with hold off.
  ASSERT_TRUE(simulator.perform_batch({move, pause, move}, who));
  ASSERT_EQ(fake->sequences.size(), 1u);
  const Sequence& posted = fake->sequences[0];
  EXPECT_EQ(described(posted.steps),
            (std::vector<std::string>{"move 1 2", "pause 30000000us", "move 1 2"}));
  EXPECT_EQ(posted.window, TargetWindow{9u});
  EXPECT_EQ(posted.holder, "box");
  EXPECT_FALSE(posted.hold);

  // A step the backend refuses is named by the item it came from.
  Action click = item(Action::Type::Click);
  click.count = 2;
  fake->fail_at = 3;  // move, then the click's move, down, up...
  refused = simulator.perform_batch({move, click}, who);
  ASSERT_FALSE(refused);
  // Backend step 3 maps back to item 1, the click. The backend's input error keeps its kind and
  // gains the item prefix.
  EXPECT_EQ(refused.error(),
            AppError::input("actions[1]: Failed to create mouse event: point (5000, 1) is outside "
                            "the screen"));
}

// Only KeyDown sends its Sequence with hold set, and KeyUp sends with hold off. The performer's
// name travels as the holder.
TEST_F(InputSimulatorTest, OnlyAKeyDownKeepsItsKeysHeld) {
  Action down_key;
  down_key.type = Action::Type::KeyDown;
  down_key.key = "shift";
  Action up_key = down_key;
  up_key.type = Action::Type::KeyUp;
  const Performer who{std::nullopt, "box"};
  ASSERT_TRUE(simulator.perform(down_key, who));
  ASSERT_TRUE(simulator.perform(up_key, who));
  ASSERT_EQ(fake->sequences.size(), 2u);
  EXPECT_TRUE(fake->sequences[0].hold);
  EXPECT_FALSE(fake->sequences[1].hold);
  EXPECT_EQ(fake->sequences[0].holder, "box");
}

TEST(MouseButtonText, NamesTheThreeButtonsInLowerCaseOnly) {
  EXPECT_EQ(mouse_button_from_text("left"), MouseButton::Left);
  EXPECT_EQ(mouse_button_from_text("right"), MouseButton::Right);
  EXPECT_EQ(mouse_button_from_text("middle"), MouseButton::Middle);
  // Matching is exact: capitals, a trailing space, an empty string, other names and numbers all
  // give nullopt.
  for (const char* other : {"Left", "left ", "", "primary", "4"}) {
    EXPECT_EQ(mouse_button_from_text(other), std::nullopt) << other;
  }
}

// unavailable_input gives a backend that cannot post. Every operation that reaches it fails with
// an input error built from the reason it was given.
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
  // Empty text never reaches the backend, so it succeeds even without a display.
  EXPECT_TRUE(simulator.type_text("", std::nullopt));
}

}  // namespace
