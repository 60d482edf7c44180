// The exact bytes the shell's commands answer, through a real registry over real files in a temporary home:
// each area's table holds calls in order (later ones see what earlier ones stored) and the JSON text each
// answer dumps to, or the error text it answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_registry.hpp"
#include "src/commands/browser_connection.hpp"
#include "src/commands/prefs.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell::answers_test {
namespace {

struct Call {
  const char* command;
  const char* args;      // the call's arguments as JSON text
  const char* answered;  // the answer's dump, or "error: " and the error text
};

void expect_answers(const CommandRegistry& registry, const std::vector<Call>& calls) {
  for (const auto& c : calls) {
    auto answer = registry.invoke(c.command, Json::parse(c.args));
    const std::string got = answer ? answer->dump() : "error: " + answer.error();
    EXPECT_EQ(got, c.answered) << c.command << " " << c.args;
  }
}

TEST(CommandAnswers, Preferences) {
  velkor::testing::TempHome home;
  CommandRegistry registry;
  prefs::register_prefs_commands(registry, prefs::PrefsDeps{.signals = {},
                                                             .invalidate_prompts = {},
                                                             .saved = {},
                                                             .file = home.root() / "prefs" / "preferences.json",
                                                             .published = {}});
  expect_answers(registry, {
      {"get_project_dir", "{}", R"js({"path":"","name":"","tag":"default"})js"},
      {"set_project_dir", R"({"path": " /srv/alpha app "})", R"js({"path":"/srv/alpha app","name":"alpha app","tag":"alpha app-0f50660e"})js"},
      {"set_project_dir", R"({"path": "/srv/alpha app"})", R"js({"path":"/srv/alpha app","name":"alpha app","tag":"alpha app-0f50660e"})js"},
      {"set_project_dir", R"({"path": "relative/dir"})", R"js(error: project folder must be an absolute path (starting with /), got "relative/dir"; choose the folder again)js"},
      {"get_project_dir", "{}", R"js({"path":"/srv/alpha app","name":"alpha app","tag":"alpha app-0f50660e"})js"},
      {"get_project_bookmarks", "{}", R"js([])js"},
      {"set_project_bookmarks", R"({"bookmarks": []})", R"js([])js"},
      {"set_project_bookmarks",
       R"({"bookmarks": [{"name": " ", "path": " /p/a "}, {"name": "dup", "path": "/p/a", "archived": true}, {"name": "B", "path": "/p/b", "archived": true}]})",
       R"js([{"name":"a","path":"/p/a","archived":false},{"name":"B","path":"/p/b","archived":true}])js"},
      {"set_project_folder_archived", R"({"path": "/p/c", "archived": true})", R"js([{"name":"a","path":"/p/a","archived":false},{"name":"B","path":"/p/b","archived":true},{"name":"c","path":"/p/c","archived":true}])js"},
      {"set_project_folder_archived", R"({"path": "/p/b", "archived": false})", R"js([{"name":"a","path":"/p/a","archived":false},{"name":"B","path":"/p/b","archived":false},{"name":"c","path":"/p/c","archived":true}])js"},
      {"set_project_folder_archived", R"({"path": "  ", "archived": true})", R"js(error: empty_path)js"},
      {"get_project_bookmarks", "{}", R"js([{"name":"a","path":"/p/a","archived":false},{"name":"B","path":"/p/b","archived":false},{"name":"c","path":"/p/c","archived":true}])js"},
      {"set_language", R"({"lang": "en-US"})", R"js("en-US")js"},
      {"set_language", R"({"lang": "xx"})", R"js("xx")js"},
      {"set_pinned_sessions", R"({"ids": []})", R"js([])js"},
      {"set_pinned_sessions", R"({"ids": ["s-1", "s-2", "s-1"]})", R"js(["s-1","s-2"])js"},
      {"set_session_sort_prefs", R"({"groupOrder": "time", "sortKey": "created"})", R"js({"group_order":"bookmark","sort_key":"created"})js"},
      {"set_session_sort_prefs", R"({"groupOrder": "nonsense", "sortKey": "nonsense"})", R"js({"group_order":"bookmark","sort_key":"updated"})js"},
      {"set_session_group_collapsed_limit", R"({"limit": 9})", R"js(9)js"},
      {"set_session_group_collapsed_limit", R"({"limit": 0})", R"js(error: invalid_limit)js"},
  });
}

TEST(CommandAnswers, BrowserConnection) {
  velkor::testing::TempHome home;
  const auto file = home.root() / "prefs" / "preferences.json";
  CommandRegistry registry;
  browser_connection::register_browser_connection_commands(registry, file, home.root() / "managed");
  expect_answers(registry, {
      {"get_browser_cdp_url", "{}", R"js("")js"},
      {"get_browser_connection", "{}", R"js({"url":"","name":null,"exe_path":null,"user_data_dir":null})js"},
      {"test_browser_cdp_url", R"({"url": "not a url"})", R"js(error: CDP 端点必须是 http(s)://host:port 形式，例如 http://127.0.0.1:9222)js"},
      {"test_browser_cdp_url", R"({"url": ""})", R"js(error: CDP 端点必须是 http(s)://host:port 形式，例如 http://127.0.0.1:9222)js"},
  });
  home.dir().write("prefs/preferences.json",
             R"({"language": "zh-CN", "browser_cdp_url": "http://127.0.0.1:9333",)"
             R"( "browser_identity": {"name": "Chromium", "exe_path": "/usr/bin/chromium"}})");
  expect_answers(registry, {
      {"get_browser_cdp_url", "{}", R"js("http://127.0.0.1:9333")js"},
      {"get_browser_connection", "{}", R"js({"url":"http://127.0.0.1:9333","name":"Chromium","exe_path":"/usr/bin/chromium","user_data_dir":null})js"},
  });
  home.dir().write("prefs/preferences.json",
             R"({"language": "zh-CN", "browser_identity": {"name": "Chromium", "exe_path": "/usr/bin/chromium",)"
             R"( "user_data_dir": "/tmp/profile"}})");
  expect_answers(registry, {
      {"get_browser_connection", "{}", R"js({"url":"","name":"Chromium","exe_path":"/usr/bin/chromium","user_data_dir":"/tmp/profile"})js"},
  });
}

}  // namespace
}  // namespace velkor::shell::answers_test
