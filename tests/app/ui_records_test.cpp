/*
 * Pins the exact JSON text of the records shown in the window's pages. The HistoryMessageJson
 * tests cover both directions: from_json reads parsed text into a HistoryMessage or returns an
 * error, and the conversion to Json followed by dump_compact writes it back. The UiRecordsJson
 * test covers writing only. Results are compared as whole strings, so a renamed, reordered, added
 * or dropped member fails a test even where the JSON would mean the same. The tests share no state
 * and can run in any order.
 */
#include "app/ui_records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "memory/memory_fields.hpp"
#include "pdf/pdf_fields.hpp"
#include "tools/catalogue.hpp"

namespace velkor::app {
namespace {

TEST(HistoryMessageJson, MinimalMessageReadsWithEmptyListsAndWritesNoneOfThem) {
  auto m = HistoryMessage::from_json(Json::parse(R"({"role":"user","content":"你好","extra":{"x":1}})"));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  // A list absent from the input reads as an empty list. That differs from an explicit null, which
  // from_json refuses, as the `images` row of the refusal table shows.
  EXPECT_TRUE(m->images.empty());
  EXPECT_TRUE(m->audio.empty());
  EXPECT_TRUE(m->trace_items.empty());
  EXPECT_EQ(dump_compact(Json(*m)), R"({"role":"user","content":"你好"})");
}

TEST(HistoryMessageJson, FullMessageRoundTripsInMemberOrder) {
  // Must stay compact and in the writer's own member order, because it serves as both the input
  // and the expected output. The second trace item has only `kind`, which checks that its absent
  // members stay absent after the round trip instead of returning as null or empty text.
  const std::string text =
      R"({"role":"assistant","content":"done","kind":"final","message_id":"m1","images":["a.png"],)"
      R"("audio":["b.wav"],"timestamp":1700000000000,)"
      R"("trace_items":[{"kind":"tool","callId":"c1","name":"Read","status":"ok","params":"{}","text":"t"},)"
      R"({"kind":"note"}],"meta":{"durationMs":1500,"toolCalls":3},"source":"mobile","steps_count":2})";
  auto m = HistoryMessage::from_json(Json::parse(text));
  ASSERT_TRUE(m.has_value()) << m.error().to_string();
  EXPECT_EQ(dump_compact(Json(*m)), text);
}

TEST(HistoryMessageJson, RefusesMissingRequiredMembersAndWrongKinds) {
  struct Case {
    const char* json;
    // Compared with the error's detail(), not with the longer to_string() used for failure
    // messages.
    const char* error;
  };
  // Each row holds a single fault, so the expected text cannot depend on which member is checked
  // first. A fault inside a nested record is reported without its path: a trace item lacking
  // `kind` gives the same wording as a missing top-level member.
  const Case cases[] = {
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"role":"user","content":"x","trace_items":[{"name":"n"}]})", "missing field `kind`"},
      {R"({"role":"user","content":"x","images":null})", "invalid type for `images`: null, expected a list of strings"},
      {R"({"role":"user","content":"x","meta":{"iterations":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"role":"user","content":7})", "invalid type for `content`: number, expected a string"},
  };
  for (const auto& c : cases) {
    auto m = HistoryMessage::from_json(Json::parse(c.json));
    // Has to stop the test here, since the next line reads error(), which is valid only when no
    // value is held.
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_EQ(m.error().detail(), c.error) << c.json;
  }
}

TEST(HistoryMessageJson, HistoryOfEveryRoleWrittenExactly) {
  agent::TurnMeta figures;  // zero counters left out, a non-finite rate as null, a zero timing kept
  figures.duration_ms = 0;
  figures.input_tokens = 1200;
  figures.tool_calls = 2;
  // The largest 32-bit unsigned value; it must be written as 4294967295, not wrapped to -1.
  figures.context_start_tokens = 4294967295u;
  // JSON has no number for infinity or NaN, so the member is written as null, which still differs
  // from a rate that was never set and is left out.
  figures.gen_tps = std::numeric_limits<double>::infinity();
  figures.ttft_ms = 87.5;
  agent::TurnMeta nan_only;
  nan_only.ttft_ms = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    HistoryMessage message;
    const char* json;
  };
  // Presence decides what is written, not the value: timestamp 0 and a trace item's empty text
  // appear, while unset ones are left out. Likewise an empty TurnMeta gives "meta":{}, but a
  // message without one has no `meta` at all. `params` is text that happens to hold JSON, so
  // {"p":1} is written as a quoted string with its inner quotes escaped.
  const Case cases[] = {
      {{.role = "user", .content = "看图", .message_id = "u1", .images = {"a.png"}, .timestamp = 0},
       R"({"role":"user","content":"看图","message_id":"u1","images":["a.png"],"timestamp":0})"},
      {{.role = "assistant",
        .content = "",
        .kind = "final",
        .audio = {"r.wav"},
        .trace_items = {{.kind = "tool", .call_id = "c1", .name = "Read", .status = "fail", .params = R"({"p":1})",
                         .text = "no such file"},
                        {.kind = "thinking", .text = ""}},
        .meta = figures},
       R"({"role":"assistant","content":"","kind":"final","audio":["r.wav"],"trace_items":[)"
       R"({"kind":"tool","callId":"c1","name":"Read","status":"fail","params":"{\"p\":1}","text":"no such file"},)"
       R"({"kind":"thinking","text":""}],"meta":{"durationMs":0,"inputTokens":1200,"toolCalls":2,)"
       R"("contextStartTokens":4294967295,"genTps":null,"ttftMs":87.5}})"},
      {{.role = "system", .content = "s", .meta = agent::TurnMeta{}}, R"({"role":"system","content":"s","meta":{}})"},
      {{.role = "refine", .content = "shorter", .meta = nan_only},
       R"({"role":"refine","content":"shorter","meta":{"ttftMs":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(Json(c.message)), c.json);
}

// The records the window's pages are answered, ui_records' own and the described ones they show beside
// them (a tool row, a hook script, a session turn).
TEST(UiRecordsJson, MembersInOrderWithOptionalsLeftOutOrNull) {
  struct Case {
    // Each record is converted while the table is built, which lets one loop check records of
    // unrelated types.
    Json value;
    const char* json;
  };
  // Unset members follow two conventions that readers of the JSON can tell apart: `group`,
  // `appended`, `rejected` and `image_warning` are left out, while `settingsUrl` and `goal_type`
  // are written as null. A false `requiredForWorkflow` and a `steps_count` of 0 are still written.
  const Case cases[] = {
      {tools::ToolSchema{.name = "Read", .description = "d", .input_schema = Json{{"type", "object"}}},
       R"({"name":"Read","description":"d","input_schema":{"type":"object"}})"},
      {tools::ToolSchema{.name = "Read", .description = "d", .input_schema = nullptr, .group = "file"},
       R"({"name":"Read","description":"d","input_schema":null,"group":"file"})"},
      {records::write_record<pdf::pdf_fields::kHookScriptRec>({.path = "/h/pre.sh", .exists = true, .size_bytes = 12}),
       R"({"path":"/h/pre.sh","exists":true,"size_bytes":12})"},
      {MacosPermissionReport{.platform_supported = false,
                             .permissions = {PermissionItem{.id = "screen", .status = "unsupported",
                                                            .required_for_workflow = true, .title = "t",
                                                            .description = "d"}}},
       R"({"platformSupported":false,"permissions":[{"id":"screen","status":"unsupported",)"
       R"("requiredForWorkflow":true,"title":"t","description":"d","settingsUrl":null}]})"},
      {MacosPermissionReport{.platform_supported = true,
                             .permissions = {PermissionItem{.id = "mic", .status = "denied", .title = "Mic",
                                                            .description = "", .settings_url = "x-settings:mic"},
                                             PermissionItem{.id = "screen", .status = "granted",
                                                            .required_for_workflow = true, .title = "Screen",
                                                            .description = "d"}}},
       R"({"platformSupported":true,"permissions":[{"id":"mic","status":"denied","requiredForWorkflow":false,)"
       R"("title":"Mic","description":"","settingsUrl":"x-settings:mic"},{"id":"screen","status":"granted",)"
       R"("requiredForWorkflow":true,"title":"Screen","description":"d","settingsUrl":null}]})"},
      {MacosPermissionReport{}, R"({"platformSupported":false,"permissions":[]})"},
      {records::write_record<memory::memory_fields::kTurnRec>({.id = "1", .kind = "chat", .user_message = "u",
                                                              .assistant_message = "a", .steps_summary = {"s"},
                                                              .timestamp = "2024-01-01T00:00:00Z", .success = true}),
       R"({"id":"1","kind":"chat","user_message":"u","assistant_message":"a","steps_summary":["s"],)"
       R"("goal_type":null,"timestamp":"2024-01-01T00:00:00Z","success":true})"},
      {ProcessInputResponse{.success = true, .message = "ok", .steps_count = 0},
       R"({"success":true,"message":"ok","steps_count":0})"},
      {ProcessInputResponse{.success = false, .message = "busy", .appended = true, .rejected = "dup",
                            .image_warning = "big", .steps_count = 3},
       R"({"success":false,"message":"busy","appended":true,"rejected":"dup","image_warning":"big","steps_count":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_compact(c.value), c.json);
}

}  // namespace
}  // namespace velkor::app
