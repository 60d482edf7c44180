/*
 * Checks how run traces are located, masked, recorded and read back. The first tests call the
 * path, verification, masking and secret helpers directly, without touching the disk. The recorder
 * tests then drive a `TraceRecorder` over a temporary folder with a fake clock: `begin` returns a
 * number that also names the invocation's file, `finish` closes it, and `complete` ends the run.
 * Since the recorder writes as it goes, the tests read the JSON files between calls to see what
 * each call left behind. The last ones cover listing, damaged or blocking files, and the strict
 * readers.
 */
#include "workflow/trace.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/file_mode.hpp"
#include "support/held_pipe.hpp"
#include "support/temp_env.hpp"
#include "utils/fs.hpp"
#include "workflow/json_read.hpp"

namespace velkor::workflow {
namespace trace_test {

namespace fs = std::filesystem;

constexpr const char* kRun = "3f2b8c1e-9a4d-4e6f-8b1a-2c3d4e5f6a7b";

// Truncated or malformed content makes the parse throw, which fails the calling test too.
Json read_json(const fs::path& p) {
  auto bytes = read_file_bytes(p);
  EXPECT_TRUE(bytes) << p;
  return bytes ? Json::parse(*bytes) : Json();
}

// The tool is not executed in these tests; the recorder only stores the step's definition.
Step tool_step(std::string id, std::string name = "a step") {
  Step s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.action = action::Tool{"read_file", Json{{"path", "/tmp/x"}}};
  return s;
}

// The secret sits both in the sensitive input's default and inside a longer step parameter, so
// masking the input's declaration alone would still leave it readable in the definition.
Workflow workflow_with_secret_default() {
  Workflow wf;
  wf.id = "wf1";
  wf.name = "Flow";
  InputSpec token;
  token.name = "token";
  token.sensitive = true;
  token.default_value = Json("hunter2-secret");
  wf.inputs.push_back(token);
  Step s = tool_step("s1");
  s.action = action::Tool{"http", Json{{"auth", "Bearer hunter2-secret"}}};
  wf.steps.push_back(s);
  return wf;
}

TEST(TraceDirectory, RefusesWhatIsNoSingleSegmentOrNoUuid) {
  struct Case {
    std::string workflow;
    std::string run;
    bool ok;
  };
  // The accepted run ids are one UUID in different spellings: hyphenated, upper case, without
  // hyphens, in braces and as a URN. The last refused one is a digit short. The name with an
  // embedded NUL needs its explicit length of 3, or the string would end after "a".
  const std::vector<Case> cases = {
      {"my flow.beta", kRun, true},
      {"wf", "3F2B8C1E-9A4D-4E6F-8B1A-2C3D4E5F6A7B", true},
      {"wf", "3f2b8c1e9a4d4e6f8b1a2c3d4e5f6a7b", true},
      {"wf", "{3f2b8c1e-9a4d-4e6f-8b1a-2c3d4e5f6a7b}", true},
      {"wf", "urn:uuid:3f2b8c1e-9a4d-4e6f-8b1a-2c3d4e5f6a7b", true},
      {"", kRun, false},
      {".", kRun, false},
      {"..", kRun, false},
      {"a/b", kRun, false},
      {"a:b", kRun, false},
      {"a\\b", kRun, false},
      {std::string("a\0b", 3), kRun, false},
      {"wf", "subcall-1", false},
      {"wf", "../../etc", false},
      {"wf", "3f2b8c1e-9a4d-4e6f-8b1a-2c3d4e5f6a7", false},
  };
  for (const auto& c : cases) {
    auto dir = trace::run_directory("/root", c.workflow, c.run, true);
    EXPECT_EQ(dir.has_value(), c.ok) << c.workflow << " " << c.run;
    if (dir) {
      // The run id goes into the path as it was spelled, without normalising, so the braced form
      // gives a folder name with braces.
      EXPECT_EQ(*dir, fs::path("/root") / ".editor-runs" / c.workflow / "debug" / c.run);
    } else {
      // A bad workflow id is reported with the same error as a bad run id.
      EXPECT_EQ(dir.error(), "invalid_run_id");
    }
  }
}

TEST(TraceVerification, TakesTheFourKeysInOrderOrNothing) {
  // The "tool_completed:" prefix is stripped before parsing, `x` is dropped, and `evidence` comes
  // before `delivery` although the text has them the other way round.
  EXPECT_EQ(trace::verification(R"(tool_completed:{"x":1,"delivery":"d","evidence":[1]})"),
            Json::parse(R"({"evidence":[1],"delivery":"d"})"));
  EXPECT_EQ(trace::verification(R"({"postcondition":true,"verification":{"ok":1}})"),
            Json::parse(R"({"verification":{"ok":1},"postcondition":true})"));
  // Text without a known key gives no value at all, not an empty object, and text that is not a
  // JSON object is treated the same way instead of raising an error.
  EXPECT_EQ(trace::verification(R"({"x":1})"), std::nullopt);
  EXPECT_EQ(trace::verification("[1,2]"), std::nullopt);
  EXPECT_EQ(trace::verification("plain text"), std::nullopt);
  EXPECT_EQ(trace::verification("tool_completed:"), std::nullopt);
}

TEST(TraceMasking, LongerSecretsAreMaskedWholeWhateverTheirOrder) {
  // A short secret listed first must not leave the tail of a longer one in clear.
  const std::vector<std::string> secrets = {"abc", "abcdef-long"};
  // Replacing "abc" first would turn "abcdef-long" into "[redacted]def-long", so the longer secret
  // has to be handled before the shorter one.
  EXPECT_EQ(trace::redact_text("x abcdef-long y abc", secrets), "x [redacted] y [redacted]");
  EXPECT_EQ(trace::redact_text("nothing here", secrets), "nothing here");
  EXPECT_EQ(trace::redact_text("abc", {"", "abc"}), "[redacted]");
}

TEST(TraceMasking, ScalarsWhoseTextIsASecretAndNeverKeys) {
  Json v = Json::parse(R"({"1234":1234,"n":12345,"flag":true,"s":"pin 1234!","list":[1234,false]})");
  // Numbers and booleans are compared by their whole text: 1234 is masked but 12345, which merely
  // contains it, stays. Strings are masked in part, so "pin 1234!" keeps its surroundings. The key
  // "1234" is left alone, and masking changes `v` in place.
  trace::redact(v, {"1234", "true"});
  EXPECT_EQ(v, Json::parse(R"({"1234":"[redacted]","n":12345,"flag":"[redacted]","s":"pin [redacted]!",
                               "list":["[redacted]",false]})"));
}

TEST(TraceSecrets, SensitiveValuesGiveTheirJsonTextAndBareString) {
  std::vector<InputSpec> inputs(3);
  inputs[0].name = "pw";
  inputs[0].sensitive = true;
  inputs[1].name = "pin";
  inputs[1].sensitive = true;
  inputs[2].name = "plain";
  const Json values = {{"pw", "s3cret"}, {"pin", 42}, {"plain", "visible"}};
  // A string gives two entries, the quoted JSON text and then the bare value. The number 42 reads
  // the same in both forms and is listed once, and the input not marked sensitive is left out.
  EXPECT_EQ(trace::run_secrets(inputs, values), (std::vector<std::string>{"\"s3cret\"", "s3cret", "42"}));
}

class RecorderTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::FakeClock clock;
  // Only the path is set here; the folder does not exist until a recorder creates it, which the
  // refusal test depends on.
  fs::path root = dir / "workflows";

  // Returns null after a recorded failure, so a test that goes on to use the recorder needs a
  // successful create. Passing no secrets leaves the recorder with those it finds in the workflow
  // itself.
  std::shared_ptr<TraceRecorder> make(const Workflow& wf, std::string run = kRun, std::vector<std::string> secrets = {}) {
    auto rec = TraceRecorder::create(std::move(secrets), root, wf, run, false, {&clock, trace::kRunsKept});
    EXPECT_TRUE(rec) << (rec ? "" : rec.error());
    return rec ? *rec : nullptr;
  }
  // Matches workflows with the id "wf1" and the non-debug recorders from `make`; debug runs lie in
  // a different folder.
  fs::path run_dir(std::string run = kRun) { return root / ".editor-runs" / "wf1" / "normal" / run; }
};

TEST_F(RecorderTest, CreateWritesOwnerOnlyFilesWithTheDefinitionMasked) {
  // With this umask, ordinary creation would give files 0644 and folders 0755, so the 0600 and
  // 0700 below must come from the recorder's own choice of mode.
  testing::ScopedUmask umask(022);
  const Workflow wf = workflow_with_secret_default();
  // No secrets are handed in, so the masking checked below has to come from the sensitive input's
  // default in the definition.
  auto rec = make(wf);
  ASSERT_TRUE(rec);
  for (const char* name : {"definition.json", "index.json"}) {
    EXPECT_EQ(testing::file_mode(run_dir() / name), 0600u) << name;
    EXPECT_EQ(read_file_bytes(run_dir() / name)->find("hunter2"), std::string::npos) << name;
  }
  EXPECT_EQ(testing::file_mode(run_dir()), 0700u);
  const Json index = read_json(run_dir() / "index.json");
  EXPECT_EQ(index["status"], "running");
  // The field is present with null while the run is going, so a reader can tell an unfinished run
  // without a missing key.
  EXPECT_EQ(index["finished_at"], nullptr);
  EXPECT_EQ(index["revision"], trace::fingerprint(trace::definition_object(wf)));
  EXPECT_EQ(index["revision"].get<std::string>().size(), 64u);
  // Keys in the file's order, every field written.
  std::vector<std::string> keys;
  for (const auto& [k, v] : index.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "run_id", "workflow_id", "debug", "revision", "started_at",
                                            "finished_at", "status", "invocations", "storage_error", "source",
                                            "error"}));
}

TEST_F(RecorderTest, RefusedIdsCreateNothing) {
  Workflow wf = workflow_with_secret_default();
  EXPECT_EQ(TraceRecorder::create({}, root, wf, "subcall-1", false).error(), "invalid_run_id");
  wf.id = "..";
  EXPECT_EQ(TraceRecorder::create({}, root, wf, kRun, false).error(), "invalid_run_id");
  // The ids are checked before any folder is made; otherwise a refused id would leave at least the
  // root behind.
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(RecorderTest, InvocationsNestUnderTheInnermostOpenOne) {
  auto rec = make(workflow_with_secret_default());
  const std::map<std::string, Json> vars = {{"x", 1}};
  const auto root_seq = rec->begin("wf1", Step::new_seq("wf1", "Flow", {}), vars, Json::object());
  const auto first = rec->begin("wf1", tool_step("s1"), vars, Json{{"path", "a"}});
  // An attempt names no invocation: it is added to the innermost open one, here s1.
  rec->attempt(1, Json{{"path", "a"}}, false, "boom");
  // The number 0 is replaced by the next in sequence, so this attempt is stored as 2 after the
  // first one's 1. Its verification is taken from the output text.
  rec->attempt(0, Json{{"path", "a"}}, true, R"({"evidence":"e"})");
  rec->finish(first, true, "done", Json{{"evidence", "e"}}, {{"x", 2}});
  rec->finish(first, false, "again", std::nullopt, {});  // a second finish records nothing
  // s1 is closed by now, so the innermost open invocation is the root again and s2 gets parent 1,
  // not 2.
  const auto second = rec->begin("wf1", tool_step("s2"), vars, Json::object());
  rec->finish(second, false, "failed", std::nullopt, vars);
  rec->finish(root_seq, true, "ok", std::nullopt, vars);

  EXPECT_EQ(root_seq, 1u);
  EXPECT_EQ(first, 2u);
  EXPECT_EQ(second, 3u);
  const Json one = read_json(run_dir() / "2.json");
  EXPECT_EQ(one["parent_id"], 1);
  EXPECT_EQ(one["status"], "success");
  EXPECT_EQ(one["output"], "done");
  // The value comes from the first `finish`, while `begin` was given x = 1. The second `finish`
  // passed an empty map and would have wiped it had it counted.
  EXPECT_EQ(one["variables_after"], Json({{"x", 2}}));
  ASSERT_EQ(one["attempts"].size(), 2u);
  EXPECT_EQ(one["attempts"][0]["attempt"], 1);
  EXPECT_EQ(one["attempts"][0]["error"], "boom");
  EXPECT_EQ(one["attempts"][1]["attempt"], 2);
  EXPECT_EQ(one["attempts"][1]["verification"], Json({{"evidence", "e"}}));
  const Json index = read_json(run_dir() / "index.json");
  ASSERT_EQ(index["invocations"].size(), 3u);
  EXPECT_EQ(index["invocations"][0]["parent_id"], nullptr);
  EXPECT_EQ(index["invocations"][2]["parent_id"], 1);
  EXPECT_EQ(index["invocations"][2]["status"], "error");
  // File names use the plain number without zero padding.
  EXPECT_FALSE(fs::exists(run_dir() / "02.json"));
}

TEST_F(RecorderTest, FinishingAnOuterInvocationOrTheRunInterruptsTheOpenOnes) {
  auto rec = make(workflow_with_secret_default());
  const auto outer = rec->begin("wf1", tool_step("loop"), {}, Json::object());
  rec->begin("wf1", tool_step("inner1"), {}, Json::object());
  rec->begin("wf1", tool_step("inner2"), {}, Json::object());
  // The outer loop is closed while inner1 and inner2 are still open, so the recorder has to end
  // both before it.
  rec->finish(outer, false, "time-out", std::nullopt, {});
  for (const char* f : {"2.json", "3.json"}) {
    const Json inner = read_json(run_dir() / f);
    EXPECT_EQ(inner["status"], "interrupted") << f;
    EXPECT_NE(inner["finished_at"], nullptr);
    EXPECT_EQ(inner["variables_after"], Json::object());
    // An interrupted invocation has an end time but no output, because no `finish` supplied one.
    EXPECT_EQ(inner["output"], nullptr);
  }
  // Numbering carries on after interrupted invocations, so the fourth begin gets 4 and no earlier
  // file is overwritten.
  const auto open = rec->begin("wf1", tool_step("late"), {}, Json::object());
  EXPECT_EQ(open, 4u);
  rec->complete("error");
  rec->complete("success");  // only the first completion counts
  const Json index = read_json(run_dir() / "index.json");
  EXPECT_EQ(index["status"], "error");
  EXPECT_EQ(read_json(run_dir() / "4.json")["status"], "interrupted");
  // What is still open when the run completes gets the run's own end time.
  EXPECT_EQ(read_json(run_dir() / "4.json")["finished_at"], index["finished_at"]);
  // The summary in the index changes along with the invocation's own file.
  EXPECT_EQ(index["invocations"][3]["status"], "interrupted");
}

TEST_F(RecorderTest, SecretsAddedDuringTheRunAreMaskedInEveryFile) {
  // Both forms are passed, quoted and bare, as `run_secrets` produces them for a string.
  auto rec = make(workflow_with_secret_default(), kRun, {"\"first-secret\"", "first-secret"});
  std::vector<InputSpec> called(1);
  called[0].name = "key";
  called[0].sensitive = true;
  rec->add_sensitive(called, {{"key", "sub-key-9"}});
  // Adding the same value again must not grow the list, as happens when a workflow is called
  // repeatedly with one key.
  rec->add_sensitive(called, {{"key", "sub-key-9"}});
  const auto secrets = rec->secrets();
  EXPECT_EQ(std::count(secrets.begin(), secrets.end(), "sub-key-9"), 1);
  // The secrets are placed in the step name, the variables and the inputs, so both the index
  // summary and the invocation file are put to the test.
  const auto id = rec->begin("wf1", tool_step("s1", "uses sub-key-9"),
                             {{"k", "first-secret"}}, Json{{"with", "sub-key-9 and first-secret"}});
  rec->finish(id, true, "echo sub-key-9", std::nullopt, {{"k", "first-secret"}});
  rec->error("failed with first-secret");
  rec->complete("error");
  for (const char* f : {"1.json", "index.json"}) {
    const std::string bytes = *read_file_bytes(run_dir() / f);
    EXPECT_EQ(bytes.find("sub-key-9"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("first-secret"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("[redacted]"), std::string::npos) << bytes;
  }
  EXPECT_EQ(rec->redacted_text("x first-secret"), "x [redacted]");
  // The record in memory keeps the clear text.
  EXPECT_EQ(rec->snapshot().error, "failed with first-secret");
}

TEST_F(RecorderTest, AFailedIndexWriteIsKeptInStorageErrorAfterLaterSuccesses) {
  auto rec = make(workflow_with_secret_default());
  // A folder where the temporary file should go makes the write fail even for root.
  fs::create_directories(run_dir() / "index.json.tmp");
  // This write fails, but the call reports nothing to its caller; the failure shows up only in the
  // trace.
  rec->status("paused");
  // The index still has its earlier content: the new text goes to the temporary file first, so a
  // failure there does not touch the real one.
  EXPECT_EQ(read_json(run_dir() / "index.json")["status"], "running");
  fs::remove(run_dir() / "index.json.tmp");
  // With the obstacle gone the index can be written again, and the earlier failure has to survive
  // these two successful writes.
  rec->status("running");
  rec->complete("success");
  const Json index = read_json(run_dir() / "index.json");
  EXPECT_EQ(index["status"], "success");
  ASSERT_TRUE(index["storage_error"].is_string());
  EXPECT_NE(index["storage_error"].get<std::string>().find("index.json.tmp"), std::string::npos);
}

TEST_F(RecorderTest, ErrorAfterCompletionReplacesTheTextOnly) {
  auto rec = make(workflow_with_secret_default());
  rec->error("first");
  rec->complete("error");
  const Json before = read_json(run_dir() / "index.json");
  // Written to disk at once even though the run is closed, while the status and the end time stay
  // as `complete` left them.
  rec->error("second");
  const Json after = read_json(run_dir() / "index.json");
  EXPECT_EQ(after["error"], "second");
  EXPECT_EQ(after["status"], "error");
  EXPECT_EQ(after["finished_at"], before["finished_at"]);
}

TEST_F(RecorderTest, OnlyTheNewestRunsOfAWorkflowAreKept) {
  const Workflow wf = workflow_with_secret_default();
  std::vector<std::string> runs = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                                   "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004"};
  for (const auto& run : runs) {
    // Each run needs its own start time, or which one is the oldest would not be decided by the
    // clock.
    clock.advance(std::chrono::seconds(1));
    // The limit is 3, so creating the fourth run removes the first and leaves runs 2 to 4.
    ASSERT_TRUE(TraceRecorder::create({}, root, wf, run, false, {&clock, 3}));
  }
  EXPECT_FALSE(fs::exists(run_dir(runs[0])));
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_TRUE(fs::exists(run_dir(runs[i]))) << runs[i];
  // Debug runs are counted apart.
  ASSERT_TRUE(TraceRecorder::create({}, root, wf, runs[0], true, {&clock, 3}));
  // The debug run reuses the id of the removed run, yet it neither counts towards the normal limit
  // nor pushes out one of the three.
  EXPECT_EQ(trace::list(root, "wf1", false)->size(), 3u);
}

TEST_F(RecorderTest, ListShowsWholeRunsNewestFirstAndSkipsDamagedOnes) {
  const Workflow wf = workflow_with_secret_default();
  const std::vector<std::string> runs = {"00000000-0000-4000-8000-00000000000a", "00000000-0000-4000-8000-00000000000b",
                                         "00000000-0000-4000-8000-00000000000c"};
  for (const auto& run : runs) {
    // The ids also ascend, so the hour between starts gives the runs an unambiguous order to be
    // listed in.
    clock.advance(std::chrono::hours(1));
    ASSERT_TRUE(make(wf, run));
  }
  const fs::path kind = root / ".editor-runs" / "wf1" / "normal";
  dir.write(kind / "stray-file", "x");
  fs::create_directories(kind / "no-index");
  // The closing brace is missing, as in a file whose writing was cut off.
  dir.write(kind / "cut-short" / "index.json", R"({"version":1,"run_id":"x")");
  Json no_status = read_json(run_dir(runs[0]) / "index.json");
  // Still valid JSON, but without a required field, so it must be skipped although it parses.
  no_status.erase("status");
  dir.write(kind / "no-status" / "index.json", no_status.dump());
  auto listed = trace::list(root, "wf1", false);
  ASSERT_TRUE(listed);
  // The folder now has seven entries: three whole runs and four damaged or foreign ones, none of
  // which makes the listing fail.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].run_id, runs[2]);
  EXPECT_EQ((*listed)[2].run_id, runs[0]);
  // A workflow without runs of the asked kind, or without a trace folder, gives an empty list;
  // only an unacceptable id is an error.
  EXPECT_TRUE(trace::list(root, "wf1", true)->empty());
  EXPECT_TRUE(trace::list(root, "never-ran", false)->empty());
  EXPECT_EQ(trace::list(root, "..", false).error(), "invalid_workflow_id");
}

// A pipe where a trace file should be, whose ordinary open waits for a writer, holds nothing up: listing skips
// it, the start-up's ending of interrupted runs passes it by, and reading it as an invocation is refused.
TEST_F(RecorderTest, APipeWhereATraceFileShouldBeHoldsNothingUp) {
  // The recorder is dropped without `complete`, so its run stays "running" on disk and is the one
  // that `end_interrupted_runs` later counts.
  ASSERT_TRUE(make(workflow_with_secret_default()));
  const fs::path index_pipe = root / ".editor-runs" / "wf1" / "normal" / "a-pipe" / "index.json";
  fs::create_directories(index_pipe.parent_path());
  ASSERT_TRUE(testing::make_pipe(index_pipe));
  // The assertion returns from this lambda alone, so the enclosing test goes on to check the time
  // bound itself.
  const auto list_and_end = [&] {
    auto listed = trace::list(root, "wf1", false);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->size(), 1u);
    EXPECT_EQ(trace::end_interrupted_runs(root, std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now())), 1u);
  };
  EXPECT_TRUE(testing::ends_within_bound(list_and_end, index_pipe)) << "held by a run's index";

  // No invocation was begun in this run, so number 7 is free and the pipe is the only thing under
  // that name.
  const fs::path invocation_pipe = run_dir() / trace::invocation_file_name(7);
  ASSERT_TRUE(testing::make_pipe(invocation_pipe));
  bool refused = false;
  EXPECT_TRUE(testing::ends_within_bound([&] { refused = !trace::read(root, "wf1", kRun, false, 7); }, invocation_pipe))
      << "held by an invocation file";
  // Checked apart from the bound: the read must end with an error, not merely end.
  EXPECT_TRUE(refused);
}

TEST(TraceReaders, RequiredFieldsDuplicatesAndAbsentOptionals) {
  // `output`, `verification` and `finished_at` are left out on purpose; they read as empty
  // optionals, while null is given for `parent_id` and `definition`.
  const std::string good =
      R"({"id":1,"parent_id":null,"workflow_id":"w","step_id":"s","step_name":"n","started_at":"2026-01-02T03:04:05Z",)"
      R"("status":"running","definition":null,"variables_before":{},"variables_after":{},"inputs":{},"attempts":[]})";
  auto inv = trace::read_invocation(good);
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_FALSE(inv->output);
  EXPECT_FALSE(inv->verification);
  EXPECT_FALSE(inv->summary.finished_at);
  // Written back in the record's own form.
  EXPECT_EQ(trace::read_invocation(trace::to_value(*inv).dump()), inv);

  // An empty list is accepted, as in `good`, but the key itself is required and the error names
  // it.
  Json no_attempts = Json::parse(good);
  no_attempts.erase("attempts");
  EXPECT_EQ(trace::read_invocation(no_attempts.dump()).error(), "missing field `attempts`");
  std::string twice = good;
  // Position 1 is just after the opening brace, so `status` now occurs twice. The text is edited
  // directly because a parsed object could not hold the same key two times.
  twice.insert(1, R"("status":"x",)");
  EXPECT_NE(trace::read_invocation(twice).error().find("status"), std::string::npos);
  // A JSON value of the wrong kind gets an error naming the structure that was expected.
  EXPECT_NE(trace::read_run_trace("[1]").error().find("struct RunTrace"), std::string::npos);
  EXPECT_FALSE(trace::read_invocation(R"({"id":-1})"));
}

}  // namespace trace_test
}  // namespace velkor::workflow
