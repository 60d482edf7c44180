// The exact bytes the shell's commands answer, through a real registry over real files in a temporary home:
// each area's table holds calls in order (later ones see what earlier ones stored) and the JSON text each
// answer dumps to, or the error text it answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_registry.hpp"
#include "config/config_loader.hpp"
#include "src/commands/browser_connection.hpp"
#include "src/commands/decision_settings.hpp"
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

TEST(CommandAnswers, DecisionServices) {
  velkor::testing::TempHome home;
  const auto file = home.root() / "config" / "providers.toml";
  config::ConfigLocation where;
  where.override_path = file;
  where.vault_key = home.root() / "config" / "vault.key";
  CommandRegistry registry;
  decision::register_decision_settings_commands(registry, where, file);
  expect_answers(registry, {
      {"get_dravik_config", "{}", R"js({"enabled":false,"has_key":false,"base_url":"https://api.dravik.ai","model":"dravik-latest","timeout_ms":10000,"max_retries":2,"fallback_to_primary_model":true})js"},
      {"get_sovel_config", "{}", R"js({"enabled":false,"has_key":false,"base_url":"http://127.0.0.1:8000","model":"","timeout_ms":10000,"max_retries":2,"fallback_to_primary_model":true})js"},
      {"save_dravik_config",
       R"({"apiKey": "dk-1", "baseUrl": "http://127.0.0.1:9/v1", "model": "judge", "timeoutMs": 4000, "maxRetries": 2,)"
       R"( "fallbackToPrimaryModel": false, "confidenceFloor": 0.5})",
       R"js({"enabled":true,"has_key":true,"base_url":"http://127.0.0.1:9/v1","model":"judge","timeout_ms":4000,"max_retries":2,"fallback_to_primary_model":false})js"},
      {"save_dravik_config",
       R"({"baseUrl": "not a url", "model": "judge", "timeoutMs": 4000, "maxRetries": 2, "fallbackToPrimaryModel": true})",
       R"js(error: 增强判断模型接口地址格式无效)js"},
      {"get_dravik_config", "{}", R"js({"enabled":true,"has_key":true,"base_url":"http://127.0.0.1:9/v1","model":"judge","timeout_ms":4000,"max_retries":2,"fallback_to_primary_model":false})js"},
      {"save_sovel_config", R"({"baseUrl": "http://127.0.0.1:9", "enabled": true, "apiKey": "sk-2"})", R"js({"enabled":true,"has_key":true,"base_url":"http://127.0.0.1:9","model":"","timeout_ms":10000,"max_retries":2,"fallback_to_primary_model":true})js"},
      {"save_sovel_config",
       R"({"baseUrl": "http://127.0.0.1:9", "model": "m2", "enabled": false, "timeoutMs": 100, "maxRetries": 0,)"
       R"( "fallbackToPrimaryModel": true})",
       R"js({"enabled":false,"has_key":true,"base_url":"http://127.0.0.1:9","model":"m2","timeout_ms":100,"max_retries":0,"fallback_to_primary_model":true})js"},
      {"clear_dravik_api_key", "{}", R"js(null)js"},
      {"clear_sovel_api_key", "{}", R"js(null)js"},
      {"get_dravik_config", "{}", R"js({"enabled":false,"has_key":false,"base_url":"http://127.0.0.1:9/v1","model":"judge","timeout_ms":4000,"max_retries":2,"fallback_to_primary_model":false})js"},
      {"get_sovel_config", "{}", R"js({"enabled":false,"has_key":false,"base_url":"http://127.0.0.1:9","model":"m2","timeout_ms":100,"max_retries":0,"fallback_to_primary_model":true})js"},
  });
  home.dir().write("config/providers.toml", "[dravik\n");
  expect_answers(registry, {
      {"get_dravik_config", "{}", R"js(error: 读取增强判断模型配置失败: Config error: parse config failed: Error while parsing table header: expected ']', saw '\n' at line 1 column 8)js"},
      {"clear_sovel_api_key", "{}", R"js(error: 解析 providers.toml 失败: Error while parsing table header: expected ']', saw '\n' at line 1 column 8)js"},
  });
}

}  // namespace
}  // namespace velkor::shell::answers_test
