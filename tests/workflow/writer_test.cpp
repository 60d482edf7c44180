// The one JSON shape of every record, in its three outputs.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <cmath>
#include <limits>

#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/report.hpp"
#include "workflow/types.hpp"

namespace velkor::workflow {
namespace {

using namespace std::chrono;

// Counts from the Unix epoch, so at_seconds(1, 250'000'000) is 1.25 s after it. A negative secs
// gives a time before 1970. Leaving nanos at zero gives a whole second, which is written without a
// fraction.
Timestamp at_seconds(std::int64_t secs, std::int64_t nanos = 0) {
  return Timestamp{seconds{secs} + nanoseconds{nanos}};
}

// Returns the names in the order the value iterates them, so comparing two results checks order as
// well as membership. It looks at the top level only. Anything that is not an object gives an
// empty list, so for a record written as a bare string the key checks compare nothing and the
// exact text checks carry the test.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Shared fixture whose details other tests rely on: three steps, a Tool first with "b" set to 1,
// one run in the history and one input. Changing any of these means revisiting the copy and
// history test below.
Workflow rich_workflow() {
  Workflow wf;
  wf.id = "wf";
  wf.name = "日报";
  // The quarter second makes the round trip cover a fractional timestamp.
  wf.created_at = at_seconds(1700000000, 250'000'000);
  wf.status = WorkflowStatus::Error;
  Step s;
  s.id = "s1";
  s.name = "fetch";
  s.on_error.kind = OnError::Kind::Retry;
  s.on_error.max = 3;
  s.on_error.backoff_multiplier = 2;
  // "b" stands before "a" on purpose: output that sorted its keys would no longer match. The array
  // mixes a fraction, a negative integer and a string.
  s.action = action::Tool{"web", Json::parse(R"({"b":1,"a":[1.5,-2,"x"]})")};
  Step chat;
  chat.id = "s2";
  chat.name = "ask";
  chat.action = action::Chat{"hi", ChatOpts{.agent_id = "a", .goal = "g"}};
  wf.steps = {s, chat, Step::new_seq("root", "r", {})};
  RunRecord run;
  run.run_id = "r1";
  run.started_at = at_seconds(1700000000);
  // The embedded quotes force escaping on the way out and unescaping on the way back.
  run.status = RunStatus::error("bad \"quote\"");
  run.variables_snapshot["v"] = Json::parse(R"({"z":1,"a":2})");
  wf.push_run(run);
  wf.inputs.push_back(InputSpec{.name = "city", .type = InputKind::Enum, .options = std::vector<std::string>{"a"}});
  return wf;
}

TEST(Writer, ThreeOutputsCarryTheSameKeysInTheSameOrder) {
  const Workflow wf = rich_workflow();
  const Json value = to_value(wf);
  const Json from_compact = Json::parse(to_compact(wf));
  const Json from_pretty = Json::parse(to_pretty(wf));
  EXPECT_EQ(value, from_compact);
  EXPECT_EQ(value, from_pretty);
  // "inputs" is listed because the fixture adds one; a workflow with no inputs leaves the key out,
  // while "doc" and "schedule" stay as null.
  EXPECT_EQ(keys(from_pretty), (std::vector<std::string>{"id", "name", "created_at", "status", "steps", "doc", "schedule",
                                                         "run_history", "inputs", "dry_run"}));
  EXPECT_EQ(to_compact(wf), dump_compact(value));
  EXPECT_EQ(to_pretty(wf).find('\n'), 1u) << "pretty text puts each member on its own line";
  // Fixes the indent at two spaces and "id" as a member at the outermost level.
  EXPECT_NE(to_pretty(wf).find("\n  \"id\": \"wf\""), std::string::npos);
  // And what is written reads back as the same record, from text and from a value.
  auto back = read_workflow(std::string_view(to_pretty(wf)));
  // Must be an ASSERT: the next line dereferences the result, which holds no record when reading
  // failed.
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, wf);
  auto from_value = read_workflow(value);
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_value, wf);
}

// Every record's three outputs are one shape: the value, and the compact and pretty texts read back.
template <typename T>
void expect_three_forms_agree(const T& record) {
  // The value is the reference here. Both texts must match its dump byte for byte, which also
  // catches differences in nested members that the key lists below cannot see.
  const Json value = to_value(record);
  EXPECT_EQ(to_compact(record), dump_compact(value));
  EXPECT_EQ(to_pretty(record), dump_pretty(value));
  EXPECT_EQ(keys(Json::parse(to_pretty(record))), keys(value));
  EXPECT_EQ(keys(Json::parse(to_compact(record))), keys(value));
}

TEST(Writer, ThreeFormsOfEveryRecord) {
  const Workflow wf = rich_workflow();
  expect_three_forms_agree(wf);
  // The fixture's steps bring in tool, chat and sequence actions, plus both a retry policy and the
  // default one.
  for (const auto& step : wf.steps) {
    expect_three_forms_agree(step);
    expect_three_forms_agree(step.action);
    expect_three_forms_agree(step.on_error);
  }
  expect_three_forms_agree(wf.run_history.front());
  expect_three_forms_agree(StepRunRecord{.step_id = "s", .finished_at = at_seconds(5, 1), .output_summary = "o"});
  expect_three_forms_agree(wf.inputs.front());
  expect_three_forms_agree(ScheduleConfig{.cron = "c", .label = "l", .interval_minutes = 5});
  expect_three_forms_agree(WorkflowSummary::from(wf));
  expect_three_forms_agree(ScheduleRunRecord{.run_id = "r", .step_names = {{"a", "b"}}});
  expect_three_forms_agree(ChatOpts{.screenshot = true, .constraints = std::vector<std::string>{"c"}});
  expect_three_forms_agree(LoopDef{.for_each = ForEachDef{VarRef::var("xs"), "x"}, .repeat = 2,
                                   .until = Condition{Condition::Op::Empty, {VarRef::lit("")}}, .max = 7});
  expect_three_forms_agree(ScriptDef{"python", "print(1)", "/tmp"});
  expect_three_forms_agree(AssertDef{Condition{Condition::Op::Gte, {VarRef::var("a"), VarRef::lit("1")}}, "m"});
  ValidationReport report;
  report.passed = false;
  report.errors = {"e"};
  report.diagnostics = {ValidationDiagnostic{"c", "error", "invalid", "s", "/do", "e", "v"}};
  expect_three_forms_agree(report);
}

TEST(Writer, OmissionsAndNullsFollowEachRecordsRules) {
  // Neither timestamps nor inputs are set. The workflow drops those keys, whereas its summary
  // below writes the missing times as null. An empty run_history is still written as [].
  Workflow wf;
  wf.id = "a";
  wf.name = "b";
  wf.steps.push_back(Step{.id = "s", .name = "n", .action = action::Wait{}});
  EXPECT_EQ(to_compact(wf),
            R"({"id":"a","name":"b","status":"Draft","steps":[{"id":"s","name":"n","description":"","on_error":"abort",)"
            R"("do":{"wait":"","auto":[]}}],"doc":null,"schedule":null,"run_history":[],"dry_run":false})");
  EXPECT_EQ(to_compact(WorkflowSummary::from(wf)),
            R"({"id":"a","name":"b","status":"Draft","created_at":null,"updated_at":null,"step_count":1,"last_run":null,"last_status":null})");
  // An absent time zone is this machine's.
  EXPECT_EQ(to_compact(ScheduleConfig{.cron = "* * * * *"}),
            R"({"cron":"* * * * *","timezone":")" + date::current_zone()->name() + R"(","enabled":true})");
  ScheduleRunRecord sr{.run_id = "r", .workflow_id = "w", .workflow_title = "t", .started_at = at_seconds(0)};
  EXPECT_EQ(to_compact(sr),
            R"({"run_id":"r","workflow_id":"w","workflow_title":"t","started_at":"1970-01-01T00:00:00Z","finished_at":null,"status":"Running","error":null,"steps":[]})");
  EXPECT_EQ(to_compact(RunRecord{.run_id = "r", .started_at = at_seconds(0)}),
            R"({"run_id":"r","started_at":"1970-01-01T00:00:00Z","status":"Running","steps":[],"variables_snapshot":{}})");
  // A status without a payload is a bare string such as "Running"; an error becomes an object
  // holding its message. The unset finish time and summary are left out.
  EXPECT_EQ(to_compact(StepRunRecord{.step_id = "s", .started_at = at_seconds(0), .status = StepRunStatus::error("x")}),
            R"({"step_id":"s","started_at":"1970-01-01T00:00:00Z","status":{"Error":"x"}})");
  // An empty diagnostics list is omitted, while empty warnings and errors are kept.
  EXPECT_EQ(dump_compact(to_value(ValidationReport{})), R"({"passed":true,"warnings":[],"errors":[]})");
}

TEST(Writer, ValueFormsOfEveryKind) {
  struct Row {
    Action action;
    std::string json;
  };
  // Doubles with a whole value keep a decimal point, so 2 becomes 2.0 and 1e3 becomes 1000.0. JSON
  // has no NaN, so it turns into null. An option holding an empty list is written as [], unlike an
  // unset one, which disappears. Custom writes its value as is, with no wrapping key and its key
  // order kept.
  const std::vector<Row> rows = {
      {action::Tool{"t", nullptr}, R"({"tool":"t","with":null})"},
      {action::Sleep{2}, R"({"sleep":2.0})"},
      {action::Sleep{0.5}, R"({"sleep":0.5})"},
      {action::Break{false}, R"({"break":false})"},
      {action::Chat{"x", {}}, R"({"chat":"x","with":{"screenshot":false}})"},
      {action::Chat{"x", ChatOpts{.tools = std::vector<std::string>{}, .temperature = 0.7, .max_tokens = 4096}},
       R"({"chat":"x","with":{"screenshot":false,"tools":[],"temperature":0.7,"max_tokens":4096}})"},
      {action::Chat{"x", ChatOpts{.temperature = std::numeric_limits<double>::quiet_NaN()}},
       R"({"chat":"x","with":{"screenshot":false,"temperature":null}})"},
      {action::Custom{Json("abc")}, R"("abc")"},
      {action::Custom{Json::parse(R"({"zeta":1,"alpha":1e3,"mid":1.50})")}, R"({"zeta":1,"alpha":1000.0,"mid":1.5})"},
      {action::If{IfDef{Condition{Condition::Op::Equals, {VarRef::var("x"), VarRef::lit("abc")}}, {}, {}}},
       R"({"if":{"condition":{"equals":[{"var":"x"},"abc"]},"then":[],"else":[]}})"},
      {action::Loop{LoopDef{.body = {}}}, R"({"loop":{"max":100,"do":[]}})"},
      {action::Mcp{McpDef{"s", "t", nullptr}}, R"({"mcp":{"server":"s","tool":"t","with":null}})"},
  };
  for (const auto& r : rows) EXPECT_EQ(to_compact(r.action), r.json);
  // Only max is given, so the 500 and 0.0 in the expected text are the member defaults.
  OnError retry{.kind = OnError::Kind::Retry, .max = 3};
  EXPECT_EQ(to_compact(retry), R"({"retry":{"max":3,"backoff_ms":500,"backoff_multiplier":0.0}})");
  EXPECT_EQ(to_compact(OnError{.kind = OnError::Kind::AllowCodes, .codes = {-1}}), R"({"allow_codes":{"codes":[-1]}})");
  EXPECT_EQ(to_pretty(RunStatus::error("e")), "{\n  \"Error\": \"e\"\n}");
  EXPECT_EQ(to_compact(VarRef::lit("a\nb\t\"\x01\xe4\xb8\xad")), "\"a\\nb\\t\\\"\\u0001中\"");
}

TEST(Writer, TimestampsHaveNoFractionOrExactlyThreeSixOrNineDigits) {
  // The shortest width that loses nothing is chosen: 250,000,000 ns needs three digits, 1,000 ns
  // needs six and 1 ns needs nine.
  EXPECT_EQ(format_timestamp(at_seconds(1)), "1970-01-01T00:00:01Z");
  EXPECT_EQ(format_timestamp(at_seconds(1, 250'000'000)), "1970-01-01T00:00:01.250Z");
  EXPECT_EQ(format_timestamp(at_seconds(1, 1'000)), "1970-01-01T00:00:01.000001Z");
  EXPECT_EQ(format_timestamp(at_seconds(1, 1)), "1970-01-01T00:00:01.000000001Z");
  EXPECT_EQ(format_timestamp(at_seconds(-1)), "1969-12-31T23:59:59Z");
  // 08:00 at offset +08:00 is midnight UTC; output is in UTC with a Z, so the original offset is
  // not kept.
  auto shifted = parse_timestamp("2024-03-01T08:00:00+08:00");
  ASSERT_TRUE(shifted);
  EXPECT_EQ(format_timestamp(*shifted), "2024-03-01T00:00:00Z");
  // Accepted spellings: lower-case letters, a space with "UTC", and an offset without a colon. The
  // last has twelve fraction digits; its picosecond is finer than a nanosecond and drops to zero.
  for (const char* relaxed : {"2024-03-01t00:00:00z", "2024-03-01 00:00:00UTC", "2024-03-01T08:00:00+0800",
                              "2024-03-01T00:00:00.000000000001Z"}) {
    auto t = parse_timestamp(relaxed);
    ASSERT_TRUE(t) << relaxed << ": " << t.error();
    EXPECT_EQ(format_timestamp(*t), "2024-03-01T00:00:00Z") << relaxed;
  }
  // Held in 64-bit nanoseconds: years beyond 1677..2262 cannot be held and are refused, not wrapped.
  EXPECT_EQ(parse_timestamp("1024-01-01T00:00:00Z").error(), "input is out of range");
  EXPECT_EQ(parse_timestamp("2024-01-01").error(), "input is not enough for unique date and time");
}

TEST(Writer, ASensitiveInputsDefaultIsNeverWrittenInClear) {
  InputSpec secret{.name = "token", .default_value = Json("s3cr3t"), .sensitive = true};
  const std::string pretty = to_pretty(secret);
  // Searches the whole text, so the secret would be found under any key.
  EXPECT_EQ(pretty.find("s3cr3t"), std::string::npos) << pretty;
  // The "default" key is dropped rather than masked, so a record read back from this output has
  // lost its default. The plain input below shows where the key normally sits.
  EXPECT_EQ(keys(to_value(secret)), (std::vector<std::string>{"name", "type", "required", "sensitive"}));
  InputSpec plain{.name = "city", .default_value = Json("x")};
  EXPECT_EQ(to_compact(plain), R"({"name":"city","type":"string","required":false,"default":"x","sensitive":false})");
}

TEST(Records, CopiesShareNothingAndHistoryKeepsTheNewestThree) {
  Workflow wf = rich_workflow();
  Workflow copy = wf;
  // Edits a nested JSON value through the copy; the original must still read 1, which shows the
  // copy is deep.
  std::get<action::Tool>(copy.steps[0].action).with["b"] = 2;
  copy.steps.pop_back();
  EXPECT_EQ(wf.steps.size(), 3u);
  EXPECT_EQ(std::get<action::Tool>(wf.steps[0].action).with["b"], 1);
  // The fixture's own run is already there, so six runs go in altogether. The newest sits at the
  // front, leaving n4, n3, n2.
  for (int i = 0; i < 5; ++i) wf.push_run(RunRecord{.run_id = "n" + std::to_string(i)});
  ASSERT_EQ(wf.run_history.size(), 3u);
  EXPECT_EQ(wf.run_history[0].run_id, "n4");
  EXPECT_EQ(wf.run_history[2].run_id, "n2");
  const auto summary = WorkflowSummary::from(wf);
  EXPECT_EQ(summary.step_count, 3u);
  // The fixture's failed run has been pushed out, so the status is the default one of n4. That run
  // was given no times, hence the empty last_run.
  EXPECT_EQ(summary.last_status, RunStatus{});
  EXPECT_FALSE(summary.last_run);
}

TEST(Records, TextForms) {
  // This text form is separate from the JSON one: it names the kind first, then its fields, with
  // strings quoted and escaped but 中 left readable.
  const Condition c{Condition::Op::Equals, {VarRef::var("a"), VarRef::lit("b\n中")}};
  EXPECT_EQ(to_text(c), R"(Equals { equals: [Var { var: "a" }, Lit("b\n中")] })");
  EXPECT_EQ(to_text(Condition{Condition::Op::Always, {}, false}), "Always { always: false }");
  // A condition with one operand prints it directly, where Equals prints a bracketed list.
  EXPECT_EQ(to_text(Condition{Condition::Op::NotEmpty, {VarRef::lit("x")}}), R"(NotEmpty { not_empty: Lit("x") })");
  EXPECT_EQ(to_text(StepRunStatus::error("say \"hi\"")), R"(Error("say \"hi\""))");
  EXPECT_EQ(to_text(WorkflowStatus::Completed), "Completed");
  EXPECT_EQ(quoted_text(std::string("\x01", 1)), R"("\u{1}")");
}

}  // namespace
}  // namespace velkor::workflow
