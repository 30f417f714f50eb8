/*
 * Checks how a JSON value is read into the menu state record, from either an object with named
 * keys or an array in declared order. Helpers derive faulty variants from one complete value of
 * each form, and a parameterized test compares the exact error for each. The remaining tests cover
 * what is accepted: both forms giving equal records, unknown keys, unchanged texts and repeated
 * keys.
 */
#include <gtest/gtest.h>

#include "menu_state.h"

using nlohmann::json;
using ostrafen::DesktopMenuState;
using ostrafen::read_desktop_menu_state;

namespace {

// The first 16 values alternate between false and true in declared order, so a field mixed up with
// its neighbour is noticed.
json complete_object() {
  return json{{"solVista", false},
              {"screenReaderMode", true},
              {"alwaysPreferPlainText", false},
              {"defaultComposePlainText", true},
              {"autoDarkMode", false},
              {"highContrast", true},
              {"reduceMotion", false},
              {"readableFont", true},
              {"textSpacing", false},
              {"soundEnabled", true},
              {"largerControls", false},
              {"strongerBorders", true},
              {"reduceTransparency", false},
              {"streamlinedMode", true},
              {"hideSidebarLabels", false},
              {"largeInboxCheckboxes", true},
              {"appearanceMode", "warm"},
              {"windowScreenshotShortcutEnabled", true},
              {"windowScreenshotShortcut", " Alt+Shift+X "}};
}

// The same values in declared order.
json complete_array() {
  // Here the position alone decides the field: 0 to 15 are booleans, 16 is text, 17 a boolean and
  // 18 text.
  return json::array({false, true, false, true, false, true, false, true, false, true, false,
                      true, false, true, false, true, "warm", true, " Alt+Shift+X "});
}

// Works on a copy, so the shared constants stay whole. A key that is not there is skipped.
json without(json o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) o.erase(k);
  return o;
}

// Replaces the value of a present key and adds a missing one; the case with "HighContrast" uses
// the latter.
json with(json o, const char* key, json v) {
  o[key] = std::move(v);
  return o;
}

// The index has to exist already, since this library fills the array with nulls up to an index
// beyond its end.
json array_with(json a, size_t i, json v) {
  a[i] = std::move(v);
  return a;
}

struct Refusal {
  // Also becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  json value;
  const char* error;
  // The test framework finds this by argument type and prints the short name in place of the whole
  // JSON value.
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithTheFirstProblemOnly) {
  DesktopMenuState untouched;
  // The marker shows whether a refused value wrote to the record: it must still be there
  // afterwards.
  untouched.appearanceMode = "sentinel";
  DesktopMenuState out = untouched;
  std::string error;
  EXPECT_FALSE(read_desktop_menu_state(GetParam().value, out, error));
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(out.appearanceMode, "sentinel");
  // Line breaks in the input must be escaped in the message, as the case with "a\nb" shows.
  EXPECT_EQ(error.find('\n'), std::string::npos);
}

const json kObj = complete_object();
const json kArr = complete_array();

// The cases fix which problem wins. In an object a wrong type comes before a missing key; wrong
// types go by the byte order of keys, missing keys by declared order, so `highContrast` is named
// before `appearanceMode`. In an array the elements are checked from the front before the length:
// [true, 7] complains about the 7 and not about having 2 elements.
INSTANTIATE_TEST_SUITE_P(
    MenuState, Refused,
    ::testing::Values(
        Refusal{"EmptyObject", json::object(), "missing field `solVista`"},
        Refusal{"LacksTwoFirstInDeclaredOrder", without(kObj, {"highContrast", "appearanceMode"}),
                "missing field `highContrast`"},
        Refusal{"KeyInOtherCaseIsUnknown",
                with(without(kObj, {"highContrast"}), "HighContrast", true),
                "missing field `highContrast`"},
        Refusal{"BadTypeBeforeMissingKey", with(without(kObj, {"solVista"}), "soundEnabled", nullptr),
                "invalid type: null, expected a boolean"},
        Refusal{"FirstBadTypeInByteOrder",
                with(with(kObj, "autoDarkMode", 3), "highContrast", "yes"),
                "invalid type: number `3`, expected a boolean"},
        Refusal{"BooleanAsOne", with(kObj, "reduceMotion", 1),
                "invalid type: number `1`, expected a boolean"},
        Refusal{"BooleanAsZero", with(kObj, "reduceMotion", 0),
                "invalid type: number `0`, expected a boolean"},
        Refusal{"BooleanAsText", with(kObj, "reduceMotion", "true"),
                "invalid type: string \"true\", expected a boolean"},
        Refusal{"TextAsNumber", with(kObj, "appearanceMode", 2.5),
                "invalid type: number `2.5`, expected a string"},
        Refusal{"TextAsBoolean", with(kObj, "windowScreenshotShortcut", false),
                "invalid type: boolean `false`, expected a string"},
        Refusal{"TextAsArray", with(kObj, "appearanceMode", json::array()),
                "invalid type: array, expected a string"},
        Refusal{"TextAsObject", with(kObj, "appearanceMode", json::object()),
                "invalid type: object, expected a string"},
        Refusal{"TextAsNull", with(kObj, "windowScreenshotShortcut", nullptr),
                "invalid type: null, expected a string"},
        Refusal{"TextWithLineBreakStaysOneLine", with(kObj, "solVista", "a\nb"),
                "invalid type: string \"a\\nb\", expected a boolean"},
        Refusal{"ArrayOf18", json(std::vector<json>(kArr.begin(), kArr.end() - 1)),
                "invalid length 18, expected struct DesktopMenuState with 19 elements"},
        Refusal{"EmptyArray", json::array(),
                "invalid length 0, expected struct DesktopMenuState with 19 elements"},
        Refusal{"ArrayOf20", [] { json a = kArr; a.push_back(true); return a; }(),
                "invalid length 20, expected fewer elements in array"},
        Refusal{"ArrayOf19ThenNull", [] { json a = kArr; a.push_back(nullptr); return a; }(),
                "invalid length 20, expected fewer elements in array"},
        Refusal{"LongArrayWithBadFourthElement",
                [] { json a = array_with(kArr, 3, "x"); a.push_back(true); return a; }(),
                "invalid type: string \"x\", expected a boolean"},
        Refusal{"ShortArrayWithBadElementBeforeTheEnd",
                json::array({true, 7}),
                "invalid type: number `7`, expected a boolean"},
        Refusal{"BooleanAtPosition16", array_with(kArr, 16, true),
                "invalid type: boolean `true`, expected a string"},
        Refusal{"Null", json(nullptr), "invalid type: null, expected struct DesktopMenuState"},
        Refusal{"True", json(true), "invalid type: boolean `true`, expected struct DesktopMenuState"},
        Refusal{"Number", json(19), "invalid type: number `19`, expected struct DesktopMenuState"},
        Refusal{"String", json("state"),
                "invalid type: string \"state\", expected struct DesktopMenuState"}),
    [](const auto& info) { return std::string(info.param.name); });

// Spelled out field by field and not computed from the JSON, so a mistake in the reader cannot
// repeat itself in the expectation.
void expect_complete(const DesktopMenuState& s) {
  EXPECT_FALSE(s.solVista);
  EXPECT_TRUE(s.screenReaderMode);
  EXPECT_FALSE(s.alwaysPreferPlainText);
  EXPECT_TRUE(s.defaultComposePlainText);
  EXPECT_FALSE(s.autoDarkMode);
  EXPECT_TRUE(s.highContrast);
  EXPECT_FALSE(s.reduceMotion);
  EXPECT_TRUE(s.readableFont);
  EXPECT_FALSE(s.textSpacing);
  EXPECT_TRUE(s.soundEnabled);
  EXPECT_FALSE(s.largerControls);
  EXPECT_TRUE(s.strongerBorders);
  EXPECT_FALSE(s.reduceTransparency);
  EXPECT_TRUE(s.streamlinedMode);
  EXPECT_FALSE(s.hideSidebarLabels);
  EXPECT_TRUE(s.largeInboxCheckboxes);
  EXPECT_EQ(s.appearanceMode, "warm");
  EXPECT_TRUE(s.windowScreenshotShortcutEnabled);
  EXPECT_EQ(s.windowScreenshotShortcut, " Alt+Shift+X ");  // stored with its blanks
}

TEST(MenuStateReader, ObjectAndArrayFormsGiveTheSameRecord) {
  // A fresh record in each pass keeps values read from the object from hiding a gap in the array
  // form.
  for (const json& value : {kObj, kArr}) {
    DesktopMenuState s;
    std::string error;
    ASSERT_TRUE(read_desktop_menu_state(value, s, error)) << error;
    expect_complete(s);
  }
}

TEST(MenuStateReader, UnknownKeysOfAnyTypeAreIgnored) {
  json o = kObj;
  o["extra"] = nullptr;
  // A known name one level down must not be looked at, although its number would be refused at the
  // top.
  o["nested"] = json{{"solVista", 1}};
  o["list"] = json::array({1, 2});
  // Differs from `solVista` only in its first letter, so it counts as unknown and its type is not
  // checked.
  o["SolVista"] = "not a boolean";
  DesktopMenuState s;
  std::string error;
  ASSERT_TRUE(read_desktop_menu_state(o, s, error)) << error;
  expect_complete(s);
}

TEST(MenuStateReader, TextsAreCopiedVerbatim) {
  // The reader does not judge the text: empty, capitalized and padded values are all accepted as
  // they are.
  for (const char* mode : {"", "Dark", " dark"}) {
    DesktopMenuState s;
    std::string error;
    ASSERT_TRUE(read_desktop_menu_state(with(kObj, "appearanceMode", mode), s, error)) << error;
    EXPECT_EQ(s.appearanceMode, mode);
  }
}

TEST(MenuStateReader, RepeatedKeyCountsWithItsLastValue) {
  std::string text = kObj.dump();
  // A JSON object in memory cannot hold a key twice, so the repetition is made in the text.
  // Position 1 is just after the opening brace, which puts the 5 ahead of the true.
  text.insert(1, "\"highContrast\":5,");  // first a number, then the object's true
  // The parser keeps the last value, so the reader sees only true. Had the 5 remained, it would be
  // refused as a number in place of a boolean.
  json parsed = json::parse(text);
  DesktopMenuState s;
  std::string error;
  ASSERT_TRUE(read_desktop_menu_state(parsed, s, error)) << error;
  EXPECT_TRUE(s.highContrast);
}

}  // namespace
