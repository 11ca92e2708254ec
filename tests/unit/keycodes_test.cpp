// The key tables: every key name with its code, the characters that have a key name,
// the modifier flags, and the names that must find nothing.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "input/keycodes.hpp"

namespace {

using namespace corvel_core::input::keycodes;

struct NameCase {
  std::string name;
  std::optional<KeyCode> code;
};

// Prints only the name, so a failing parameterised case is labelled by its key instead of a byte
// dump of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

// Every accepted name with its code, as clients know them.
const std::vector<NameCase> kAcceptedNames = {
    {"a", 0},
    {"s", 1},
    {"d", 2},
    {"f", 3},
    {"h", 4},
    {"g", 5},
    {"z", 6},
    {"x", 7},
    {"c", 8},
    {"v", 9},
    {"b", 11},
    {"q", 12},
    {"w", 13},
    {"e", 14},
    {"r", 15},
    {"y", 16},
    {"t", 17},
    {"o", 31},
    {"u", 32},
    {"i", 34},
    {"p", 35},
    {"l", 37},
    {"j", 38},
    {"k", 40},
    {"n", 45},
    {"m", 46},
    {"1", 18},
    {"2", 19},
    {"3", 20},
    {"4", 21},
    {"6", 22},
    {"5", 23},
    {"9", 25},
    {"7", 26},
    {"8", 28},
    {"0", 29},
    {"=", 24},
    {"equal", 24},
    {"-", 27},
    {"minus", 27},
    {"]", 30},
    {"right_bracket", 30},
    {"[", 33},
    {"left_bracket", 33},
    {"return", 36},
    {"enter", 36},
    {"'", 39},
    {"quote", 39},
    {";", 41},
    {"semicolon", 41},
    {"\\", 42},
    {"backslash", 42},
    {",", 43},
    {"comma", 43},
    {"/", 44},
    {"slash", 44},
    {".", 47},
    {"period", 47},
    {"tab", 48},
    {"space", 49},
    {"`", 50},
    {"backtick", 50},
    {"delete", 51},
    {"backspace", 51},
    {"escape", 53},
    {"esc", 53},
    {"command", 55},
    {"cmd", 55},
    {"shift", 56},
    {"caps_lock", 57},
    {"option", 58},
    {"alt", 58},
    {"control", 59},
    {"ctrl", 59},
    {"right_shift", 60},
    {"right_option", 61},
    {"right_alt", 61},
    {"right_control", 62},
    {"right_ctrl", 62},
    {"function", 63},
    {"fn", 63},
    {"volume_up", 72},
    {"volume_down", 73},
    {"mute", 74},
    {"f5", 96},
    {"f6", 97},
    {"f7", 98},
    {"f3", 99},
    {"f8", 100},
    {"f9", 101},
    {"f11", 103},
    {"f10", 109},
    {"f12", 111},
    {"home", 115},
    {"page_up", 116},
    {"f4", 118},
    {"end", 119},
    {"f2", 120},
    {"page_down", 121},
    {"f1", 122},
    {"left", 123},
    {"left_arrow", 123},
    {"right", 124},
    {"right_arrow", 124},
    {"down", 125},
    {"down_arrow", 125},
    {"up", 126},
    {"up_arrow", 126},
};

// Runs once for every entry of kAcceptedNames.
class AcceptedName : public ::testing::TestWithParam<NameCase> {};

TEST_P(AcceptedName, GivesItsCodeInAnyCaseAndLettersAndDigitsAlsoAfterKeyPrefix) {
  const auto& [name, code] = GetParam();
  EXPECT_EQ(key_name_to_code(name), code);
  std::string upper = name;
  // ASCII upper-casing byte by byte; the cast to unsigned char keeps toupper defined for any byte.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(key_name_to_code(upper), code) << upper;
  // Only single letters and digits accept the key_ prefix; for any other name, such as key_return,
  // the prefixed form must find nothing.
  const bool letter_or_digit =
      name.size() == 1 && std::isalnum(static_cast<unsigned char>(name[0]));
  EXPECT_EQ(key_name_to_code("key_" + name), letter_or_digit ? code : std::nullopt);
  // The prefix itself is matched in any case as well.
  EXPECT_EQ(key_name_to_code("KEY_" + upper), letter_or_digit ? code : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(KeyNames, AcceptedName, ::testing::ValuesIn(kAcceptedNames));

class RefusedName : public ::testing::TestWithParam<std::string> {};

// Each refused name gives nothing: surrounding spaces, a bare or misplaced prefix, partial names,
// unlisted keys and a non-ASCII letter.
TEST_P(RefusedName, GivesNone) { EXPECT_EQ(key_name_to_code(GetParam()), std::nullopt); }

// Nothing is trimmed, no prefix matches, and names that only look like keys find none.
INSTANTIATE_TEST_SUITE_P(KeyNames, RefusedName,
                         ::testing::Values("", " return", "return ", "f13", "key_", "key_ab",
                                           "key_return", "ret", " ", "10", "keypad_1", "right_cmd",
                                           "forward_delete", "é"));

TEST(KeyNameLowerCasing, IsFullUnicode) {
  // KELVIN SIGN lower-cases to an ASCII k; the dotted capital I to i and a combining dot.
  EXPECT_EQ(key_name_to_code("KEY_\u212A"), 40);
  EXPECT_EQ(key_name_to_code("\u0130"), std::nullopt);
  // The shared lower-casing helper also changes letters outside ASCII and leaves the space
  // untouched.
  EXPECT_EQ(corvel_core::common::lower("ÄÖÜ RETURN"), "äöü return");
}

// Walks all 128 ASCII code points; a character has a name only if its key types it without shift,
// and letters of either case map to the lower-case name.
TEST(CharacterLookup, EveryAsciiCharacterHasTheNameOfItsUnshiftedKeyOrNone) {
  std::map<char32_t, std::string> expected = {
      {U'\t', "tab"},       {U'\n', "return"},       {U'\r', "return"},  {U' ', "space"},
      {U'\'', "quote"},     {U',', "comma"},         {U'-', "minus"},    {U'.', "period"},
      {U'/', "slash"},      {U';', "semicolon"},     {U'=', "equal"},    {U'[', "left_bracket"},
      {U'\\', "backslash"}, {U']', "right_bracket"}, {U'`', "backtick"},
  };
  // Digits and lower-case letters name themselves.
  for (char32_t c = U'0'; c <= U'9'; ++c) expected[c] = std::string(1, static_cast<char>(c));
  for (char32_t c = U'a'; c <= U'z'; ++c) {
    expected[c] = std::string(1, static_cast<char>(c));
    // Upper-case letters share the lower-case name, since shift is not part of the key.
    expected[c - U'a' + U'A'] = expected[c];
  }
  // 15 listed characters plus 10 digits and 52 letters make 77, a check on the table built above.
  ASSERT_EQ(expected.size(), 77u);
  for (char32_t c = 0; c < 128; ++c) {
    SCOPED_TRACE(static_cast<int>(c));
    auto name = char_to_key_name(c);
    auto want = expected.find(c);
    if (want == expected.end()) {
      // Shifted symbols, control characters and DEL.
      EXPECT_EQ(name, std::nullopt);
      continue;
    }
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, want->second);
    EXPECT_TRUE(key_name_to_code(*name)) << "every character's name is a key name";
  }
  // Characters outside ASCII get no name, even the Kelvin sign that key_name_to_code accepts after
  // the prefix, and the no-break space.
  for (char32_t c : {U'é', U'É', U'ß', U'€', U'中', U'\u212A', U'\u00A0'}) {
    EXPECT_EQ(char_to_key_name(c), std::nullopt) << static_cast<std::uint32_t>(c);
  }
}

// modifier_to_flag matches command, shift, option and control with their aliases in any case; fn,
// caps_lock and right-hand keys are keys but not flags, and nothing is trimmed.
TEST(ModifierLookup, NamesTheFourFlagsAndNothingElse) {
  const std::vector<std::pair<std::string, std::optional<ModifierFlag>>> cases = {
      {"cmd", 0x100000},
      {"Command", 0x100000},
      {"shift", 0x20000},
      {"SHIFT", 0x20000},
      {"alt", 0x80000},
      {"ALT", 0x80000},
      {"option", 0x80000},
      {"ctrl", 0x40000},
      {"Control", 0x40000},
      {"fn", std::nullopt},
      {"function", std::nullopt},
      {"caps_lock", std::nullopt},
      {"right_shift", std::nullopt},
      {"meta", std::nullopt},
      {"", std::nullopt},
      {" ctrl", std::nullopt},
  };
  for (const auto& [name, flag] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(modifier_to_flag(name), flag);
  }
  // "fn" is a key all the same.
  EXPECT_EQ(key_name_to_code("fn"), 63);
}

}  // namespace
