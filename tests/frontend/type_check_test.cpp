// The page's type check follows the native declarations: a copy of the pages, with their types generated
// as if one declaration were gone, fails the check at the page that relies on it. The copy lives in a
// temporary folder; the pages themselves and their generated types are not touched.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/bounded_json.hpp"
#include "support/line_child.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;

fs::path source_dir() {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  return fs::path(source ? source : VELKOR_SOURCE_DIR_FALLBACK);
}

fs::path frontend_dir() { return source_dir() / "frontend"; }

constexpr auto kBound = std::chrono::minutes(4);

// The suite shares one copy of the pages and one type checker kept running (type_check_server.mjs): a
// check after the first parses again only the files that changed. A test has the files it makes its claim
// about checked (a failure there is a failure of the whole check; the whole program is the pages' own type
// check), so a change of the declarations every page imports costs the pages that reach the files rather
// than every page. Each test writes the generated types it needs before every check and leaves no probe
// behind.
class PageTypeCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(typescript())) return;
    copy_ = std::make_unique<testing::TempDir>();
    fs::copy(frontend_dir() / "src", *copy_ / "src", fs::copy_options::recursive);
    fs::remove_all(*copy_ / "src" / "generated");
    fs::copy_file(frontend_dir() / "tsconfig.json", *copy_ / "tsconfig.json");
    fs::create_directory_symlink(frontend_dir() / "node_modules", *copy_ / "node_modules");
  }
  static void TearDownTestSuite() {
    checker_.reset();
    copy_.reset();
  }

  static fs::path typescript() { return frontend_dir() / "node_modules" / "typescript"; }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(typescript())) << "run npm ci in frontend/ first";
    ASSERT_TRUE(copy_);
    fs::remove(probe());
  }
  void TearDown() override {
    if (copy_) fs::remove(probe());
  }

  static fs::path probe() { return *copy_ / "src" / "probe.ts"; }

  // The probe's check: the errors it reports are the probe's own.
  // Every declared command is built now: the probe's not-built command is one the copy's types mark so.
  std::string check_probe(bool& passed) {
    return check({"--not-built", "splash_bootstrap_status"}, passed, {"src/probe.ts"});
  }

  // The pages (outside the generated types) whose text names `name`, as paths in the copy.
  static std::vector<std::string> files_naming(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(*copy_ / "src")) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".ts" && ext != ".tsx")) continue;
      const auto relative = fs::relative(entry.path(), copy_->path()).generic_string();
      if (relative.starts_with("src/generated/")) continue;
      std::ifstream in(entry.path());
      const std::string text{std::istreambuf_iterator<char>(in), {}};
      if (text.find(name) != std::string::npos) out.push_back(relative);
    }
    return out;
  }

  // Writes the copy's generated types with `omissions` and answers the type check's output; `passed` says
  // whether it succeeded. `files` (paths in the copy) are the files to check.
  std::string check(const std::vector<std::string>& omissions, bool& passed, const std::vector<std::string>& files) {
    std::vector<std::string> args{(*copy_ / "src" / "generated").string()};
    args.insert(args.end(), omissions.begin(), omissions.end());
    auto generated = run_capture(
        SpawnOptions{.program = VELKOR_TYPES_GEN, .args = args, .env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
                     .out = Stdio::Pipe, .err = Stdio::Pipe},
        kBound);
    EXPECT_TRUE(generated && generated->status.success())
        << (generated ? generated->err : generated.error().to_string());
    // A checker that ended or did not answer in time is started again for the next check.
    if (!checker_ || checker_->ended()) {
      checker_ = std::make_unique<testing::LineChild>(SpawnOptions{
          .program = "node",
          .args = {(source_dir() / "tests" / "frontend" / "type_check_server.mjs").string(), typescript().string()},
          .cwd = copy_->path(),
          .err = Stdio::Inherit});
    }
    EXPECT_FALSE(files.empty());
    const Json request{{"project", copy_->path().string()}, {"files", files}};
    auto answer = checker_->request(request.dump(), kBound);
    if (!answer) checker_.reset();
    EXPECT_TRUE(answer.has_value()) << "the type checker gave no answer within the bound";
    if (!answer) return {};
    auto checked = parse_json(*answer);
    EXPECT_TRUE(checked && checked->is_object() && (*checked)["passed"].is_boolean() && (*checked)["output"].is_string())
        << *answer;
    if (!checked || !checked->is_object() || !(*checked)["passed"].is_boolean() || !(*checked)["output"].is_string()) return {};
    passed = (*checked)["passed"].get<bool>();
    return (*checked)["output"].get<std::string>();
  }

  // A field left out of the declarations and the page that reads it, as a path in the copy.
  struct Omission {
    const char* field;  // record.field (or event.field)
    const char* page;
  };
  // The pages pass with every declaration; with each field left out, its page fails where it reads it.
  void expect_each_omission_fails_its_page(std::span<const Omission> rows) {
    std::vector<std::string> pages;
    for (const auto& r : rows) {
      if (std::find(pages.begin(), pages.end(), r.page) == pages.end()) pages.push_back(r.page);
    }
    bool passed = false;
    const auto with_every = check({}, passed, pages);
    EXPECT_TRUE(passed) << with_every;
    for (const auto& r : rows) {
      passed = true;
      const auto out = check({"--omit-field", r.field}, passed, {r.page});
      EXPECT_FALSE(passed) << r.field << " left out, and " << r.page << " still type-checks";
      EXPECT_NE(out.find(std::string(r.page) + "("), std::string::npos) << r.field << "\n" << out;
    }
  }

  static inline std::unique_ptr<testing::TempDir> copy_;
  static inline std::unique_ptr<testing::LineChild> checker_;
};

// The type check's report names each refused line of the probe and none of the accepted ones.
void expect_probe_lines(const std::string& out, std::initializer_list<int> refused, std::initializer_list<int> accepted) {
  for (int line : refused) {
    EXPECT_NE(out.find("src/probe.ts(" + std::to_string(line) + ","), std::string::npos) << "line " << line << "\n" << out;
  }
  for (int line : accepted) {
    EXPECT_EQ(out.find("src/probe.ts(" + std::to_string(line) + ","), std::string::npos) << "line " << line << "\n" << out;
  }
}

// A page's call is checked against the declaration of its command: a name nothing declares, a command
// declared but not built, a missing required argument, an argument of the wrong type and a key the
// command does not read are each refused at their line; the declared calls beside them pass.
TEST_F(PageTypeCheck, RefusesCallsTheDeclarationsDoNotAllow) {
  std::ofstream(probe()) << R"(import { bridgeInvoke, bridgeInvokeNotBuilt } from "./bridge";
export async function probe(): Promise<void> {
  await bridgeInvoke("no_such_command");
  await bridgeInvoke("splash_bootstrap_status");
  await bridgeInvoke("wf_run", {});
  await bridgeInvoke("wf_run", { id: 5 });
  await bridgeInvoke("get_tenets", { nope: 1 });
  await bridgeInvoke("wf_run", { id: "a", fresh: true });
  await bridgeInvokeNotBuilt("splash_bootstrap_status");
  const configured: boolean | null = await bridgeInvoke("is_llm_configured");
  void configured;
}
)";
  bool passed = true;
  const auto out = check_probe(passed);
  EXPECT_FALSE(passed);
  expect_probe_lines(out, {3, 4, 5, 6, 7}, {8, 9, 10});
}

// A workflow record a page sends is checked against the record's own description, the one the native
// readers follow: a missing required key, an unknown status, a field of the wrong type and an unknown error
// policy are each refused at their line; records the readers take (defaults left out) pass.
TEST_F(PageTypeCheck, WorkflowRecordsSentFollowTheirDescription) {
  std::ofstream(probe()) << R"(import { bridgeInvoke } from "./bridge";
export async function probe(): Promise<void> {
  await bridgeInvoke("wf_save", { workflow: { id: "a", status: "Draft", steps: [] } });
  await bridgeInvoke("wf_save", { workflow: { id: "a", name: "b", status: "Finished", steps: [] } });
  await bridgeInvoke("wf_schedule_preview", { config: { cron: "0 * * * *", enabled: "yes" } });
  await bridgeInvoke("wf_validate", { workflow: { id: "a", name: "b", status: "Ready", steps: [{ id: "s", name: "n", on_error: "later", do: {} }] } });
  await bridgeInvoke("wf_save", { workflow: { id: "a", name: "b", status: "Draft", steps: [] } });
  await bridgeInvoke("wf_schedule_preview", { config: { cron: "0 * * * *", timezone: "UTC", label: null } });
  await bridgeInvoke("wf_validate", { workflow: { id: "a", name: "b", status: "Ready", inputs: [{ name: "x", type: "path" }], steps: [{ id: "s", name: "n", on_error: { retry: { max: 2 } }, do: { tool: "t" } }] } });
}
)";
  bool passed = true;
  const auto out = check_probe(passed);
  EXPECT_FALSE(passed);
  expect_probe_lines(out, {3, 4, 5, 6}, {7, 8, 9});
}

// The preferences records the settings commands exchange follow the descriptions the preferences file is
// read and written from: a bookmark without its path or with a flag of the wrong type is refused where it
// is sent, and the bookmarks read back carry their typed fields; what the readers take passes.
TEST_F(PageTypeCheck, PreferencesRecordsFollowTheirDescription) {
  std::ofstream(probe()) << R"(import { bridgeInvoke } from "./bridge";
export async function probe(): Promise<void> {
  await bridgeInvoke("set_project_bookmarks", { bookmarks: [{ name: "a" }] });
  await bridgeInvoke("set_project_bookmarks", { bookmarks: [{ name: "a", path: "/a", archived: "yes" }] });
  const wrong: number | undefined = (await bridgeInvoke("get_project_bookmarks"))?.[0]?.archived;
  await bridgeInvoke("set_browser_cdp_url", { url: "ws://x", identity: { name: "c" } });
  await bridgeInvoke("set_project_bookmarks", { bookmarks: [{ name: "a", path: "/a" }, { name: "b", path: "/b", archived: true }] });
  const archived: boolean | undefined = (await bridgeInvoke("get_project_bookmarks"))?.[0]?.archived;
  await bridgeInvoke("set_browser_cdp_url", { url: "ws://x", identity: { name: "c", exe_path: "/c", user_data_dir: null } });
  void wrong;
  void archived;
}
)";
  bool passed = true;
  const auto out = check_probe(passed);
  EXPECT_FALSE(passed);
  expect_probe_lines(out, {3, 4, 5, 6}, {7, 8, 9});
}

// The records the conversation commands answer are typed from the descriptions their writers follow: a
// page reading a key the record does not have, or a value as the wrong type (a list item's project folder,
// which is null when it has none; the rejection text of a submission), is refused where it reads it.
TEST_F(PageTypeCheck, AnswerRecordsReadFollowTheirDescription) {
  std::ofstream(probe()) << R"(import { bridgeInvoke } from "./bridge";
export async function probe(): Promise<void> {
  const a: string | undefined = (await bridgeInvoke("list_shelf_sessions"))?.items[0]?.project_path;
  const b: number | undefined = (await bridgeInvoke("execute_tool", { toolName: "t", params: {} }))?.width;
  const c: string | undefined = (await bridgeInvoke("list_memories"))?.memories[0]?.user_message;
  const d: boolean | undefined = (await bridgeInvoke("send_message_cmd", { message: "m" }))?.rejected;
  const e: string | null | undefined = (await bridgeInvoke("list_shelf_sessions"))?.items[0]?.project_path;
  const f: string | undefined = (await bridgeInvoke("execute_tool", { toolName: "t", params: {} }))?.output;
  const g: string | undefined = (await bridgeInvoke("list_memories"))?.memories[0]?.intent;
  const h: string | undefined = (await bridgeInvoke("send_message_cmd", { message: "m" }))?.rejected;
  void [a, b, c, d, e, f, g, h];
}
)";
  bool passed = true;
  const auto out = check_probe(passed);
  EXPECT_FALSE(passed);
  expect_probe_lines(out, {3, 4, 5, 6}, {7, 8, 9, 10});
}

// The configuration answers the models page reads carry the types of their descriptions: a model's context
// window, a started sign-in's address and the count of cleared models read as the wrong type are refused;
// the typed reads pass.
TEST_F(PageTypeCheck, ConfigurationAnswersFollowTheirDescription) {
  std::ofstream(probe()) << R"(import { bridgeInvoke } from "./bridge";
export async function probe(): Promise<void> {
  const wrongWindow: string | null | undefined = (await bridgeInvoke("list_models"))?.[0]?.context_window;
  const wrongAddress: number | undefined = (await bridgeInvoke("oauth_begin", { provider: "p" }))?.authorize_url;
  const wrongCount: string | null = await bridgeInvoke("clear_provider_models", { provider: "p" });
  const contextWindow: number | null | undefined = (await bridgeInvoke("list_models"))?.[0]?.context_window;
  const expires: number | null | undefined = (await bridgeInvoke("oauth_status", { provider: "p" }))?.expires_at;
  const headers: Record<string, string> | undefined = (await bridgeInvoke("get_supported_providers"))?.[0]?.extra_headers;
  void [wrongWindow, wrongAddress, wrongCount, contextWindow, expires, headers];
}
)";
  bool passed = true;
  const auto out = check_probe(passed);
  EXPECT_FALSE(passed);
  expect_probe_lines(out, {3, 4, 5}, {6, 7, 8});
}

// The toolbar's, the dictionary editor's and the desktop commands' answers carry the types of their
// descriptions: an annotation's priority, a match's likeness, the pointer's place, a hit's time, an
// installed skill's trigger and an offered version read as the wrong type are refused; the typed reads pass, an answer key a form
// of the answer leaves out included.
TEST_F(PageTypeCheck, ToolbarAndDictionaryAnswersFollowTheirDescription) {
  std::ofstream(probe()) << R"(import { bridgeInvoke } from "./bridge";
export async function probe(): Promise<void> {
  const a: string | undefined = (await bridgeInvoke("get_annotations"))?.[0]?.priority;
  const b: string | undefined = (await bridgeInvoke("dict_ocr_identify_segments", { dictName: "d", segments: [] }))?.matches[0]?.sim;
  const c: string | undefined = (await bridgeInvoke("desktop_mouse_position"))?.x;
  const d: string | undefined = (await bridgeInvoke("search_knowledge", { query: "q" }))?.[0]?.file_mtime;
  const e: string | undefined = (await bridgeInvoke("skill_install", { path: "/p" }))?.triggers.auto_suggest;
  const f: string | null | undefined = (await bridgeInvoke("add_annotation", { keyword: "k", description: "d" }))?.memory_entry_id;
  const g: number | undefined = (await bridgeInvoke("dict_ocr_auto_match", { imagePath: "p", r: 0, g: 0, b: 0, dr: 0, dg: 0, db: 0 }))?.avg_sim;
  const h: number | undefined = (await bridgeInvoke("dict_ocr_analyze", { imagePath: "p" }))?.foreground.dr;
  const i: Array<string> | null = await bridgeInvoke("dialog_open", {});
  const j: number | undefined = (await bridgeInvoke("check_update"))?.version;
  const k: number | undefined = (await bridgeInvoke("overlay_capture_session"))?.capture;
  void [a, b, c, d, e, f, g, h, i, j, k];
}
)";
  bool passed = true;
  const auto out = check_probe(passed);
  EXPECT_FALSE(passed);
  expect_probe_lines(out, {3, 4, 5, 6, 7, 12}, {8, 9, 10, 11, 13});
}

// The workflow pages read the answers of their commands through the records those commands declare: with
// one field left out of a record's declaration, the page that reads that field no longer type-checks, so a
// page never reads a field the command does not answer.
TEST_F(PageTypeCheck, WorkflowPagesReadOnlyFieldsTheirAnswersDeclare) {
  const Omission rows[] = {
      {"WfScheduleHistoryPage.total", "src/pages/settings/SchedulesPage.tsx"},
      {"ScheduleRunRecord.workflow_title", "src/pages/settings/SchedulesPage.tsx"},
      {"ScheduleRunRecord.finished_at", "src/pages/settings/SchedulesPage.tsx"},
      {"WfScheduleState.sensitive_inputs", "src/pages/workflow/ScheduleDialog.tsx"},
      {"WfScheduleState.ineligible_reason", "src/pages/workflow/ScheduleDialog.tsx"},
      {"WfGateStatus.reason", "src/pages/workflow/gate.ts"},
      {"WfSaveAnswer.saved", "src/pages/canvas/actions.ts"},
      {"WfTraceRun.revision", "src/pages/canvas/Panels.tsx"},
      {"WfTraceInvocationSummary.step_id", "src/pages/canvas/Panels.tsx"},
      {"WfTraceInvocationDetail.variables_before", "src/pages/canvas/Panels.tsx"},
      {"WfDebugRunStarted.run_id", "src/pages/canvas/Panels.tsx"},
      {"WfScopedEditProposal.base_revision", "src/pages/canvas/scoped.ts"},
      {"InlineChatAgentEntry.step_id", "src/pages/workflow/ChatAgentSettings.tsx"},
      {"ChatAgentConfig.max_iterations", "src/pages/workflow/ChatAgentSettings.tsx"},
  };
  expect_each_omission_fails_its_page(rows);
}

// The memory, knowledge, skill and custom-agent pages and the tenets dialog read what their commands answer
// through the records those commands declare (the skills page read its own record of the listing, with an
// author the listing never has): with one field left out of a record's declaration, the page that reads that
// field no longer type-checks.
TEST_F(PageTypeCheck, MemoryKnowledgeAndSkillPagesReadOnlyFieldsTheirAnswersDeclare) {
  const Omission rows[] = {
      {"MemoryPage.memories", "src/pages/MemoriesPage.tsx"},
      {"UserMemory.summary", "src/pages/MemoriesPage.tsx"},
      {"UserMemory.tags", "src/pages/MemoriesPage.tsx"},
      {"MemoryOverview.total_entries", "src/pages/MemoriesPage.tsx"},
      {"MemoryOverview.embedded_count", "src/pages/MemoriesPage.tsx"},
      {"MemoryOverview.oldest_ms", "src/pages/MemoriesPage.tsx"},
      {"MemoryOverview.db_size_bytes", "src/pages/MemoriesPage.tsx"},
      {"MemoryOverview.success_rate", "src/pages/MemoriesPage.tsx"},
      {"MemorySessionSummary.last_assistant_message", "src/pages/MemoriesPage.tsx"},
      {"MemorySessionSummary.entry_count", "src/pages/MemoriesPage.tsx"},
      {"MemorySessionSummary.tool_call_count", "src/pages/MemoriesPage.tsx"},
      {"MemorySessionSummary.timestamp", "src/pages/MemoriesPage.tsx"},
      {"SessionTurn.user_message", "src/pages/MemoriesPage.tsx"},
      {"KnowledgeItem.rel_path", "src/pages/KnowledgePage.tsx"},
      {"KnowledgeItem.title", "src/pages/KnowledgePage.tsx"},
      {"KnowledgeItem.tags", "src/pages/KnowledgePage.tsx"},
      {"KnowledgeItem.snippet", "src/pages/KnowledgePage.tsx"},
      {"KnowledgeItem.file_mtime", "src/pages/KnowledgePage.tsx"},
      {"Skill.name", "src/pages/SkillsPage.tsx"},
      {"Skill.display_name", "src/pages/SkillsPage.tsx"},
      {"Skill.description", "src/pages/SkillsPage.tsx"},
      {"Skill.builtin", "src/pages/SkillsPage.tsx"},
      {"Skill.active", "src/pages/SkillsPage.tsx"},
      {"TenetItem.content", "src/components/TenetsDialog.tsx"},
      {"TenetItem.priority", "src/components/TenetsDialog.tsx"},
      {"TenetItem.project_path", "src/components/TenetsDialog.tsx"},
      {"CustomAgentConfig.name", "src/pages/CustomAgentsPage.tsx"},
      {"CustomAgentConfig.l2_prompt", "src/pages/CustomAgentsPage.tsx"},
      {"CustomAgentConfig.knowledge", "src/pages/CustomAgentsPage.tsx"},
  };
  expect_each_omission_fails_its_page(rows);
}

// The tools page, the voice status and the media badge read the media commands' answers and the subtitle
// run's progress through what the commands and the event declare: with one field left out of a record's
// declaration, the page that reads that field no longer type-checks.
TEST_F(PageTypeCheck, MediaPagesReadOnlyFieldsTheirAnswersDeclare) {
  const Omission rows[] = {
      {"ImageInfo.width", "src/pages/ToolsPage.tsx"},
      {"ImageInfo.size_bytes", "src/pages/ToolsPage.tsx"},
      {"VideoInfo.duration_seconds", "src/pages/ToolsPage.tsx"},
      {"VideoInfo.video_codec", "src/pages/ToolsPage.tsx"},
      {"PdfPageCount.pages", "src/pages/ToolsPage.tsx"},
      {"PdfText.text", "src/pages/ToolsPage.tsx"},
      {"DocumentText.text", "src/pages/ToolsPage.tsx"},
      {"MediaOutput.output", "src/pages/tools/catalogue.ts"},
      {"MediaOutput.created_dir", "src/pages/tools/catalogue.ts"},
      {"MediaBatch.output_dir", "src/pages/tools/catalogue.ts"},
      {"VideoFrames.output_dir", "src/pages/tools/catalogue.ts"},
      {"PdfOutput.output", "src/pages/tools/catalogue.ts"},
      {"VoiceCloneResult.output", "src/pages/tools/catalogue.ts"},
      {"SttStatus.reason", "src/lib/voiceStatus.ts"},
      {"SttStatus.missing", "src/lib/voiceStatus.ts"},
      {"video:progress.stage", "src/components/composer/DockChips.tsx"},
      {"video:progress.message", "src/components/composer/DockChips.tsx"},
      {"video:progress.percent", "src/components/composer/DockChips.tsx"},
  };
  expect_each_omission_fails_its_page(rows);
}

// The pages that name a declaration pass with every declaration and, with that one left out, fail where
// they rely on it. They are checked alone (the declarations every page imports changed); the whole program
// with every declaration is the pages' own type check (frontend.typecheck), from the same generated types.
TEST_F(PageTypeCheck, PassesWithEveryDeclarationAndFailsAtTheCallSiteOfAMissingOne) {
  const auto tenets_pages = files_naming("get_tenets");
  const auto delta_pages = files_naming("llm_text_delta");
  ASSERT_FALSE(tenets_pages.empty());
  ASSERT_FALSE(delta_pages.empty());
  bool passed = false;
  auto naming = tenets_pages;
  naming.insert(naming.end(), delta_pages.begin(), delta_pages.end());
  const auto with_every = check({}, passed, naming);
  EXPECT_TRUE(passed) << with_every;

  // The tenets dialog reads the principles with get_tenets: without its declaration the call is refused
  // where it is written.
  passed = true;
  const auto without_command = check({"--omit-command", "get_tenets"}, passed, tenets_pages);
  EXPECT_FALSE(passed);
  EXPECT_NE(without_command.find("src/components/TenetsDialog.tsx("), std::string::npos) << without_command;
  EXPECT_NE(without_command.find("\"get_tenets\""), std::string::npos) << without_command;

  // The conversation reads the text of each streamed delta: without that field in the event's
  // declaration the reducer no longer type-checks.
  passed = true;
  const auto without_field = check({"--omit-field", "llm_text_delta.text"}, passed, delta_pages);
  EXPECT_FALSE(passed);
  EXPECT_NE(without_field.find("src/conversation/reducer.ts("), std::string::npos) << without_field;
  EXPECT_NE(without_field.find("'text'"), std::string::npos) << without_field;
}

}  // namespace
}  // namespace velkor
