// The operation table and the backend's launch texts.
#include "browser_tools/backend.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "browser/devtools_port.hpp"
#include "browser/process_scan.hpp"
#include "browser/shared.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "browser_tools/operations.hpp"
#include "browser_tools/page_ops.hpp"
#include "net/http_client.hpp"
#include "config/preferences.hpp"
#include "support/chromium.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "tools/registry.hpp"
#include "tools/tool_services.hpp"

namespace velkor::browser_tools {
namespace {

// curl's one-time start-up loads OpenSSL's configuration on the thread that runs it, and OpenSSL keeps that
// thread's error state until the process ends: it runs on the main thread before any test, not on a worker
// of the browser runtime that reaches a browser endpoint first.
class CurlOnMainThread final : public ::testing::Environment {
 public:
  void SetUp() override { const net::HttpClient warm_up; }
};
[[maybe_unused]] const auto* const kCurlOnMainThread = ::testing::AddGlobalTestEnvironment(new CurlOnMainThread);

TEST(OperationTable, EveryBrowserToolHasOneRowAndTheReadOnlyOnesAreTheReaders) {
  std::vector<std::string_view> names;
  std::vector<std::string_view> read_only;
  for (const auto& op : operation_table()) {
    names.push_back(op.name);
    if (is_read_only_browser_tool(op.name)) read_only.push_back(op.name);
  }
  EXPECT_EQ(names.size(), 23U);
  EXPECT_TRUE(std::ranges::is_sorted(names));
  EXPECT_EQ(std::ranges::adjacent_find(names), names.end());
  EXPECT_EQ(read_only, (std::vector<std::string_view>{"browser_cookies_get", "browser_extract", "browser_list_downloads",
                                                      "browser_list_tabs", "browser_screenshot", "browser_snapshot",
                                                      "browser_wait_for"}));
  using Rule = BrowserTimeoutRule;
  const std::vector<std::pair<const char*, Rule>> rules{
      {"browser_navigate", Rule::Navigation}, {"browser_back", Rule::Navigation}, {"browser_forward", Rule::Navigation},
      {"browser_wait_for", Rule::WaitFor},    {"browser_click", Rule::EffectVerify}, {"browser_press", Rule::EffectVerify},
      {"browser_type", Rule::EffectVerify},   {"browser_scroll", Rule::Standard},  {"browser_screenshot", Rule::Standard}};
  for (const auto& [name, rule] : rules) {
    ASSERT_TRUE(find_operation(name)) << name;
    EXPECT_EQ(find_operation(name)->timeout, rule) << name;
  }
  EXPECT_FALSE(find_operation("browser_tool_schemas"));
  EXPECT_FALSE(is_read_only_browser_tool("browser_nothing"));
  // The rows are the declarations': the operations carry out exactly the declared tools.
  EXPECT_EQ(declaration_mismatches(), std::vector<std::string>{});
  // A tool that names an operation not built, one that names none, and the operations no tool names.
  const auto parted = operation_mismatches({{"browser_back", "back"}, {"browser_fly", "fly"}, {"browser_still", ""}});
  ASSERT_EQ(parted.size(), 24u) << "and 22 operations no tool declares";
  EXPECT_EQ(parted[0], "browser_fly declares the operation fly, which is not built");
  EXPECT_EQ(parted[1], "browser_still declares no operation");
  EXPECT_EQ(parted[2], "the operation click is built but no tool declares it");
}

TEST(SharedBackend, ABrowserThatCannotBeFoundAsksForOneAndRegistersNoCookieSource) {
  testing::TempDir root;
  testing::TempHome home;
  testing::ScopedEnv env;
  env.set("VELKOR_MCP_BROWSER_CDP_URL", std::nullopt);
  browser::ChromeSearch nowhere{root.path(), [](const std::vector<std::string>&) { return std::optional<std::string>(); }};
  CookieVault vault;
  auto backend = make_browser_backend({.slot = std::make_shared<browser::shared::SharedClient>(nowhere), .vault = &vault});
  const auto failed = backend->ensure_browser({});
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with("Browser automation unavailable: ")) << *failed;
  EXPECT_TRUE(failed->ends_with(". Please install Google Chrome or Microsoft Edge.")) << *failed;
  EXPECT_FALSE(vault.has_source());
}

// What the agent's first browser call answers where the browser is looked for below `root` only; a call that
// succeeds answers "(succeeded)".
std::string first_call_failure(const std::filesystem::path& root) {
  browser::ChromeSearch installed{root, [](const std::vector<std::string>&) { return std::optional<std::string>(); }};
  CookieVault vault;
  auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  services->browser_tools =
      make_browser_family({.slot = std::make_shared<browser::shared::SharedClient>(installed), .vault = &vault});
  tools::ToolRegistry registry(services);
  auto listed = registry.execute_browser_tool("browser_list_tabs", Json::object(), {});
  if (listed && listed->success) return "(succeeded)";
  return listed ? listed->error.value_or("") : listed.error();
}

// A browser that is installed but whose profile folder cannot be made: the call says what failed, and
// does not send the user to install a browser they have.
TEST(SharedBackend, AProfileFolderThatCannotBeMadeIsToldAsSuchNotAsAMissingBrowser) {
  testing::TempDir root;
  testing::TempHome home;
  testing::ScopedEnv env;
  env.set("VELKOR_MCP_BROWSER_CDP_URL", std::nullopt);
  std::filesystem::create_directories(root.path() / "usr/bin");
  std::ofstream(root.path() / "usr/bin/chromium") << "#!/bin/sh\n";
  // The program's data folder is a file: the profile cannot be made inside it.
  std::filesystem::create_directories(home.data_home());
  std::ofstream(home.data_home() / "velkor") << "x";
  const std::string told = first_call_failure(root.path());
  EXPECT_TRUE(told.starts_with("Browser automation unavailable: IO error: ")) << told;
  EXPECT_EQ(told.find("install"), std::string::npos) << told;
}

// What the finder takes for the browser but the system cannot run: the call fails as a start that could not be
// made, in the system's words, whatever the launch runs the browser through, and nothing is left running;
// a browser that runs and ends by itself is told by its end.
TEST(SharedBackend, ABrowserThatCannotBeRunIsToldInTheSystemsWords) {
  testing::TempDir root;
  testing::TempHome home;
  testing::ScopedEnv env;
  env.set("VELKOR_MCP_BROWSER_CDP_URL", std::nullopt);
  const std::filesystem::path place = root.path() / "usr/bin/chromium";
  std::filesystem::create_directories(place.parent_path());
  struct Case {
    const char* what;
    std::string content;
    std::filesystem::perms mode;
    const char* reason;
  };
  const std::vector<Case> cases{
      {"a script without its execute bit", "#!/bin/sh\nexit 0\n", std::filesystem::perms(0644), "Permission denied"},
      {"a script whose interpreter is missing", "#!" + (root.path() / "missing-interpreter").string() + "\n",
       std::filesystem::perms(0755), "No such file or directory"},
      {"a program of no format the system runs", std::string("\x7f" "ELF\x09 not a program\n"), std::filesystem::perms(0755),
       "Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(place);
    std::ofstream(place, std::ios::binary) << c.content;
    std::filesystem::permissions(place, c.mode);
    EXPECT_EQ(first_call_failure(root.path()),
              fmt::format("Failed to launch browser: Browser launch error: Chrome spawn failed: spawn {}: {}", place.string(),
                          c.reason));
    EXPECT_TRUE(browser::find_profile_browsers(browser::get_profile_dir(), browser::list_processes()).empty());
  }
  // One that runs and ends at once with the status a shell gives a command it could not run is told by its
  // own end.
  std::filesystem::remove(place);
  std::ofstream(place) << "#!/bin/sh\necho 'chromium: cannot open shared object file' >&2\nexit 127\n";
  std::filesystem::permissions(place, std::filesystem::perms(0755));
  const std::string ended = first_call_failure(root.path());
  EXPECT_TRUE(ended.starts_with("Failed to launch browser: Browser launch error: Chrome ")) << ended;
  EXPECT_TRUE(ended.ends_with(". Chrome stderr: chromium: cannot open shared object file")) << ended;
  EXPECT_EQ(ended.find("spawn failed"), std::string::npos) << ended;
}

TEST(SharedBackend, AUserEndpointThatAnswersNothingFailsToLaunch) {
  testing::TempHome home;
  testing::ScopedEnv env;
  env.set("VELKOR_MCP_BROWSER_CDP_URL", "http://127.0.0.1:1");
  env.set("VELKOR_BROWSER_EXE_PATH", std::nullopt);
  CookieVault vault;
  auto backend = make_browser_backend({.slot = std::make_shared<browser::shared::SharedClient>(), .vault = &vault});
  const auto failed = backend->ensure_browser({});
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->starts_with("Failed to launch browser: ")) << *failed;
}

// The user's browser answers on another port than the one configured: the endpoint it is found on is used,
// exported to this process's children and saved in the preferences.
TEST(SharedBackend, AUserEndpointThatMovedIsAdoptedExportedAndSaved) {
  testing::TempHome home;
  testing::ScopedEnv env;
  testing::HeadlessChromium users;
  const std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", users.pid())).string();
  env.set("VELKOR_MCP_BROWSER_CDP_URL", "http://127.0.0.1:1");
  env.set("VELKOR_BROWSER_EXE_PATH", exe);
  env.set("VELKOR_BROWSER_NAME", "Users");
  env.set("VELKOR_BROWSER_USER_DATA_DIR", users.profile_dir().string());
  const auto preferences = home.home() / ".velkor" / "preferences.json";
  ASSERT_TRUE(config::UserPreferences::update_at(preferences, [](config::UserPreferences& p) {
    p.browser_cdp_url = "http://127.0.0.1:1";
  }));
  CookieVault vault;
  auto backend = make_browser_backend(
      {.slot = std::make_shared<browser::shared::SharedClient>(), .vault = &vault, .preferences_file = preferences});
  const auto failed = backend->ensure_browser({});
  ASSERT_FALSE(failed) << *failed;
  const std::string moved = fmt::format("http://127.0.0.1:{}", users.port());
  EXPECT_STREQ(std::getenv("VELKOR_MCP_BROWSER_CDP_URL"), moved.c_str());
  EXPECT_EQ(config::UserPreferences::load_from(preferences).browser_cdp_url, moved);
  EXPECT_TRUE(vault.has_source());
}

// The user's browser window is closed and reopened, on another port, while the agent works in it: the
// reconnect that the dead connection leads to finds it there, and that endpoint is used and saved from then on,
// as after a launch.
TEST(SharedBackend, AUserEndpointThatMovedUnderAReconnectIsAdoptedExportedAndSaved) {
  testing::TempHome home;
  testing::ScopedEnv env;
  testing::TempDir dir;
  const std::filesystem::path profile = dir / "window-profile";
  auto window = std::make_unique<testing::HeadlessChromium>(testing::ChromiumOptions{.profile = profile});
  const std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", window->pid())).string();
  const std::string first = fmt::format("http://127.0.0.1:{}", window->port());
  env.set("VELKOR_MCP_BROWSER_CDP_URL", first);
  env.set("VELKOR_BROWSER_EXE_PATH", exe);
  env.set("VELKOR_BROWSER_NAME", "Users");
  env.set("VELKOR_BROWSER_USER_DATA_DIR", profile.string());
  const auto preferences = home.home() / ".velkor" / "preferences.json";
  ASSERT_TRUE(config::UserPreferences::update_at(preferences, [&](config::UserPreferences& p) { p.browser_cdp_url = first; }));
  CookieVault vault;
  auto backend = make_browser_backend(
      {.slot = std::make_shared<browser::shared::SharedClient>(), .vault = &vault, .preferences_file = preferences});
  const auto failed = backend->ensure_browser({});
  ASSERT_FALSE(failed) << *failed;

  window->kill9();
  window.reset();
  ASSERT_TRUE(testing::wait_until([&] {
    const auto running = browser::find_identity_processes(exe);
    return std::ranges::none_of(running, [&](const auto& p) { return p.user_data_dir == profile; });
  }));
  window = std::make_unique<testing::HeadlessChromium>(testing::ChromiumOptions{.profile = profile});
  const std::string moved = fmt::format("http://127.0.0.1:{}", window->port());
  ASSERT_NE(moved, first);
  // Its port is found where the browser writes it, which it may do after announcing it.
  ASSERT_TRUE(testing::wait_until([&] { return browser::devtools_port_of(profile) == window->port(); }));
  const auto reconnected = backend->reconnect({});
  ASSERT_FALSE(reconnected) << *reconnected;
  EXPECT_STREQ(std::getenv("VELKOR_MCP_BROWSER_CDP_URL"), moved.c_str());
  EXPECT_EQ(config::UserPreferences::load_from(preferences).browser_cdp_url, moved);
}

// An endpoint the user wrote with a trailing "/" or blanks around it is the address the browser answers
// at: a browser call through the tools leaves the variable as the user wrote it and saves nothing, so that
// the endpoint is not kept on as a setting after the user drops the variable.
TEST(SharedBackend, AUserEndpointWrittenWithASlashOrBlanksHasNotMoved) {
  testing::HeadlessChromium users;
  for (const char* written : {"http://127.0.0.1:{}/", " http://127.0.0.1:{} ", "http://127.0.0.1:{}//"}) {
    const std::string configured = fmt::format(fmt::runtime(written), users.port());
    SCOPED_TRACE(configured);
    testing::TempHome home;
    testing::ScopedEnv env;
    env.set("VELKOR_MCP_BROWSER_CDP_URL", configured);
    env.set("VELKOR_BROWSER_EXE_PATH", std::nullopt);
    const auto preferences = home.home() / ".velkor" / "preferences.json";
    CookieVault vault;
    auto services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
    services->browser_tools = make_browser_family(
        {.slot = std::make_shared<browser::shared::SharedClient>(), .vault = &vault, .preferences_file = preferences});
    tools::ToolRegistry registry(services);
    auto listed = registry.execute_browser_tool("browser_list_tabs", Json::object(), {});
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(listed->success) << listed->error.value_or("");
    EXPECT_STREQ(std::getenv("VELKOR_MCP_BROWSER_CDP_URL"), configured.c_str());
    EXPECT_FALSE(std::filesystem::exists(preferences));
  }
}

}  // namespace
}  // namespace velkor::browser_tools
