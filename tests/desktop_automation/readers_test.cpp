/*
 * Feeds JSON to the record readers and compares either the record, written out again as compact
 * JSON, or the exact error text. A record may come as an object or as a sequence in field order,
 * and an enumeration as a name or as a map with that name as its single key. Some readers take a
 * parsed value, others raw text, where repeated fields are still visible. The tool argument
 * readers add their own messages, and the last test encodes action errors as prefixed text and
 * decodes them again.
 */
#include <gtest/gtest.h>

#include "desktop_automation/outcome.hpp"
#include "desktop_automation/record_json.hpp"
#include "desktop_automation/record_readers.hpp"
#include "utils/json.hpp"

namespace velkor::desktop_automation {
namespace {

Json json(std::string_view text) { return Json::parse(text); }

// What a reader answers: the record written back as compact JSON, or "error: " and the description.
template <typename T>
std::string shown(const ReadResult<T>& r) {
  // Enumerations are shown by their bare name, without JSON quotes; other records need a
  // to_json_value overload. Writing the record back also shows which fields were read as absent.
  if (!r) return "error: " + r.error();
  if constexpr (std::is_enum_v<T>) {
    return std::string(enum_name(*r));
  } else {
    return dump_compact(to_json_value(*r));
  }
}

struct ShapeCase {
  const char* what;
  const char* input;
  const char* expected;
};

TEST(RecordReaders, LocatorShapes) {
  // Only app_id is required: ["app"] leaves the other eight fields absent, while [] fails with
  // length 0. The ten-element row gives ancestor_chain as [] because null is refused for that
  // field, though the optional ones accept it. ordinal_hint must fit sixteen bits, so 65535 is
  // kept and 65536 refused. An inner [[]] makes one context without fields, written as {}.
  const ShapeCase cases[] = {
      {"one-element sequence", R"(["app"])", R"({"app_id":"app"})"},
      {"empty sequence", "[]", "error: invalid length 0, expected struct SemanticLocator with 9 elements"},
      {"ten elements", R"(["a",null,null,null,null,null,[],null,null,null])",
       "error: invalid length 10, expected fewer elements in array"},
      {"full sequence", R"(["a","w","t","button","id","n",[["menu"]],"invoke",3])",
       R"({"app_id":"a","window_id":"w","window_title":"t","role":"button","automation_id":"id","accessible_name":"n","ancestor_chain":[{"role":"menu"}],"supported_action":"invoke","ordinal_hint":3})"},
      {"no app_id", R"({"role":"button"})", "error: missing field `app_id`"},
      {"app_id null", R"({"app_id":null})", "error: invalid type: null, expected a string"},
      {"name differing in case", R"({"App_Id":"a"})", "error: missing field `app_id`"},
      {"unknown members ignored", R"({"app_id":"a","extra":{"deep":[1]}})", R"({"app_id":"a"})"},
      {"nulls read as absent", R"({"app_id":"a","window_id":null,"role":null,"ordinal_hint":null})", R"({"app_id":"a"})"},
      {"ordinal_hint 65535", R"({"app_id":"a","ordinal_hint":65535})", R"({"app_id":"a","ordinal_hint":65535})"},
      {"ordinal_hint 65536", R"({"app_id":"a","ordinal_hint":65536})", "error: invalid value: integer `65536`, expected u16"},
      {"ordinal_hint -1", R"({"app_id":"a","ordinal_hint":-1})", "error: invalid value: integer `-1`, expected u16"},
      {"ordinal_hint 1.5", R"({"app_id":"a","ordinal_hint":1.5})", "error: invalid type: floating point `1.5`, expected u16"},
      {"ancestor_chain null", R"({"app_id":"a","ancestor_chain":null})", "error: invalid type: null, expected a sequence"},
      {"ancestor_chain of an empty sequence", R"({"app_id":"a","ancestor_chain":[[]]})", R"({"app_id":"a","ancestor_chain":[{}]})"},
      {"context of four elements", R"({"app_id":"a","ancestor_chain":[[null,null,null,null]]})",
       "error: invalid length 4, expected fewer elements in array"},
      {"role as a single-key map", R"({"app_id":"a","role":{"tab":null}})", R"({"app_id":"a","role":"tab"})"},
      {"unknown role", R"({"app_id":"a","role":"slider"})",
       "error: unknown variant `slider`, expected one of `window`, `button`, `text_field`, `check_box`, `radio_button`, "
       "`list`, `list_item`, `menu`, `menu_item`, `tab`, `document`, `other`"},
      {"a string", R"("a")", "error: invalid type: string \"a\", expected struct SemanticLocator"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(read_semantic_locator(json(c.input))), c.expected) << c.what;
}

TEST(RecordReaders, EnumerationShapes) {
  // The map form takes only null as its value: {"toggle":null} reads as toggle, but {} or 1 in
  // that place is refused. No key and two keys give the same error. Names are matched with their
  // case, so "Invoke" is unknown.
  const ShapeCase cases[] = {
      {"name", R"("invoke")", "invoke"},
      {"single-key map of null", R"({"toggle":null})", "toggle"},
      {"map holding an empty object", R"({"toggle":{}})", "error: invalid type: map, expected unit variant"},
      {"map holding a number", R"({"toggle":1})", "error: invalid type: integer `1`, expected unit variant"},
      {"empty map", "{}", "error: invalid value: map, expected map with a single key"},
      {"two keys", R"({"toggle":null,"focus":null})", "error: invalid value: map, expected map with a single key"},
      {"number", "3", "error: invalid type: integer `3`, expected string or map"},
      {"null", "null", "error: invalid type: null, expected string or map"},
      {"unknown", R"("Invoke")",
       "error: unknown variant `Invoke`, expected one of `activate`, `invoke`, `toggle`, `set_checked`, `select`, "
       "`expand`, `collapse`, `focus`, `set_value`, `scroll`, `scroll_into_view`, `set_range_value`"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(read_enum_value<NativeAction>(json(c.input))), c.expected) << c.what;
  EXPECT_EQ(shown(read_enum_value<DeliveryMode>(json(R"("auto")"))), "auto");
  EXPECT_EQ(shown(read_enum_value<ScrollAmount>(json(R"({"page":null})"))), "page");
}

TEST(RecordReaders, ToolArguments) {
  // Absent and null are different errors: {} has its own message, while {"locator":null} reaches
  // the locator reader, whose type error is appended to the prefix.
  EXPECT_EQ(read_locator_argument(json("{}")).error(), "locator 不能为空");
  EXPECT_EQ(read_locator_argument(json(R"({"locator":null})")).error(),
            "locator 格式无效: invalid type: null, expected struct SemanticLocator");
  EXPECT_EQ(read_locator_argument(json(R"({"locator":{"role":"tab"}})")).error(),
            "locator 格式无效: missing field `app_id`");
  EXPECT_EQ(read_locator_argument(json(R"({"locator":["a"]})"))->app_id, "a");
  EXPECT_EQ(read_action_argument(json("{}")).error(), "action 不能为空");
  EXPECT_EQ(read_action_argument(json(R"({"action":5})")).error(),
            "action 格式无效: invalid type: integer `5`, expected string or map");
  EXPECT_EQ(*read_action_argument(json(R"({"action":{"expand":null}})")), NativeAction::Expand);
  // From here to the amount, the readers get the value itself, not an object holding it, and
  // answer a bad one with a fixed message that leaves out the detail.
  EXPECT_EQ(read_target_locator_argument(json(R"({"role":"tab"})")).error(), kTargetLocatorInvalid);
  EXPECT_EQ(read_delivery_mode_argument(json(R"("Auto")")).error(), kDeliveryModeInvalid);
  EXPECT_EQ(*read_delivery_mode_argument(json(R"({"background":null})")), DeliveryMode::Background);
  EXPECT_EQ(read_direction_argument(json(R"("forward")")).error(), kDirectionInvalid);
  EXPECT_EQ(read_amount_argument(json("1")).error(), kAmountInvalid);
  // A missing or unknown verification gives Unknown instead of an error, so there is no result to
  // unwrap.
  EXPECT_EQ(verification_of(json("{}")), Verification::Unknown);
  EXPECT_EQ(verification_of(json(R"({"verification":"nonsense"})")), Verification::Unknown);
  EXPECT_EQ(verification_of(json(R"({"verification":"progress"})")), Verification::Progress);
  EXPECT_EQ(dispatch_state_of(json(R"({"dispatch_state":{"sent":null}})")), DispatchState::Sent);
}

// Text readers: the same shapes, and a field named twice is refused.
TEST(RecordReaders, DesktopActionErrorText) {
  // Only retry_allowed is optional, so sequences of three or four elements pass and two is too
  // short. With effect and message both missing, the first in field order is named. Repetition is
  // refused for known fields only: message twice is an error, but x twice is skipped like other
  // unknown members.
  const ShapeCase cases[] = {
      {"object", R"({"dispatch_state":"sent","effect":"confirmed","message":"m"})",
       R"({"dispatch_state":"sent","effect":"confirmed","message":"m"})"},
      {"sequence of 3", R"(["partial","partial","m"])", R"({"dispatch_state":"partial","effect":"partial","message":"m"})"},
      {"sequence of 4", R"(["not_sent",{"refused":null},"m",false])",
       R"({"dispatch_state":"not_sent","effect":"refused","message":"m","retry_allowed":false})"},
      {"sequence of 2", R"(["sent","confirmed"])", "error: invalid length 2, expected struct DesktopActionError with 4 elements"},
      {"sequence of 5", R"(["sent","confirmed","m",null,1])",
       "error: trailing characters: the array holds more elements than the record"},
      {"effect and message missing", R"({"dispatch_state":"sent"})", "error: missing field `effect`"},
      {"retry_allowed null", R"({"dispatch_state":"sent","effect":"partial","message":"m","retry_allowed":null})",
       R"({"dispatch_state":"sent","effect":"partial","message":"m"})"},
      {"duplicate member", R"({"dispatch_state":"sent","effect":"partial","message":"m","message":"n"})",
       "error: duplicate field `message`"},
      {"duplicate unknown member", R"({"dispatch_state":"sent","effect":"partial","message":"m","x":1,"x":2})",
       R"({"dispatch_state":"sent","effect":"partial","message":"m"})"},
      {"unknown effect", R"({"dispatch_state":"sent","effect":"done","message":"m"})",
       "error: unknown variant `done`, expected one of `confirmed`, `unverifiable`, `suspected_noop`, `refused`, `partial`"},
  };
  // The raw text goes in unparsed, since a tree built first could already have merged repeated
  // members.
  for (const auto& c : cases) EXPECT_EQ(shown(read_desktop_action_error(c.input)), c.expected) << c.what;
  // Only white space may follow the record.
  EXPECT_FALSE(read_desktop_action_error("{\"dispatch_state\":\"sent\"} x"));
}

TEST(RecordReaders, ChoiceAnswerText) {
  // Stricter than the action error: all four fields are required, and an unknown member is
  // refused. Repetition depends on the level: type twice is an error, but an id twice inside
  // probabilities is accepted.
  const ShapeCase cases[] = {
      {"object", R"({"type":"choice","choice":"a","probabilities":{"a":1},"confidence":0.5})", "ok"},
      {"repeated id keeps the later number", R"({"type":"choice","choice":"a","probabilities":{"a":0.1,"a":0.9},"confidence":1})",
       "ok"},
      {"extra member", R"({"type":"choice","choice":"a","probabilities":{},"confidence":1,"why":"x"})",
       "error: unknown field `why`, expected one of `type`, `choice`, `probabilities`, `confidence`"},
      {"sequence of 3", R"(["choice","a",{}])", "error: invalid length 3, expected struct ChoiceAnswer with 4 elements"},
      {"sequence of 4", R"(["choice","a",{"a":1},1])", "ok"},
      {"null confidence", R"({"type":"choice","choice":"a","probabilities":{},"confidence":null})",
       "error: invalid type: null, expected f64"},
      {"duplicate field", R"({"type":"choice","type":"choice","choice":"a","probabilities":{},"confidence":1})",
       "error: duplicate field `type`"},
  };
  // A success is reduced to "ok", so the table checks acceptance alone; the number kept for a
  // repeated id is compared after the loop.
  for (const auto& c : cases) {
    auto r = read_choice_answer(c.input);
    EXPECT_EQ(r ? std::string("ok") : "error: " + r.error(), c.expected) << c.what;
  }
  EXPECT_EQ(read_choice_answer(R"({"type":"choice","choice":"a","probabilities":{"a":0.1,"a":0.9},"confidence":1})")
                ->probabilities.at("a"),
            0.9);
}

TEST(DesktopActionError, EncodeRefusedDecode) {
  // encode derives the effect from the dispatch state: partial gives partial, not_sent gives
  // refused, and unknown gives unverifiable, as does sent in the round trip below.
  EXPECT_EQ(DesktopActionError::encode(DispatchState::Partial, "half"),
            R"(desktop_action_result:{"dispatch_state":"partial","effect":"partial","message":"half"})");
  EXPECT_EQ(DesktopActionError::encode(DispatchState::NotSent, "m"),
            R"(desktop_action_result:{"dispatch_state":"not_sent","effect":"refused","message":"m"})");
  EXPECT_EQ(DesktopActionError::encode(DispatchState::Unknown, "m"),
            R"(desktop_action_result:{"dispatch_state":"unknown","effect":"unverifiable","message":"m"})");
  // Same state and effect as encoding not_sent, but with retry_allowed written as false. A reader
  // can thus tell an explicit no from an unstated one.
  EXPECT_EQ(DesktopActionError::refused("no"),
            R"(desktop_action_result:{"dispatch_state":"not_sent","effect":"refused","message":"no","retry_allowed":false})");

  const std::string message = "quote \" backslash \\ line\nbreak 中文";
  auto back = DesktopActionError::decode(DesktopActionError::encode(DispatchState::Sent, message));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (DesktopActionError{DispatchState::Sent, ActionEffect::Unverifiable, message, std::nullopt}));
  // The optional equals false only when it holds false; an absent value would compare unequal.
  EXPECT_EQ(DesktopActionError::decode(DesktopActionError::refused("r"))->retry_allowed, false);

  // Encoded once, whatever passes it on.
  const std::string once = DesktopActionError::encode(DispatchState::Sent, "x");
  // Text that already carries a record comes back unchanged, so its own Sent is kept over the
  // Unknown passed here. Plain text is wrapped with the state passed in.
  EXPECT_EQ(encode_unless_carried(once, DispatchState::Unknown), once);
  EXPECT_EQ(encode_unless_carried("plain", DispatchState::Unknown), DesktopActionError::encode(DispatchState::Unknown, "plain"));

  // Decoding needs the exact prefix at the very start and a complete record after it. The rows
  // with a capital D and a trailing x hold a full record, so the prefix and the tail alone decide
  // them.
  for (const char* text : {"desktop_action_result:", "desktop_action_result:{", " desktop_action_result:{}",
                           "Desktop_action_result:{\"dispatch_state\":\"sent\",\"effect\":\"partial\",\"message\":\"m\"}",
                           "desktop_action_result:{\"dispatch_state\":\"sent\",\"effect\":\"partial\",\"message\":\"m\"}x"})
    EXPECT_FALSE(DesktopActionError::decode(text)) << text;
  // White space may stand between the prefix and the object, and after the object.
  EXPECT_TRUE(DesktopActionError::decode(
      "desktop_action_result: {\"dispatch_state\":\"sent\",\"effect\":\"partial\",\"message\":\"m\"}\n"));
}

}  // namespace
}  // namespace velkor::desktop_automation
