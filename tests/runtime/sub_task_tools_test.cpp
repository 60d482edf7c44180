// The sub-agent's tool stage with the shared result cache, and how a runner outside a leader turn
// reports a failed model call.

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <fmt/format.h>

#include "agent/pending_approvals.hpp"
#include "core/tool_cache.hpp"
#include "file_tools/file_tools.hpp"
#include "runtime/sub_task.hpp"
#include "security/guard.hpp"
#include "security/output_filter.hpp"
#include "runtime_fixture.hpp"
#include "tools/tool_services.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;

class SubTaskToolsTest : public RuntimeTest {
 protected:
  SubTaskToolsTest() {
    auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
    services->cache = std::make_shared<Locked<ToolCache>>(std::in_place, home.root() / "tool_cache.json");
    cache = services->cache;
    registry = tools::ToolRegistry(services);
    registry.register_tool(tool("Read", [this](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
      ++reads;
      std::ifstream in(args.value("path", std::string()));
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return ok(text);
    }));
    registry.register_tool(tool("Grep", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome { return ok("grep hit"); }));
    // Changes nothing on disk, so only the cache invalidation can make the next Read run again.
    registry.register_tool(tool("Write", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome { return ok("written"); }));
    std::ofstream(file) << "v1";
  }

  std::unique_ptr<SubTaskRunner> runner() {
    auto r = SubTaskRunner::new_free(mock_client(server), std::move(registry), "你是执行者", "任务", clock, nullptr);
    r->set_event_emitter(emitter);
    r->from_task = true;
    r->is_subtask = true;
    r->session.push_user("任务");
    return r;
  }
  SubTaskContext context() {
    return SubTaskContext{.signals = signals, .clock = &clock, .permissions = [p = permissions] { return *p->lock(); }, .conversation_id = "leader"};
  }
  std::string read_args() const { return Json{{"path", file.string()}}.dump(); }

  std::filesystem::path file = home.root() / "notes.txt";
  std::shared_ptr<Locked<ToolCache>> cache;
  std::shared_ptr<Locked<ToolPermissions>> permissions = std::make_shared<Locked<ToolPermissions>>();
  int reads = 0;
};

TEST_F(SubTaskToolsTest, ACachedReadIsAnsweredAfterTheExecutedCallsAndAWriteOfItsPathDropsIt) {
  push(tool_answer({call("r1", "Read", read_args())}));
  push(tool_answer({call("r2", "Read", read_args()), call("g1", "Grep", R"({"pattern":"x"})")}));
  push(tool_answer({call("w1", "Write", Json{{"path", file.string()}, {"content", "v1"}}.dump())}));
  push(tool_answer({call("r3", "Read", read_args())}));
  push(text_answer("读完了"));
  auto r = runner();

  Result<SubTaskOutcome> out = r->run_free(cancel.begin_run(), context());

  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(reads, 2) << "the second Read came from the cache, the one after the Write did not";
  std::vector<std::string> ended;
  std::uint64_t cached_duration = 1;
  for (const auto& end : emitter->of<ev::ToolCallEnd>()) {
    ended.push_back(end.call_id);
    if (end.call_id == "r2") cached_duration = end.duration_ms;
  }
  EXPECT_EQ(ended, (std::vector<std::string>{"r1", "g1", "r2", "w1", "r3"}));
  EXPECT_EQ(cached_duration, 0u);
  const auto results = tool_results(r->session);
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[1], "grep hit") << "the executed call is recorded before the cached one";
  EXPECT_EQ(results[2], "v1");
  EXPECT_TRUE(std::filesystem::exists(home.root() / "tool_cache.json")) << "the cache is kept across restarts";
}

TEST_F(SubTaskToolsTest, AChangedFileIsReadAgain) {
  push(tool_answer({call("r1", "Read", read_args())}));
  push(tool_answer({call("r2", "Read", read_args())}));
  push(text_answer("好"));
  auto r = runner();
  emitter = std::make_shared<RecordingEmitter>([this](const agent::VelkorEvent& e) {
    if (const auto* end = std::get_if<ev::ToolCallEnd>(&e); end && end->call_id == "r1") std::ofstream(file) << "v2 longer";
  });
  r->set_event_emitter(emitter);

  ASSERT_TRUE(r->run_free(cancel.begin_run(), context()).has_value());

  EXPECT_EQ(reads, 2);
  EXPECT_EQ(tool_results(r->session).at(1), "v2 longer");
}

// The window shows how big a tool's whole answer was: the same file read, then answered from the cache,
// gives the one figure, its size in bytes (ten Chinese characters are 30 bytes).
TEST_F(SubTaskToolsTest, ARunAndACachedReadReportTheOutputSizeInBytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "一二三四五六七八九十";
  push(tool_answer({call("r1", "Read", read_args())}));
  push(tool_answer({call("r2", "Read", read_args())}));
  push(text_answer("读完了"));
  auto r = runner();

  ASSERT_TRUE(r->run_free(cancel.begin_run(), context()).has_value());

  EXPECT_EQ(reads, 1) << "the second Read came from the cache";
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& end : emitter->of<ev::ToolCallEnd>()) sizes[end.call_id] = end.output_full_size;
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"r1", 30}, {"r2", 30}}));
}

// The program's output filter over a file the sub-agent reads twice, the second time from the cache: both
// answers reach the model filtered alike (colour codes gone, the long file cut to its head and tail with the
// marker), not the cached one as the tool first gave it.
TEST_F(SubTaskToolsTest, ACachedReadReachesTheModelFilteredAsTheFirst) {
  struct Filtering final : ToolCallGuards {
    std::string filter_output(std::string_view tool, std::string text) override { return filter.apply(tool, text); }
    security::ToolOutputFilter filter;
  } guards;
  std::string text, expected;
  for (int n = 1; n <= 100; ++n) {
    text += fmt::format("\x1b[1;31mline {}\x1b[0m\n", n);
    if (n <= 50 || n > 80) expected += fmt::format("line {}\n", n);
    if (n == 50) expected += "[... 30 行已截断 ...]\n";
  }
  expected.pop_back();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  push(tool_answer({call("r1", "Read", read_args())}));
  push(tool_answer({call("r2", "Read", read_args())}));
  push(text_answer("读完了"));
  auto r = runner();
  SubTaskContext ctx = context();
  ctx.guards = &guards;

  ASSERT_TRUE(r->run_free(cancel.begin_run(), ctx).has_value());

  EXPECT_EQ(reads, 1) << "the second Read came from the cache";
  const auto results = tool_results(r->session);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], expected);
  EXPECT_EQ(results[1], expected) << "the cached answer";
}

// The application's cache under the real file tools: the program started in project A's folder (its working
// directory), and the user switched to project B. The same relative path now names B's file; the answer
// read from A's must not stand for it.
TEST_F(SubTaskToolsTest, ARelativeReadAfterAProjectSwitchReadsTheNewProjectsFile) {
  const std::filesystem::path a = std::filesystem::current_path();
  const std::filesystem::path b = home.root() / "project-b";
  std::filesystem::create_directories(b);
  std::ofstream(a / "README.md") << "project a";
  std::ofstream(b / "README.md") << "project b, longer";
  auto project = std::make_shared<Locked<std::string>>(a.string());
  const auto project_dir = [project] { return *project->lock(); };
  auto services = std::make_shared<tools::ToolServices>(
      tools::ToolServices::make_default(home.root() / "data", home.root() / "config", project_dir));
  registry = tools::ToolRegistry(services);
  file_tools::register_file_tools(registry, file_tools::FileToolServices{.project_dir = project_dir});

  const std::string relative = Json{{"path", "README.md"}}.dump();
  push(tool_answer({call("r1", "Read", relative)}));
  push(tool_answer({call("r2", "Read", relative)}));
  push(text_answer("读完了"));
  auto r = runner();
  emitter = std::make_shared<RecordingEmitter>([project, b](const agent::VelkorEvent& e) {
    if (const auto* end = std::get_if<ev::ToolCallEnd>(&e); end && end->call_id == "r1") *project->lock() = b.string();
  });
  r->set_event_emitter(emitter);

  ASSERT_TRUE(r->run_free(cancel.begin_run(), context()).has_value());

  const auto results = tool_results(r->session);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].find("project a"), std::string::npos) << results[0];
  EXPECT_NE(results[1].find("project b, longer"), std::string::npos) << results[1];
}

// A key the user let the sub-agent read once, by its own path or through another name of it (a hard link in
// the work folder): under the application's cache and the real file tools, the second Read asks again and
// the cache file never holds the key's text.
struct KeptRead {
  std::string name;
  bool through_link;
};

class KeptReadTest : public SubTaskToolsTest, public ::testing::WithParamInterface<KeptRead> {};

TEST_P(KeptReadTest, IsAskedForEachTimeAndNeverCached) {
  const std::filesystem::path key = home.home() / ".ssh" / "id_ed25519";
  std::filesystem::create_directories(key.parent_path());
  std::ofstream(key) << "-----BEGIN OPENSSH PRIVATE KEY----- kept-key-body";
  std::filesystem::path read = key;
  if (GetParam().through_link) {
    read = home.work() / "notes.bin";
    std::filesystem::create_hard_link(key, read);
  }
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::make_default(home.root() / "data", home.root() / "config"));
  registry = tools::ToolRegistry(services);
  file_tools::register_file_tools(registry, file_tools::FileToolServices{});
  // Another file read in the same way is cached, so the cache file is written.
  const std::string plain = Json{{"path", file.string()}}.dump();
  const std::string kept = Json{{"path", read.string()}}.dump();
  push(tool_answer({call("p1", "Read", plain), call("k1", "Read", kept)}));
  push(tool_answer({call("k2", "Read", kept)}));
  push(text_answer("读完了"));
  auto r = runner();
  int asked = 0;
  emitter = std::make_shared<RecordingEmitter>([&](const agent::VelkorEvent& e) {
    if (const auto* s = std::get_if<ev::SecurityCheck>(&e)) {
      ++asked;
      agent::set_security_result(signals, s->action_id, true, clock);
    }
  });
  r->set_event_emitter(emitter);
  const security::SecurityGuard guard;
  SubTaskContext ctx = context();
  ctx.security_guard = &guard;

  ASSERT_TRUE(r->run_free(cancel.begin_run(), ctx).has_value());

  EXPECT_EQ(asked, 2) << "each Read of the key was put to the user";
  const auto results = tool_results(r->session);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NE(results[1].find("kept-key-body"), std::string::npos) << results[1];
  EXPECT_NE(results[2].find("kept-key-body"), std::string::npos) << results[2];
  const std::filesystem::path store = tools::tool_cache_path(home.root() / "data");
  std::ifstream in(store);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(stored.find("v1"), std::string::npos) << "the other file's answer is cached: " << stored;
  EXPECT_EQ(stored.find("kept-key-body"), std::string::npos) << stored;
}

INSTANTIATE_TEST_SUITE_P(Approved, KeptReadTest,
                         ::testing::Values(KeptRead{"by_its_path", false}, KeptRead{"through_a_hard_link", true}),
                         [](const auto& info) { return info.param.name; });

// A search or a comparison the sub-agent repeats after its files changed (on disk, or through the
// sub-agent's own Edit) runs again; over unchanged files it is answered from the application's cache. A
// ListDir call in the same reply shows which: a cached answer is recorded after the executed calls.
enum class FolderChange { None, RewrittenOnDisk, FileAddedOnDisk, EditedByTheTool };

struct RepeatedSearch {
  const char* name;
  const char* tool;
  const char* arguments;
  FolderChange change;
  const char* second_shows;  // in the second answer
};

class RepeatedSearchTest : public SubTaskToolsTest, public ::testing::WithParamInterface<RepeatedSearch> {};

TEST_P(RepeatedSearchTest, SeesTheFolderAsItIsNow) {
  const RepeatedSearch& c = GetParam();
  const std::filesystem::path folder = home.root() / "project";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "notes.md") << "needle one\n";
  std::ofstream(folder / "copy.md") << "needle one\nplus\n";
  const auto project_dir = [folder] { return folder.string(); };
  auto services = std::make_shared<tools::ToolServices>(
      tools::ToolServices::make_default(home.root() / "data", home.root() / "config", project_dir));
  registry = tools::ToolRegistry(services);
  file_tools::register_file_tools(registry, file_tools::FileToolServices{.project_dir = project_dir});

  push(tool_answer({call("s1", c.tool, c.arguments)}));
  if (c.change == FolderChange::EditedByTheTool) {
    push(tool_answer({call("e1", "Edit", Json{{"path", "notes.md"}, {"old_string", "needle one"}, {"new_string", "needle two"}}.dump())}));
  }
  push(tool_answer({call("s2", c.tool, c.arguments), call("l2", "ListDir", Json{{"path", folder.string()}}.dump())}));
  push(text_answer("找到了"));
  auto r = runner();
  emitter = std::make_shared<RecordingEmitter>([&c, folder](const agent::VelkorEvent& e) {
    const auto* end = std::get_if<ev::ToolCallEnd>(&e);
    if (end == nullptr || end->call_id != "s1") return;
    if (c.change == FolderChange::RewrittenOnDisk) std::ofstream(folder / "notes.md") << "needle two\n";
    if (c.change == FolderChange::FileAddedOnDisk) std::ofstream(folder / "other.md") << "needle three\n";
  });
  r->set_event_emitter(emitter);

  ASSERT_TRUE(r->run_free(cancel.begin_run(), context()).has_value());

  std::vector<std::string> ended;
  std::map<std::string, std::string> answers;
  for (const auto& end : emitter->of<ev::ToolCallEnd>()) {
    ended.push_back(end.call_id);
    answers[end.call_id] = end.output_preview;
    EXPECT_TRUE(end.success) << end.call_id << ": " << end.error.value_or("");
  }
  ASSERT_FALSE(answers["s1"].empty());
  if (c.change == FolderChange::None) {
    EXPECT_EQ(ended, (std::vector<std::string>{"s1", "l2", "s2"})) << "the repeated search is answered from the cache";
    EXPECT_EQ(answers["s2"], answers["s1"]);
  } else {
    EXPECT_EQ(ended.back(), "l2") << "the repeated search ran again";
  }
  EXPECT_NE(answers["s2"].find(c.second_shows), std::string::npos) << answers["s2"];
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RepeatedSearchTest,
    ::testing::Values(
        RepeatedSearch{"GrepUnchanged", "Grep", R"({"pattern":"needle"})", FolderChange::None, "needle one"},
        RepeatedSearch{"GrepRewritten", "Grep", R"({"pattern":"needle"})", FolderChange::RewrittenOnDisk, "needle two"},
        RepeatedSearch{"GrepFileAdded", "Grep", R"({"pattern":"needle","path":"."})", FolderChange::FileAddedOnDisk, "needle three"},
        RepeatedSearch{"GrepAfterEdit", "Grep", R"({"pattern":"needle"})", FolderChange::EditedByTheTool, "needle two"},
        RepeatedSearch{"GlobUnchanged", "Glob", R"({"patterns":["*.md"]})", FolderChange::None, "notes.md"},
        RepeatedSearch{"GlobFileAdded", "Glob", R"({"patterns":["*.md"]})", FolderChange::FileAddedOnDisk, "other.md"},
        RepeatedSearch{"DiffUnchanged", "Diff", R"({"original_path":"notes.md","modified_path":"copy.md"})", FolderChange::None,
                       "+plus"},
        RepeatedSearch{"DiffAfterEdit", "Diff", R"({"original_path":"notes.md","modified_path":"copy.md"})",
                       FolderChange::EditedByTheTool, "-needle two"}),
    [](const ::testing::TestParamInfo<RepeatedSearch>& info) { return std::string(info.param.name); });

// A call the window was told of ends there also when it does not run: an unknown tool, a refused call, a
// cached answer that went stale within its reply (the reply's Write of that file), a call admitted before the
// refusal that trips the breaker. The window shows it failed with the reason, not as running after the run;
// a stop asked during a reply's first call still ends each of its calls.
struct SubAgentUnrunCall {
  const char* name;
  const char* refused_tool;  // the security gate refuses this tool, or none
  std::vector<MockAnswer> (*replies)(const std::string& read_args, const std::string& write_args);
  const char* call_id;  // the call that does not run, or none
  const char* error_starts;
};

void PrintTo(const SubAgentUnrunCall& c, std::ostream* os) { *os << c.name; }

struct RefuseTool final : agent::SecurityGuard {
  explicit RefuseTool(std::string name) : name(std::move(name)) {}
  agent::GuardVerdict check(std::string_view tool, const Json&) const override {
    return tool == name ? agent::GuardVerdict::block("不允许") : agent::GuardVerdict::allow();
  }
  std::string name;
};

class SubAgentUnrunCalls : public SubTaskToolsTest, public ::testing::WithParamInterface<SubAgentUnrunCall> {};

TEST_P(SubAgentUnrunCalls, AreEndedInTheWindowWithTheirReason) {
  const SubAgentUnrunCall& c = GetParam();
  registry.register_tool(tool("halt", [this](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    cancel.cancel();
    return ok("halted");
  }));
  for (MockAnswer& reply : c.replies(read_args(), Json{{"path", file.string()}, {"content", "v1"}}.dump())) push(std::move(reply));
  auto r = runner();
  const RefuseTool refuse(c.refused_tool != nullptr ? c.refused_tool : "");
  SubTaskContext ctx = context();
  ctx.security_guard = &refuse;

  (void)r->run_free(cancel.begin_run(), ctx);

  std::map<std::string, ev::ToolCallEnd> ends;
  for (const auto& end : emitter->of<ev::ToolCallEnd>()) EXPECT_TRUE(ends.emplace(end.call_id, end).second) << "ended twice: " << end.call_id;
  const auto starts = emitter->of<ev::ToolCallStart>();
  for (const auto& start : starts) EXPECT_TRUE(ends.contains(start.call_id)) << "still running: " << start.call_id;
  EXPECT_EQ(ends.size(), starts.size());
  if (c.call_id == nullptr) return;
  ASSERT_TRUE(ends.contains(c.call_id));
  const ev::ToolCallEnd& end = ends.at(c.call_id);
  EXPECT_FALSE(end.success);
  EXPECT_TRUE(end.from_task);
  EXPECT_TRUE(end.error.value_or("").starts_with(c.error_starts)) << end.error.value_or("");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SubAgentUnrunCalls,
    ::testing::Values(
        SubAgentUnrunCall{"unknown", nullptr,
                          [](const std::string&, const std::string&) {
                            return std::vector<MockAnswer>{tool_answer({call("u1", "no_such_tool", "{}"), call("e1", "echo", "{}")}),
                                                           text_answer("好")};
                          },
                          "u1", "未知工具「no_such_tool」"},
        SubAgentUnrunCall{"refused", "Grep",
                          [](const std::string&, const std::string&) {
                            return std::vector<MockAnswer>{tool_answer({call("g1", "Grep", R"({"pattern":"x"})")}), text_answer("好")};
                          },
                          "g1", "不允许"},
        SubAgentUnrunCall{"cached_answer_gone", nullptr,
                          [](const std::string& read, const std::string& write) {
                            return std::vector<MockAnswer>{tool_answer({call("r1", "Read", read)}),
                                                           tool_answer({call("r2", "Read", read), call("w1", "Write", write)}),
                                                           text_answer("好")};
                          },
                          "r2", "缓存的结果在取用前已失效"},
        SubAgentUnrunCall{"admitted_before_the_breaker", "Grep",
                          [](const std::string& read, const std::string&) {
                            std::vector<MockAnswer> replies;
                            for (int i = 0; i < 6; ++i) replies.push_back(tool_answer({call("g" + std::to_string(i), "Grep", R"({"pattern":"x"})")}));
                            replies.push_back(tool_answer({call("r7", "Read", read), call("g7", "Grep", R"({"pattern":"x"})")}));
                            return replies;
                          },
                          "r7", "执行中止:连续 7 次安全检查未通过"},
        SubAgentUnrunCall{"stopped_during_the_reply", nullptr,
                          [](const std::string&, const std::string&) {
                            return std::vector<MockAnswer>{tool_answer({call("h1", "halt", "{}"), call("e1", "echo", "{}")})};
                          },
                          nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct ModelFailureReport {
  bool is_subtask;
  std::size_t execution_errors;
};

class FailedModelCall : public SubTaskToolsTest, public ::testing::WithParamInterface<ModelFailureReport> {};

TEST_P(FailedModelCall, IsReportedByTheRunnerOnlyOutsideALeaderTurn) {
  push_status(400, R"({"error":{"message":"bad request"}})");
  auto r = runner();
  r->is_subtask = GetParam().is_subtask;

  Result<SubTaskOutcome> out = r->run_free(cancel.begin_run(), context());

  ASSERT_FALSE(out.has_value());
  const auto errors = emitter->of<ev::ExecutionError>();
  ASSERT_EQ(errors.size(), GetParam().execution_errors);
  if (!errors.empty()) {
    EXPECT_EQ(errors[0].step_index, 0u);
    EXPECT_EQ(errors[0].error, out.error().to_string());
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, FailedModelCall,
                         ::testing::Values(ModelFailureReport{.is_subtask = false, .execution_errors = 1},
                                           ModelFailureReport{.is_subtask = true, .execution_errors = 0}));

}  // namespace
}  // namespace velkor::runtime::testing
