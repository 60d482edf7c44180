/*
 * Pins the text forms of desktop automation records and fingerprints. Fingerprints are compared
 * with a fixed vector and with the output of a Rust program compiled during the test, and range
 * values must be normalised as numbers before hashing. Other tests fix the class of each candidate
 * kind and the error texts. The last two compare written JSON byte for byte and read locators
 * back, so that writer and reader agree.
 */
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "desktop_automation/record_json.hpp"
#include "desktop_automation/record_readers.hpp"
#include "desktop_automation/types.hpp"
#include "support/temp_env.hpp"
#include "utils/hash.hpp"
#include "utils/process.hpp"

namespace velkor::desktop_automation {
namespace {

TEST(ValueFingerprint, KnownVectors) {
  EXPECT_EQ(value_fingerprint("abc"), "value:ef09e0f4895a251d");
  // The empty text is the hash of the single byte 0xFF.
  EXPECT_EQ(value_fingerprint(""), fmt::format("value:{:016x}", siphash13("\xff")));
  // The prefix "value:" has 6 characters and the padded hash 16 hex digits: 6 + 16 = 22.
  EXPECT_EQ(value_fingerprint("").size(), 22u);
}

// Rust's standard DefaultHasher (SipHash-1-3, zero key) over a &str hashes the bytes and then 0xFF: the same
// function. Texts of every length around the 8-byte blocks, multi-byte characters included, are hashed by a
// small Rust program built here and compared.
TEST(ValueFingerprint, AgreesWithRustDefaultHasher) {
  testing::TempDir dir;
  // Each text arrives as one line of hex because the texts may contain newlines themselves. The
  // program prints one hash per line in the same order, padded to 16 digits like the fingerprint.
  dir.write("fp.rs", R"(use std::collections::hash_map::DefaultHasher;
use std::hash::{Hash, Hasher};
use std::io::BufRead;
fn main() {
    for line in std::io::BufReader::new(std::fs::File::open(std::env::args().nth(1).unwrap()).unwrap()).lines() {
        let hex = line.unwrap();
        let bytes: Vec<u8> = (0..hex.len()).step_by(2).map(|i| u8::from_str_radix(&hex[i..i + 2], 16).unwrap()).collect();
        let text = String::from_utf8(bytes).unwrap();
        let mut h = DefaultHasher::new();
        text.as_str().hash(&mut h);
        println!("{:016x}", h.finish());
    }
}
)");
  // Without a working rustc the test fails instead of being skipped. The message is the compiler's
  // error output if it ran, otherwise the error from run_capture.
  auto built = run_capture("rustc", {"-O", "-o", (dir / "fp").string(), (dir / "fp.rs").string()},
                           std::chrono::seconds(120));
  ASSERT_TRUE(built && built->status.success()) << (built ? built->err : built.error().to_string());

  // The fixed seed gives the same texts on each run.
  std::mt19937 rng(40);
  // Pieces take one to four bytes in UTF-8, so a text of len pieces can be longer than len bytes,
  // and a block boundary can fall inside a character.
  static const std::string_view kPieces[] = {"a", "Z", "0", " ", "\n", "é", "中", "文", "😀", "\x7f", "\""};
  std::vector<std::string> texts = {""};
  for (int len = 0; len < 40; ++len) {
    std::string t;
    for (int i = 0; i < len; ++i) t += kPieces[rng() % std::size(kPieces)];
    texts.push_back(t);
  }
  std::string lines;
  for (const auto& t : texts) {
    // unsigned char keeps bytes above 0x7f at two digits: the first byte of é is c3, which a
    // signed char would hold as a negative number.
    for (unsigned char c : t) lines += fmt::format("{:02x}", c);
    lines += '\n';
  }
  dir.write("texts.txt", lines);
  auto hashed = run_capture((dir / "fp").string(), {(dir / "texts.txt").string()}, std::chrono::seconds(60));
  ASSERT_TRUE(hashed && hashed->status.success());
  // Start of the current output line. Output lines pair with texts by position alone, so both must
  // advance together; the npos check catches a missing line before end is used.
  std::size_t at = 0;
  for (const auto& t : texts) {
    const auto end = hashed->out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(value_fingerprint(t), "value:" + hashed->out.substr(at, end - at)) << "text of " << t.size() << " bytes";
    at = end + 1;
  }
}

TEST(ValueFingerprint, RangeValuesCompareByTheirShortestNumber) {
  // The number is parsed and written in its shortest plain form before hashing: 5.0 becomes 5, and
  // 1e3 becomes 1000. Equal numbers written differently thus share a fingerprint. Even 1e21 is
  // written out with its 21 zeros, not as an exponent.
  EXPECT_EQ(range_value_fingerprint("5.0"), value_fingerprint("5"));
  EXPECT_EQ(range_value_fingerprint("1e3"), value_fingerprint("1000"));
  EXPECT_EQ(range_value_fingerprint("+0.25"), value_fingerprint("0.25"));
  EXPECT_EQ(range_value_fingerprint("1e21"), value_fingerprint("1000000000000000000000"));
  EXPECT_EQ(range_value_fingerprint("-2.50"), value_fingerprint("-2.5"));
  // What is not a finite number gets no fingerprint, and 1e400 is refused because it exceeds the
  // range of a double.
  for (const char* text : {"", "abc", "5 ", "inf", "NaN", "1e400", "++1", "0x10"})
    EXPECT_EQ(range_value_fingerprint(text), std::nullopt) << text;
}

TEST(ActionClass, EveryKindMapsToItsClass) {
  using AC = ActionClass;
  // SetRangeValue belongs to SetValue although it is also the name of a native action, so a grant
  // must list SetValue to permit it.
  const std::vector<std::pair<CandidateKind, AC>> cases = {
      {kind::ActivateWindow{}, AC::NativeAction}, {kind::LaunchKnownApp{"x"}, AC::NativeAction},
      {kind::Invoke{}, AC::NativeAction},         {kind::Toggle{}, AC::NativeAction},
      {kind::SetChecked{true}, AC::NativeAction}, {kind::ScrollIntoView{}, AC::NativeAction},
      {kind::SetRangeValue{"s"}, AC::SetValue},   {kind::Select{}, AC::NativeAction},
      {kind::Expand{}, AC::NativeAction},         {kind::Collapse{}, AC::NativeAction},
      {kind::Focus{}, AC::NativeAction},          {kind::SetValue{"s"}, AC::SetValue},
      {kind::SetSecret{"s"}, AC::SetSecret},      {kind::PressKey{}, AC::PressKey},
      {kind::Scroll{}, AC::Scroll},               {kind::Wait{5}, AC::Wait},
      {kind::Done{}, AC::Control},                {kind::AskUser{}, AC::Control},
      {kind::CannotProceed{}, AC::Control}};
  // Ties the table to the variant: a kind added to CandidateKind without a row here fails.
  ASSERT_EQ(cases.size(), std::variant_size_v<CandidateKind>);
  for (const auto& [k, cls] : cases) EXPECT_EQ(action_class(k), cls) << kind_name(k);
}

TEST(AutomationError, DisplayTexts) {
  using K = AutomationError::Kind;
  EXPECT_EQ(AutomationError(K::UnknownCandidate, "c7").display(), "decision selected unknown candidate id 'c7'");
  EXPECT_EQ(AutomationError(K::DecisionFailed, "x").display(), "decision failed: x");
  EXPECT_EQ(AutomationError(K::InvalidProtocolResponse, "x").display(), "invalid protocol response: x");
  EXPECT_EQ(AutomationError(K::EnhancedUnavailable, "x").display(), "enhanced mode is unavailable: x");
  EXPECT_EQ(display_name(ActionClass::PressKey), "PressKey");
  EXPECT_EQ(display_name(Verification::NoChange), "NoChange");
  EXPECT_EQ(enum_name(DeliveryMode::Auto), "auto");
  EXPECT_EQ(static_cast<int>(DeliveryMode::Auto), 1);
}

// The written forms, byte for byte.
TEST(RecordJson, WrittenForms) {
  ActionCandidate c;
  c.id = "c1";
  c.observation_revision = 7;
  c.kind = kind::Scroll{ScrollDirection::Down, ScrollAmount::Page};
  c.public_description = "Scroll the list";
  c.local_risk = RiskClass::Reversible;
  // An unset target is written as null and empty lists as [], not left out. The kind becomes an
  // object whose type member names the alternative, followed by that alternative's own fields.
  EXPECT_EQ(dump_compact(to_json_value(c)),
            R"({"id":"c1","observation_revision":7,"target":null,"kind":{"type":"scroll","direction":"down","amount":"page"},)"
            R"("public_description":"Scroll the list","local_risk":"reversible","preconditions":[],"expected_effects":[]})");
  c.target = "n1";
  c.kind = kind::PressKey{AllowedKey::ArrowUp};
  // Given as b, a but expected as a, b: arguments are written in key order, not in the order of
  // insertion.
  c.preconditions.push_back({"focused", {{"b", "2"}, {"a", "1"}}});
  EXPECT_EQ(dump_compact(to_json_value(c)),
            R"({"id":"c1","observation_revision":7,"target":"n1","kind":{"type":"press_key","key":"arrow_up"},)"
            R"("public_description":"Scroll the list","local_risk":"reversible",)"
            R"("preconditions":[{"name":"focused","arguments":{"a":"1","b":"2"}}],"expected_effects":[]})");

  EXPECT_EQ(dump_compact(to_json_value(SemanticLocator{.app_id = "app"})), R"({"app_id":"app"})");
  // An unset delivery_mode is dropped from the object, while an unset detail is written as null.
  EXPECT_EQ(dump_compact(to_json_value(ActionReceipt{.candidate_id = "c1", .dispatched = DispatchState::Sent})),
            R"({"candidate_id":"c1","dispatched":"sent","detail":null})");
  EXPECT_EQ(dump_compact(to_json_value(ActionReceipt{"c1", DispatchState::NotSent, DeliveryMode::Background, "ok"})),
            R"({"candidate_id":"c1","dispatched":"not_sent","delivery_mode":"background","detail":"ok"})");
  EXPECT_EQ(dump_compact(to_json_value(kind::LaunchKnownApp{"gedit"})), R"({"type":"launch_known_app","app_id":"gedit"})");
  EXPECT_EQ(dump_compact(to_json_value(kind::Wait{250})), R"({"type":"wait","milliseconds":250})");
  EXPECT_EQ(dump_compact(to_json_value(kind::SetChecked{true})), R"({"type":"set_checked","checked":true})");
  EXPECT_EQ(dump_compact(to_json_value(DecisionUsage{3, 4})), R"({"input_tokens":3,"output_tokens":4})");
  EXPECT_EQ(dump_compact(to_json_value(SemanticContext{})), "{}");
}

TEST(RecordJson, LocatorsReadBackEqual) {
  // Sets all nine fields, with characters that need escaping, multi-byte text, an empty context in
  // the chain and the largest ordinal_hint.
  SemanticLocator full{.app_id = "app",
                       .window_id = "w1",
                       .window_title = "Title \"quoted\"\n",
                       .role = UiRole::MenuItem,
                       .automation_id = "save",
                       .accessible_name = "保存",
                       .ancestor_chain = {SemanticContext{UiRole::Menu, std::nullopt, "File"}, SemanticContext{}},
                       .supported_action = NativeAction::SetRangeValue,
                       .ordinal_hint = 65535};
  // The sparse locators test the other edge: an empty app_id and an ordinal_hint of 0 must come
  // back as present values, not as absent ones.
  const std::vector<SemanticLocator> cases = {SemanticLocator{.app_id = "app"}, full,
                                              SemanticLocator{.app_id = "", .role = UiRole::Other, .ordinal_hint = 0}};
  for (const auto& l : cases) {
    auto back = read_semantic_locator(to_json_value(l));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, l);
  }
  EXPECT_EQ(dump_compact(to_json_value(full)),
            R"({"app_id":"app","window_id":"w1","window_title":"Title \"quoted\"\n","role":"menu_item",)"
            R"("automation_id":"save","accessible_name":"保存","ancestor_chain":[{"role":"menu","accessible_name":"File"},{}],)"
            R"("supported_action":"set_range_value","ordinal_hint":65535})");
}

}  // namespace
}  // namespace velkor::desktop_automation
