// Desktop expectations: how the model's JSON is read (and refused), which field values validate, how one
// read is judged, and the canonical number text that range values are compared by.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "desktop_automation/expectation.hpp"
#include "desktop_automation/record_readers.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::desktop_automation {
namespace {

Json parsed(std::string_view text) { return Json::parse(text); }

// Only the locator and the condition are required; the other fields fall back to the defaults
// listed here. The array form carries the same fields in the order locator, condition, value,
// expected, timeout_ms, stable_samples, and may stop after the second.
TEST(ExpectationReader, ObjectDefaultsAndTheArrayFormByPosition) {
  auto minimal = read_desktop_expectation(parsed(R"({"locator": {"app_id": "gedit"}, "condition": "window_exists"})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (DesktopExpectation{.locator = {.app_id = "gedit"},
                                          .condition = StateCondition::WindowExists,
                                          .value = std::nullopt,
                                          .expected = true,
                                          .timeout_ms = 5000,
                                          .stable_samples = 2}));

  // A condition may also be a map with one key and a null value. A null in the third place reads
  // as no value, and 255 is the largest sample count that fits the 8-bit field.
  auto full = read_desktop_expectation(
      parsed(R"([{"app_id": "a", "role": "check_box"}, {"checked": null}, null, false, 0, 255])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->condition, StateCondition::Checked);
  EXPECT_EQ(full->value, std::nullopt);
  EXPECT_FALSE(full->expected);
  EXPECT_EQ(full->timeout_ms, 0u);
  EXPECT_EQ(full->stable_samples, 255);

  auto two = read_desktop_expectation(parsed(R"([{"app_id": "a"}, "value_equals"])"));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->timeout_ms, 5000u);
  EXPECT_EQ(two->stable_samples, 2);

  // Out of range for validate, not for the reader.
  auto wide = read_desktop_expectation(
      parsed(R"({"locator": {"app_id": "a"}, "condition": "exists", "timeout_ms": 400000, "stable_samples": 0,
                 "value": "x"})"));
  // Both numbers fit their types, so the reader keeps them; 400000 ms and 0 samples break the
  // limits that only validate applies.
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->timeout_ms, 400000u);
  EXPECT_EQ(wide->value, "x");
}

TEST(ExpectationReader, RefusalsNameTheFault) {
  // Names are matched by exact case, and an unknown field is an error, not ignored. A number of
  // the right kind but out of range is an invalid value (-1, 256), while one of the wrong kind is
  // an invalid type (1.5). The locator's own fault comes through unchanged, as with the missing
  // app_id. Arrays of 0 or 1 elements are too short for the two required fields, and a seventh
  // element is one too many.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("exists")", "invalid type: string \"exists\", expected struct DesktopExpectation"},
      {R"(5)", "invalid type: integer `5`, expected struct DesktopExpectation"},
      {R"({})", "missing field `locator`"},
      {R"({"condition": "exists"})", "missing field `locator`"},
      {R"({"locator": {"app_id": "a"}})", "missing field `condition`"},
      {R"({"locator": {"app_id": "a"}, "condition": "exists", "timeout": 5})",
       "unknown field `timeout`, expected one of `locator`, `condition`, `value`, `expected`, `timeout_ms`, "
       "`stable_samples`"},
      {R"({"locator": {"app_id": "a"}, "condition": "Focused"})",
       "unknown variant `Focused`, expected one of `exists`, `absent`, `window_exists`, `window_absent`, `focused`, "
       "`checked`, `selected`, `expanded`, `value_equals`"},
      {R"({"locator": {"app_id": "a"}, "condition": {"focused": null, "checked": null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"locator": {"app_id": "a"}, "condition": 3})", "invalid type: integer `3`, expected string or map"},
      {R"({"locator": {"app_id": "a"}, "condition": "checked", "expected": null})",
       "invalid type: null, expected a boolean"},
      {R"({"locator": {"app_id": "a"}, "condition": "checked", "expected": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"locator": {"app_id": "a"}, "condition": "value_equals", "value": 5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"locator": {"app_id": "a"}, "condition": "exists", "timeout_ms": -1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"locator": {"app_id": "a"}, "condition": "exists", "timeout_ms": 1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"locator": {"app_id": "a"}, "condition": "exists", "stable_samples": 256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"locator": {}, "condition": "exists"})", "missing field `app_id`"},
      {R"([])", "invalid length 0, expected struct DesktopExpectation with 6 elements"},
      {R"([{"app_id": "a"}])", "invalid length 1, expected struct DesktopExpectation with 6 elements"},
      {R"([{"app_id": "a"}, "exists", null, true, 1, 1, 1])", "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto read = read_desktop_expectation(parsed(text));
    // Stops here if the text was accepted, since error() may be read only on a failed result.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), error);
  }
}

// The default locator carries a role, which is enough to address an element; tests of window
// conditions or of a missing address pass one with the application alone. Value, expected, timeout
// and samples keep their defaults, so a case changes only what it is about.
DesktopExpectation expectation(StateCondition condition, SemanticLocator locator = {.app_id = "a", .role = UiRole::Button}) {
  return DesktopExpectation{.locator = std::move(locator), .condition = condition};
}

TEST(ExpectationValidate, RangesValuesAndElementAddresses) {
  const std::string range(kExpectationRangeInvalid);
  const std::string value(kValueEqualsNeedsValue);
  const std::string element(kElementNeedsLocator);
  // Takes the expectation by value and returns the changed copy, so the shared `window` stays
  // valid for the rows after it.
  auto with = [](DesktopExpectation e, auto change) {
    change(e);
    return e;
  };
  const DesktopExpectation window = expectation(StateCondition::WindowExists, {.app_id = "a"});
  // An empty error text marks a valid row. The limits are inclusive: 0 and 300000 ms pass and
  // 300001 fails; 1 and 5 samples pass, 0 and 6 fail. An application id made only of white space,
  // the ideographic space included, counts as missing. An automation_id that is present but empty
  // still addresses an element. A value_equals lacking both value and address reports the value
  // first, and the address only once a value is given, for which an empty string will do.
  const std::pair<DesktopExpectation, std::string> cases[] = {
      {window, ""},
      {with(window, [](auto& e) { e.timeout_ms = 0; }), ""},
      {with(window, [](auto& e) { e.timeout_ms = 300000; }), ""},
      {with(window, [](auto& e) { e.timeout_ms = 300001; }), range},
      {with(window, [](auto& e) { e.stable_samples = 0; }), range},
      {with(window, [](auto& e) { e.stable_samples = 1; }), ""},
      {with(window, [](auto& e) { e.stable_samples = 5; }), ""},
      {with(window, [](auto& e) { e.stable_samples = 6; }), range},
      {with(window, [](auto& e) { e.locator.app_id = " \u3000\t"; }), range},
      {with(window, [](auto& e) { e.locator.app_id.clear(); }), range},
      {expectation(StateCondition::WindowAbsent, {.app_id = "a"}), ""},
      {expectation(StateCondition::Focused, {.app_id = "a"}), element},
      {expectation(StateCondition::Exists, {.app_id = "a", .automation_id = ""}), ""},
      {expectation(StateCondition::Exists, {.app_id = "a", .accessible_name = "Save"}), ""},
      {expectation(StateCondition::ValueEquals), value},
      {expectation(StateCondition::ValueEquals, {.app_id = "a"}), value},
      {with(expectation(StateCondition::ValueEquals, {.app_id = "a"}), [](auto& e) { e.value = ""; }), element},
      {with(expectation(StateCondition::ValueEquals), [](auto& e) { e.value = ""; }), ""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& [e, error] = cases[i];
    const auto valid = validate(e);
    if (error.empty()) {
      // The streamed error() is evaluated only when the check fails, so it is not read from a
      // valid result.
      EXPECT_TRUE(valid) << valid.error();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error(), error);
    }
  }
  // The rows above compare against the constant itself and would follow a change of its wording;
  // this pins the text.
  EXPECT_EQ(range, "expectation 需要有效应用、0–300000ms 超时和 1–5 次稳定采样");
}

TEST(ExpectationEvaluate, OneReadJudged) {
  using S = StateStatus;
  using C = StateCondition;
  // All reads are copies of this one, each differing in a single respect, so a changed verdict can
  // be traced to that respect.
  Observation read{.app = {.id = "a"}, .window = {.id = "w1", .title = "Main"}};
  Observation cut = read;
  cut.incomplete = true;
  Observation other_app = read;
  other_app.app.id = "b";

  // The focus flag is a plain yes or no, so a node that says nothing about it counts as unfocused.
  // Checked, selected and expanded can also be unreported, which gives Unknown even when false is
  // expected.
  UiNode on{.id = "n1", .role = UiRole::CheckBox, .focused = true, .checked = true, .selected = false, .expanded = true};
  UiNode unreported{.id = "n2"};
  // A node holds a fingerprint of its value, not the text, so the expected text can be tested for
  // equality but not for likeness: "Hello" against "hello" is simply different.
  UiNode field{.id = "n3", .value = value_fingerprint("hello")};
  // Keeps the matching fingerprint, so the Unknown expected for it comes from the protection flag
  // alone.
  UiNode hidden = field;
  hidden.value_protected = true;
  // Offering SetRangeValue is what makes a value numeric. The slider and plain_five hold the same
  // "5", yet "5.0" satisfies only the slider, because the plain field is compared as exact text.
  UiNode slider{.id = "n4", .supported_actions = {NativeAction::Focus, NativeAction::SetRangeValue},
                .value = value_fingerprint("5")};
  UiNode plain_five{.id = "n5", .value = value_fingerprint("5")};

  auto with_value = [](C c, std::optional<std::string> v) {
    auto e = expectation(c);
    e.value = std::move(v);
    return e;
  };
  auto expecting = [](C c, bool wanted) {
    auto e = expectation(c);
    e.expected = wanted;
    return e;
  };
  auto located = [](C c, SemanticLocator l) { return expectation(c, std::move(l)); };

  // The read and the nodes are held by pointer; they are locals declared before the table and
  // outlive it.
  struct Case {
    const char* name;
    DesktopExpectation e;
    const Observation* read;
    std::vector<const UiNode*> matched;
    S status;
  };
  // The matches are taken as given: the default locator asks for a button, yet the check box in
  // `on` still counts. A read of another application or window proves nothing and gives Unknown,
  // never Unsatisfied, and so do two matches. Without a match, a whole read settles the question
  // (absent holds, the others fail), but a cut read may have missed the node and stays Unknown.
  // One match in a cut read is still enough for exists. A range value that is no number, such as
  // "abc", is Unsatisfied, while a missing expected value is Unknown.
  const std::vector<Case> cases = {
      {"another application", expectation(C::Exists), &other_app, {&on}, S::Unknown},
      {"another window id", located(C::Exists, {.app_id = "a", .window_id = "w2", .role = UiRole::Button}), &read, {&on},
       S::Unknown},
      {"window exists, no title asked", located(C::WindowExists, {.app_id = "a"}), &read, {}, S::Satisfied},
      {"window exists, same title", located(C::WindowExists, {.app_id = "a", .window_title = "Main"}), &read, {},
       S::Satisfied},
      {"window exists, other title", located(C::WindowExists, {.app_id = "a", .window_title = "main"}), &read, {},
       S::Unknown},
      {"window exists, other application", located(C::WindowExists, {.app_id = "a"}), &other_app, {}, S::Unknown},
      {"window absent is never decided here", located(C::WindowAbsent, {.app_id = "a"}), &read, {}, S::Unknown},
      {"window absent, other application", located(C::WindowAbsent, {.app_id = "a"}), &other_app, {}, S::Unknown},
      {"element under another title", located(C::Exists, {.app_id = "a", .window_title = "Other", .role = UiRole::Button}),
       &read, {&on}, S::Unknown},
      {"two matches", expectation(C::Exists), &read, {&on, &unreported}, S::Unknown},
      {"two matches, absent", expectation(C::Absent), &read, {&on, &unreported}, S::Unknown},
      {"exists, one match", expectation(C::Exists), &read, {&on}, S::Satisfied},
      {"absent, one match", expectation(C::Absent), &read, {&on}, S::Unsatisfied},
      {"absent, none in a whole read", expectation(C::Absent), &read, {}, S::Satisfied},
      {"exists, none in a whole read", expectation(C::Exists), &read, {}, S::Unsatisfied},
      {"checked, none in a whole read", expectation(C::Checked), &read, {}, S::Unsatisfied},
      {"value, none in a whole read", with_value(C::ValueEquals, "x"), &read, {}, S::Unsatisfied},
      {"absent, none in a cut read", expectation(C::Absent), &cut, {}, S::Unknown},
      {"exists, none in a cut read", expectation(C::Exists), &cut, {}, S::Unknown},
      {"checked, none in a cut read", expectation(C::Checked), &cut, {}, S::Unknown},
      {"value, none in a cut read", with_value(C::ValueEquals, "x"), &cut, {}, S::Unknown},
      {"exists, one match in a cut read", expectation(C::Exists), &cut, {&on}, S::Satisfied},
      {"focused true", expecting(C::Focused, true), &read, {&on}, S::Satisfied},
      {"focused false against focused", expecting(C::Focused, false), &read, {&on}, S::Unsatisfied},
      {"focused false against unfocused", expecting(C::Focused, false), &read, {&unreported}, S::Satisfied},
      {"checked", expecting(C::Checked, true), &read, {&on}, S::Satisfied},
      {"checked false against checked", expecting(C::Checked, false), &read, {&on}, S::Unsatisfied},
      {"checked, state not reported", expecting(C::Checked, false), &read, {&unreported}, S::Unknown},
      {"selected false against unselected", expecting(C::Selected, false), &read, {&on}, S::Satisfied},
      {"selected, not reported", expecting(C::Selected, true), &read, {&unreported}, S::Unknown},
      {"expanded", expecting(C::Expanded, true), &read, {&on}, S::Satisfied},
      {"expanded, not reported", expecting(C::Expanded, true), &read, {&unreported}, S::Unknown},
      {"value equal", with_value(C::ValueEquals, "hello"), &read, {&field}, S::Satisfied},
      {"value differs in case", with_value(C::ValueEquals, "Hello"), &read, {&field}, S::Unsatisfied},
      {"value, expected plays no part", [&] { auto e = with_value(C::ValueEquals, "hello"); e.expected = false; return e; }(),
       &read, {&field}, S::Satisfied},
      {"value of a protected node", with_value(C::ValueEquals, "hello"), &read, {&hidden}, S::Unknown},
      {"value of a node without one", with_value(C::ValueEquals, "hello"), &read, {&unreported}, S::Unknown},
      {"value absent", with_value(C::ValueEquals, std::nullopt), &read, {&field}, S::Unknown},
      {"range value 5.0", with_value(C::ValueEquals, "5.0"), &read, {&slider}, S::Satisfied},
      {"range value 05", with_value(C::ValueEquals, "05"), &read, {&slider}, S::Satisfied},
      {"range value 5e0", with_value(C::ValueEquals, "5e0"), &read, {&slider}, S::Satisfied},
      {"range value abc", with_value(C::ValueEquals, "abc"), &read, {&slider}, S::Unsatisfied},
      {"range value with a space", with_value(C::ValueEquals, " 5"), &read, {&slider}, S::Unsatisfied},
      {"range value inf", with_value(C::ValueEquals, "inf"), &read, {&slider}, S::Unsatisfied},
      {"5.0 against a plain field holding 5", with_value(C::ValueEquals, "5.0"), &read, {&plain_five}, S::Unsatisfied},
      {"5 against a plain field holding 5", with_value(C::ValueEquals, "5"), &read, {&plain_five}, S::Satisfied},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate(c.e, *c.read, c.matched), c.status) << c.name;
  }
  EXPECT_EQ(enum_name(StateStatus::Unsatisfied), "unsatisfied");
}

TEST(CanonicalNumber, FixedCases) {
  // The whole text has to be one finite decimal number: surrounding spaces, a doubled sign,
  // hexadecimal, a bare exponent and infinities or NaN give nothing, and neither does 1e400, which
  // overflows a double. The result has no exponent, so 1e21 is written with all its 22 digits. A
  // leading plus is dropped, but negative zero keeps its sign and so differs from "0".
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"5.0", "5"},   {"05", "5"},      {"1e3", "1000"},   {"-0.0", "-0"},  {"0.50", "0.5"},     {"+0.25", "0.25"},
      {".5", "0.5"},  {"5.", "5"},      {"1E-3", "0.001"}, {"-2.50", "-2.5"}, {"1e21", "1000000000000000000000"},
      {"123.456", "123.456"}, {"0", "0"}, {"abc", std::nullopt}, {"", std::nullopt}, {" 5", std::nullopt},
      {"5 ", std::nullopt}, {"inf", std::nullopt}, {"-infinity", std::nullopt}, {"NaN", std::nullopt},
      {"1e400", std::nullopt}, {"++1", std::nullopt}, {"+-1", std::nullopt}, {"0x10", std::nullopt},
      {"1e", std::nullopt}, {".", std::nullopt},
  };
  for (const auto& [text, canonical] : cases) EXPECT_EQ(canonical_number_text(text), canonical) << text;
}

// numpy's positional shortest form (Dragon4, unique digits, trailing point trimmed) is the reference: over
// random bit patterns of every exponent, and over short decimals such as a slider reports.
TEST(CanonicalNumber, AgreesWithNumpyPositionalShortestForm) {
  // The fixed seed makes the random bit patterns the same in each run, so a mismatch can be
  // reproduced.
  std::mt19937_64 rng(117);
  // Edges that random patterns would hardly hit: the smallest subnormal, the largest finite
  // double, and 9007199254740993 (2^53 + 1), which no double holds and which reads as
  // 9007199254740992.
  std::vector<std::string> texts = {"5.0", "1e3", "-0.0", "0.1", "1e300", "-1e-300", "4.9e-324", "1.7976931348623157e308",
                                    "9007199254740993", "123456789012345678901234567890"};
  while (texts.size() < 3000) {
    const double x = std::bit_cast<double>(rng());
    // Patterns with all exponent bits set are infinities or NaN, which have no canonical text to
    // compare.
    if (!std::isfinite(x)) continue;
    char out[64];
    // Precision 17 in scientific form gives 18 significant digits, more than the 17 that bring a
    // double back exactly, so the text is longer than the shortest form and the function has to
    // find that form itself. Sign, digits, point and exponent take at most 25 characters of the
    // 64.
    const auto written = std::to_chars(out, out + sizeof out, x, std::chars_format::scientific, 17);
    texts.emplace_back(out, written.ptr);
  }
  // The last argument is the minimum width of the fraction, padded with zeros: 7 at width 3 gives
  // "007", while 120 at width 1 stays "120". Trailing zeros such as that one must vanish from the
  // result.
  for (int i = 0; i < 500; ++i) texts.push_back(fmt::format("{}.{:0{}}", rng() % 1000, rng() % 1000, 1 + rng() % 3));

  testing::TempDir dir;
  std::string lines;
  for (const auto& t : texts) lines += t + "\n";
  dir.write("numbers.txt", lines);
  // Prints one line for each input line in the same order, which is what lets the loop below pair
  // answers with texts by position. Without trim='-', whole numbers would keep their decimal
  // point.
  dir.write("positional.py", R"(import sys, numpy
for line in open(sys.argv[1]):
    print(numpy.format_float_positional(float(line), unique=True, trim='-'))
)");
  // Debian's interpreter: python3-numpy is installed for it.
  auto run = run_capture("/usr/bin/python3", {(dir / "positional.py").string(), (dir / "numbers.txt").string()},
                         std::chrono::seconds(120));
  // A missing interpreter or numpy fails the test here with the tool's own message, before any
  // output is compared.
  ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().to_string());
  // Start of the current answer in the output. For "5\n1000\n" the first newline is at 1, giving
  // "5", and the next answer starts at 2 and ends at 6.
  std::size_t at = 0;
  for (const auto& t : texts) {
    const auto end = run->out.find('\n', at);
    // Too few answers stop the test here; going on would wrap `at` round to 0 and compare against
    // the first answer again.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(canonical_number_text(t), run->out.substr(at, end - at)) << t;
    at = end + 1;
  }
}

}  // namespace
}  // namespace velkor::desktop_automation
