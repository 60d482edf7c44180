// The page's type check follows the native declarations: a copy of the pages, with their types generated
// as if one declaration were gone, fails the check at the page that relies on it. The copy lives in a
// temporary folder; the pages themselves and their generated types are not touched.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;

fs::path frontend_dir() {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  return fs::path(source ? source : VELKOR_SOURCE_DIR_FALLBACK) / "frontend";
}

constexpr auto kBound = std::chrono::minutes(4);

class PageTypeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(frontend_dir() / "node_modules" / "typescript")) << "run npm ci in frontend/ first";
    fs::copy(frontend_dir() / "src", dir_ / "src", fs::copy_options::recursive);
    fs::remove_all(dir_ / "src" / "generated");
    fs::copy_file(frontend_dir() / "tsconfig.json", dir_ / "tsconfig.json");
    fs::create_directory_symlink(frontend_dir() / "node_modules", dir_ / "node_modules");
  }

  // Writes the copy's generated types with `omissions` and answers the type check's output; `passed` says
  // whether it succeeded.
  std::string check(const std::vector<std::string>& omissions, bool& passed) {
    std::vector<std::string> args{(dir_ / "src" / "generated").string()};
    args.insert(args.end(), omissions.begin(), omissions.end());
    auto generated = run_capture(
        SpawnOptions{.program = VELKOR_TYPES_GEN, .args = args, .env = {{"ASAN_OPTIONS", "detect_leaks=0"}},
                     .out = Stdio::Pipe, .err = Stdio::Pipe},
        kBound);
    EXPECT_TRUE(generated && generated->status.success())
        << (generated ? generated->err : generated.error().to_string());
    const auto tsc = frontend_dir() / "node_modules" / "typescript" / "bin" / "tsc";
    auto checked = run_capture(SpawnOptions{.program = "node",
                                            .args = {tsc.string(), "--noEmit", "--pretty", "false", "-p",
                                                     dir_.path().string()},
                                            .cwd = dir_.path(),
                                            .out = Stdio::Pipe,
                                            .err = Stdio::Pipe},
                               kBound);
    EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
    if (!checked) return {};
    EXPECT_FALSE(checked->timed_out);
    passed = checked->status.success();
    return checked->out + checked->err;
  }

  testing::TempDir dir_;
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

TEST_F(PageTypeCheck, PassesWithEveryDeclarationAndFailsAtTheCallSiteOfAMissingOne) {
  bool passed = false;
  const auto whole = check({}, passed);
  EXPECT_TRUE(passed) << whole;

  // The tenets dialog reads the principles with get_tenets: without its declaration the call is refused
  // where it is written.
  passed = true;
  const auto without_command = check({"--omit-command", "get_tenets"}, passed);
  EXPECT_FALSE(passed);
  EXPECT_NE(without_command.find("src/components/TenetsDialog.tsx("), std::string::npos) << without_command;
  EXPECT_NE(without_command.find("\"get_tenets\""), std::string::npos) << without_command;

  // The conversation reads the text of each streamed delta: without that field in the event's
  // declaration the reducer no longer type-checks.
  passed = true;
  const auto without_field = check({"--omit-field", "llm_text_delta.text"}, passed);
  EXPECT_FALSE(passed);
  EXPECT_NE(without_field.find("src/conversation/reducer.ts("), std::string::npos) << without_field;
  EXPECT_NE(without_field.find("'text'"), std::string::npos) << without_field;
}

// A page's call is checked against the declaration of its command: a name nothing declares, a command
// declared but not built, a missing required argument, an argument of the wrong type and a key the
// command does not read are each refused at their line; the declared calls beside them pass.
TEST_F(PageTypeCheck, RefusesCallsTheDeclarationsDoNotAllow) {
  std::ofstream(dir_ / "src" / "probe.ts") << R"(import { bridgeInvoke, bridgeInvokeNotBuilt } from "./bridge";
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
  const auto out = check({}, passed);
  EXPECT_FALSE(passed);
  expect_probe_lines(out, {3, 4, 5, 6, 7}, {8, 9, 10});
}

// A workflow record a page sends is checked against the record's own description, the one the native
// readers follow: a missing required key, an unknown status, a field of the wrong type and an unknown error
// policy are each refused at their line; records the readers take (defaults left out) pass.
TEST_F(PageTypeCheck, WorkflowRecordsSentFollowTheirDescription) {
  std::ofstream(dir_ / "src" / "probe.ts") << R"(import { bridgeInvoke } from "./bridge";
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
  const auto out = check({}, passed);
  EXPECT_FALSE(passed);
  expect_probe_lines(out, {3, 4, 5, 6}, {7, 8, 9});
}

// The preferences records the settings commands exchange follow the descriptions the preferences file is
// read and written from: a bookmark without its path or with a flag of the wrong type is refused where it
// is sent, and the bookmarks read back carry their typed fields; what the readers take passes.
TEST_F(PageTypeCheck, PreferencesRecordsFollowTheirDescription) {
  std::ofstream(dir_ / "src" / "probe.ts") << R"(import { bridgeInvoke } from "./bridge";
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
  const auto out = check({}, passed);
  EXPECT_FALSE(passed);
  expect_probe_lines(out, {3, 4, 5, 6}, {7, 8, 9});
}

// The configuration answers the models page reads carry the types of their descriptions: a model's context
// window, a started sign-in's address and the count of cleared models read as the wrong type are refused;
// the typed reads pass.
TEST_F(PageTypeCheck, ConfigurationAnswersFollowTheirDescription) {
  std::ofstream(dir_ / "src" / "probe.ts") << R"(import { bridgeInvoke } from "./bridge";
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
  const auto out = check({}, passed);
  EXPECT_FALSE(passed);
  expect_probe_lines(out, {3, 4, 5}, {6, 7, 8});
}

}  // namespace
}  // namespace velkor
