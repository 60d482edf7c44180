// The exact bytes the shell's commands answer, through a real registry over real files in a temporary home:
// each area's table holds calls in order (later ones see what earlier ones stored) and the JSON text each
// answer dumps to, or the error text it answers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_registry.hpp"
#include "app/model_state.hpp"
#include "config/config_loader.hpp"
#include "config/config_source.hpp"
#include "src/commands/config_settings.hpp"
#include "support/config_home.hpp"
#include "model_settings_fixture.hpp"
#include "src/commands/browser_connection.hpp"
#include "src/commands/decision_settings.hpp"
#include "src/commands/desktop_commands.hpp"
#include "src/commands/prefs.hpp"
#include "support/answer_pins.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell::answers_test {
namespace {

// The calls run in order; no folder of the test's is written into these answers.
void expect_answers(const CommandRegistry& registry, const std::vector<velkor::testing::AnswerPin>& calls) {
  velkor::testing::expect_pinned_answers(registry, calls, "");
}

// The table is one running story over a single preferences file. A refused call must leave the
// stored state alone: after "relative/dir" is rejected, get_project_dir still answers "/srv/alpha
// app". Inserting, removing or reordering a row can therefore change the answers expected further
// down.
TEST(CommandAnswers, Preferences) {
  // Declared first so that it outlives the registry, whose commands are given a path under this
  // home.
  velkor::testing::TempHome home;
  CommandRegistry registry;
  // Nothing is stored under this path yet, which is why the first get_project_dir answers an empty
  // path and name with the tag "default". The other four members are left empty, so the answers
  // below come about without an inbox or any of the hooks.
  prefs::register_prefs_commands(registry, prefs::PrefsDeps{.inbox = {},
                                                             .invalidate_prompts = {},
                                                             .saved = {},
                                                             .file = home.root() / "prefs" / "preferences.json",
                                                             .published = {}});
  // Values are normalised before they are stored. " /srv/alpha app " is trimmed first, so it gets
  // the same name and tag as the clean path. In the bookmark list the blank name becomes "a", the
  // last part of "/p/a", and the later "/p/a" entry is dropped with its name "dup" and its
  // archived flag, because the first one wins. Archiving "/p/c", which is not in the list, appends
  // it. Pinned ids lose the second "s-1" but keep their order. Unknown sort values answer
  // "bookmark" and "updated" instead of an error, while a limit of 0 is refused.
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

// The registry is built once and the preferences file is rewritten under it twice. The changed
// answers show that the commands read the file when called, not when registered, so an edit made
// from outside takes effect without registering again.
TEST(CommandAnswers, BrowserConnection) {
  velkor::testing::TempHome home;
  const auto file = home.root() / "prefs" / "preferences.json";
  CommandRegistry registry;
  // The commands get the file's path before the file has been written; a missing file has to count
  // as no connection set up, not as an error.
  browser_connection::register_browser_connection_commands(registry, file, home.root() / "managed");
  // With nothing saved the URL is an empty string, while the three identity fields are null;
  // callers have to tell the two forms apart. An empty URL to test gets the same format error as
  // "not a url".
  expect_answers(registry, {
      {"get_browser_cdp_url", "{}", R"js("")js"},
      {"get_browser_connection", "{}", R"js({"url":"","name":null,"exe_path":null,"user_data_dir":null})js"},
      {"test_browser_cdp_url", R"({"url": "not a url"})", R"js(error: CDP 端点必须是 http(s)://host:port 形式，例如 http://127.0.0.1:9222)js"},
      {"test_browser_cdp_url", R"({"url": ""})", R"js(error: CDP 端点必须是 http(s)://host:port 形式，例如 http://127.0.0.1:9222)js"},
  });
  // The browser tools attach through the answer's WebSocket address: an answer without one is no endpoint.
  velkor::testing::HttpServer bare;
  // The reply is a 200 with valid JSON and a Browser name, so the missing WebSocket address is the
  // one thing that can make the command turn it down. A reply broken in a second way would no
  // longer pin that check.
  bare.reply("GET", "/json/version", 200, R"({"Browser":"Chrome/120.0"})");
  velkor::testing::HttpServer devtools;
  // Differs from the bare reply in the added webSocketDebuggerUrl alone. The Browser text,
  // "Chrome/120.0", is what the success answer repeats.
  devtools.reply("GET", "/json/version", 200,
                 R"({"Browser":"Chrome/120.0","webSocketDebuggerUrl":"ws://127.0.0.1:9/devtools/browser/x"})");
  // Kept in a variable because the same address is needed twice, in the call's arguments and
  // inside the error text that quotes it.
  const std::string bare_base = bare.url("");
  // The servers' addresses are known only at run time, so the arguments are built with Json and
  // dumped instead of being written as literals. The second call asks for its address with "/"
  // where the first used an empty path, so the command also has to reach /json/version from a base
  // that ends in a slash.
  expect_answers(registry, {
      {"test_browser_cdp_url", Json{{"url", bare_base}}.dump(),
       "error: " + bare_base + " 有服务在监听，但不是浏览器调试协议，请确认端口号是否正确"},
      {"test_browser_cdp_url", Json{{"url", devtools.url("/")}}.dump(), R"js("已连接：Chrome/120.0")js"},
  });
  // Written directly, past the commands, to stand for settings that are already on disk. The
  // identity leaves out user_data_dir, which must come back as null and not as an empty string.
  home.dir().write("prefs/preferences.json",
             R"({"language": "zh-CN", "browser_cdp_url": "http://127.0.0.1:9333",)"
             R"( "browser_identity": {"name": "Chromium", "exe_path": "/usr/bin/chromium"}})");
  expect_answers(registry, {
      {"get_browser_cdp_url", "{}", R"js("http://127.0.0.1:9333")js"},
      {"get_browser_connection", "{}", R"js({"url":"http://127.0.0.1:9333","name":"Chromium","exe_path":"/usr/bin/chromium","user_data_dir":null})js"},
  });
  // Replaces the whole file, this time without browser_cdp_url but with a user_data_dir.
  home.dir().write("prefs/preferences.json",
             R"({"language": "zh-CN", "browser_identity": {"name": "Chromium", "exe_path": "/usr/bin/chromium",)"
             R"( "user_data_dir": "/tmp/profile"}})");
  // The URL falls back to empty although port 9333 was answered a moment ago, so nothing is
  // remembered from the earlier file. The identity is still reported in full: it does not depend
  // on a URL being set.
  expect_answers(registry, {
      {"get_browser_connection", "{}", R"js({"url":"","name":"Chromium","exe_path":"/usr/bin/chromium","user_data_dir":"/tmp/profile"})js"},
  });
}

// Two services with the same answer shape share one providers.toml. The rows alternate between
// them to show that saving or clearing one leaves the other's values alone.
TEST(CommandAnswers, DecisionServices) {
  velkor::testing::TempHome home;
  const auto file = home.root() / "config" / "providers.toml";
  // The location's override path and the separate file argument below name the same
  // providers.toml, so a save and the get after it meet in one file whichever of the two a command
  // goes through. The vault key path is also kept inside the temporary home.
  config::ConfigLocation where;
  where.override_path = file;
  where.vault_key = home.root() / "config" / "vault.key";
  CommandRegistry registry;
  decision::register_decision_settings_commands(registry, where, file);
  // A stored key is never echoed; has_key is all an answer tells about it. Saving dravik with a
  // key turns it on without an "enabled" argument. The save with "not a url" is refused as a
  // whole: the next get still has fallback_to_primary_model false, although the refused call sent
  // true. Sovel's first save omits most fields and gets the defaults 10000, 2 and true; its second
  // omits apiKey and keeps the stored key. Clearing a key also switches dravik off, from enabled
  // true to false, but keeps its URL, model and limits.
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
  // An unclosed table header makes the whole file unparsable. "[dravik" fills columns 1 to 7, so
  // the parser meets the line break at column 8, the position both errors quote.
  home.dir().write("config/providers.toml", "[dravik\n");
  // Each command puts its own prefix before the parser's text, and only the get carries the
  // "Config error: parse config failed" layer. The clear answers an error too, not null: it has to
  // parse the file before it can take a key out.
  expect_answers(registry, {
      {"get_dravik_config", "{}", R"js(error: 读取增强判断模型配置失败: Config error: parse config failed: Error while parsing table header: expected ']', saw '\n' at line 1 column 8)js"},
      {"clear_sovel_api_key", "{}", R"js(error: 解析 providers.toml 失败: Error while parsing table header: expected ']', saw '\n' at line 1 column 8)js"},
  });
}

// A suite of its own is needed because GoogleTest does not allow TEST and TEST_F to share a suite
// name, and CommandAnswers is already used with TEST. The base class supplies write(), file() and
// where_.
class ConfigSettingsAnswers : public config::testing::ConfigHomeTest {};

TEST_F(ConfigSettingsAnswers, ModelConfiguration) {
  // Two models are listed so that one call can aim at "m" and another at "n", and so that clearing
  // the provider's models has a count of 2 to answer. "zz" is deliberately absent.
  write(R"([[providers]]
name = "p"
provider_type = "openai"
api_key = "sk"
base_url = "http://127.0.0.1:9/v1"
models = [{ id = "m" }, { id = "n" }]
)");
  auto source = std::make_shared<config::ConfigSource>(where_);
  // This 0.75 is the force_threshold that the first get_session_refine_config answers; changing it
  // here changes that row.
  app::ModelState model(0.75);
  CommandRegistry registry;
  // The location, the config source and the override path all lead to the fixture's one file, so
  // the settings written by one command are what the next one finds.
  register_config_settings_commands(
      registry, app::ConfigSettingsDeps{.where = where_, .config = source, .override_path = file(), .model = model});
  // Setters refuse a target that is not configured, such as model "zz", provider "nobody" or agent
  // "nobody", instead of creating it. Leaving out "effort" clears the setting. The refinement
  // threshold must lie between 0.5 and 0.8 with the lower end included: 5.5 is refused, 0.5 is
  // accepted and read back. Tool permissions are a JSON text inside a JSON string, hence the
  // escaped quotes. The clearing rows must stay last, because the model setters need the entries
  // they remove; the second clear finds none and answers 0.
  expect_answers(registry, {
      {"set_model_context_window", R"({"provider": "p", "model": "m", "contextWindow": 64000})", R"js("已设置 p/m 上下文窗口 = 64000")js"},
      {"set_model_context_window", R"({"provider": "p", "model": "zz", "contextWindow": 64000})", R"js(error: 未在配置中找到 p/zz 模型条目，未写入（请先连接/配置该模型）)js"},
      {"set_model_supports_vision", R"({"provider": "p", "model": "m", "supportsVision": true})", R"js("p/m 视觉能力已设为支持")js"},
      {"set_model_supports_image_generation", R"({"provider": "p", "model": "n", "supportsImageGeneration": false})", R"js("p/n 图像生成能力已设为不支持")js"},
      {"set_model_transport", R"({"provider": "p", "model": "m", "transport": "responses"})", R"js(null)js"},
      {"set_model_transport", R"({"provider": "p", "model": "zz", "transport": "responses"})", R"js(error: Provider/model not found)js"},
      {"set_reasoning_effort", R"({"provider": "p", "effort": "high"})", R"js("reasoning_effort set to high for p")js"},
      {"set_reasoning_effort", R"({"provider": "p"})", R"js("reasoning_effort cleared for p")js"},
      {"set_reasoning_effort", R"({"provider": "nobody", "effort": "high"})", R"js(error: provider "nobody" is not configured; add it on the models page first)js"},
      {"set_agent_model", R"({"agent": "leader", "model": "n", "provider": "p"})", R"js("leader 模型已设置为 n")js"},
      {"set_agent_model", R"({"agent": "nobody", "model": "n"})", R"js(error: 未知 agent: nobody)js"},
      {"get_agent_models", "{}", R"js({"leader":"n","leader_provider":"p","workflow":"","workflow_provider":"","exec":"","exec_provider":"","custom":"","custom_provider":""})js"},
      {"get_session_refine_config", "{}", R"js({"force_threshold":0.75,"force_min":0.5,"force_max":0.8})js"},
      {"set_session_refine_config", "{}", R"js("Refinement config updated")js"},
      {"set_session_refine_config", R"({"forceThreshold": 5.5})", R"js(error: force_threshold must be between 0.5 ~ 0.8)js"},
      {"set_session_refine_config", R"({"forceThreshold": 0.5})", R"js("Refinement config updated")js"},
      {"get_session_refine_config", "{}", R"js({"force_threshold":0.5,"force_min":0.5,"force_max":0.8})js"},
      {"get_tool_permissions", "{}", R"js("{\"file_access\":true,\"web_search\":true,\"system_automation\":false}")js"},
      {"clear_provider_api_key", R"({"provider": "p"})", R"js(null)js"},
      {"clear_provider_models", R"({"provider": "p"})", R"js(2)js"},
      {"clear_provider_models", R"({"provider": "p"})", R"js(0)js"},
  });
}

// Three versions of the file pass under one registry: a good one that the commands then add to,
// one that does not parse, and a good one again. Each table depends on the write just before it.
TEST(CommandAnswers, ModelSettings) {
  testing::ModelSettingsFixture f;
  // The top-level model key has to come before the first header, since in TOML a key after a
  // header belongs to that table. m1 sets a context window and vision while m2 sets neither, so
  // list_models shows both the given values and the defaults, null and false.
  f.write(R"(model = "m1"
[[providers]]
name = "local"
provider_type = "openai"
api_key = "sk-local"
base_url = "http://127.0.0.1:9/v1"
models = [{ id = "m1", context_window = 32000, supports_vision = true }, { id = "m2" }]

[capabilities]
image_model = "m2"
)");
  // Vision first resolves to the main model m1; once m2 is bound the strategy becomes "capability"
  // and m2 wins, although list_models shows it without vision support. The text "12" is stored as
  // the number 12. An empty displayName falls back to the provider's name, a second create under
  // "custom-b" is refused, and an update with empty headers removes "X-Team". In the provider list
  // the "local" entry is the built-in one at localhost:11434, not the file's provider of that
  // name, and custom-b follows the built-in ones. The list's order is part of the expected text.
  expect_answers(f.registry, {
      {"list_models", "{}", R"js([{"id":"m1","transport":null,"provider":"local","alias":[],"supports_streaming":true,"supports_vision":true,"supports_audio":false,"supports_image_generation":false,"context_window":32000,"reasoning_efforts":[],"default_effort":null,"source":"auto"},{"id":"m2","transport":null,"provider":"local","alias":[],"supports_streaming":true,"supports_vision":false,"supports_audio":false,"supports_image_generation":false,"context_window":null,"reasoning_efforts":[],"default_effort":null,"source":"auto"}])js"},
      {"get_provider_context", R"({"mode": "leader"})", R"js({"model":"m1","provider":"local"})js"},
      {"get_capabilities", "{}", R"js({"model":"m1","vision":"","vision_provider":"","stt":"","stt_provider":"","tts":"","tts_provider":"","voice":"","voice_provider":"","image_generation":"","image_generation_provider":"","video_generation":"","video_generation_provider":"","web_search_source":"","chat_agent_max_iterations":null})js"},
      {"get_vision_resolution", "{}", R"js({"strategy":"main","model":"m1","provider":"local","leader_model":"m1"})js"},
      {"set_capability", R"({"key": "chat_agent_max_iterations", "value": "12"})", R"js(null)js"},
      {"set_capability_binding", R"({"kind": "vision", "model": "m2", "provider": "local"})", R"js(null)js"},
      {"set_capability_binding", R"({"kind": "teleport", "model": "m2", "provider": "local"})", R"js(error: 未知能力类型: teleport)js"},
      {"get_capabilities", "{}", R"js({"model":"m1","vision":"m2","vision_provider":"local","stt":"","stt_provider":"","tts":"","tts_provider":"","voice":"","voice_provider":"","image_generation":"","image_generation_provider":"","video_generation":"","video_generation_provider":"","web_search_source":"","chat_agent_max_iterations":12})js"},
      {"get_vision_resolution", "{}", R"js({"strategy":"capability","model":"m2","provider":"local","leader_model":"m1"})js"},
      {"create_custom_provider",
       R"({"name": "custom-b", "displayName": "", "providerType": "anthropic", "baseUrl": "https://relay.example/v1",)"
       R"( "apiKey": "k", "headers": [["X-Team", "blue"]]})",
       R"js({"id":"custom-b","name":"custom-b","provider_type":"anthropic","base_url":"https://relay.example/v1","default_model":"","auth_header":"Authorization","auth_prefix":"Bearer ","display_name":"custom-b","extra_headers":{"X-Team":"blue"},"oauth":null})js"},
      {"create_custom_provider",
       R"({"name": "custom-b", "displayName": "", "providerType": "anthropic", "baseUrl": "https://relay.example/v1",)"
       R"( "apiKey": "k", "headers": []})",
       R"js(error: 已存在同名自定义模型: custom-b)js"},
      {"update_custom_provider",
       R"({"name": "custom-b", "displayName": "Relay", "providerType": "anthropic", "baseUrl": "https://relay.example/v1",)"
       R"( "apiKey": "k", "headers": [], "oauth": {"authorizeUrl": "https://a.example/auth", "tokenUrl": "https://a.example/token",)"
       R"( "clientId": "c", "redirectPort": 8765}})",
       R"js({"id":"custom-b","name":"Relay","provider_type":"anthropic","base_url":"https://relay.example/v1","default_model":"","auth_header":"Authorization","auth_prefix":"Bearer ","display_name":"Relay","extra_headers":{},"oauth":{"configured":true,"logged_in":false,"needs_login":true,"expires_at":null,"scopes":"","authorize_url":"https://a.example/auth","token_url":"https://a.example/token","client_id":"c","redirect_port":8765,"use_pkce":true}})js"},
      {"update_custom_provider",
       R"({"name": "nobody", "displayName": "", "providerType": "openai", "baseUrl": "https://x.example", "apiKey": "k", "headers": []})",
       R"js(error: 自定义服务商名称必须符合 custom-xxx（小写英文、数字和连字符，且不可重复）)js"},
      {"get_supported_providers", "{}", R"js([{"id":"anthropic","name":"Anthropic","provider_type":"anthropic","base_url":"https://api.anthropic.com","default_model":"claude-sonnet-5","auth_header":"x-api-key","auth_prefix":"","display_name":"","extra_headers":{},"oauth":null},{"id":"bytedance","name":"ByteDance","provider_type":"bytedance","base_url":"https://ark.cn-beijing.volces.com/api/v3","default_model":"doubao-1-5-pro-32k","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"custom","name":"Custom（自定义/中转站）","provider_type":"custom","base_url":"https://your-api-endpoint.example.com/v1","default_model":"custom-model","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"deepseek","name":"DeepSeek","provider_type":"deepseek","base_url":"https://api.deepseek.com","default_model":"deepseek-flash","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"google","name":"Google","provider_type":"google","base_url":"https://generativelanguage.googleapis.com/v1beta","default_model":"gemini-2.5-pro","auth_header":"x-goog-api-key","auth_prefix":"","display_name":"","extra_headers":{},"oauth":null},{"id":"kimi","name":"Kimi","provider_type":"kimi","base_url":"https://api.kimi.com/coding/v1","default_model":"kimi-for-coding","auth_header":"x-api-key","auth_prefix":"","display_name":"","extra_headers":{},"oauth":null},{"id":"local","name":"Local","provider_type":"local","base_url":"http://localhost:11434/v1","default_model":"","auth_header":"","auth_prefix":"","display_name":"","extra_headers":{},"oauth":null},{"id":"minimax","name":"MiniMax","provider_type":"minimax","base_url":"https://api.minimaxi.com/v1","default_model":"MiniMax-M2.7","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"openai","name":"OpenAI","provider_type":"openai","base_url":"https://api.openai.com/v1","default_model":"gpt-4o","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"opencode-go","name":"OpenCode Go","provider_type":"opencode-go","base_url":"https://opencode.ai/zen/go/v1","default_model":"deepseek-v4-flash","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"openrouter","name":"OpenRouter","provider_type":"openrouter","base_url":"https://openrouter.ai/api/v1","default_model":"openrouter/auto","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"qwen","name":"Qwen","provider_type":"qwen","base_url":"https://dashscope.aliyuncs.com/compatible-mode/v1","default_model":"qwen-plus","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"stepfun","name":"StepFun","provider_type":"stepfun","base_url":"https://api.stepfun.com/v1","default_model":"step-3.7-flash","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"zhipu","name":"Zhipu","provider_type":"zhipu","base_url":"https://open.bigmodel.cn/api/paas/v4","default_model":"glm-4-flash","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"xai","name":"xAI","provider_type":"xai","base_url":"https://api.x.ai/v1","default_model":"grok-4.6","auth_header":"authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null},{"id":"custom-b","name":"Relay","provider_type":"anthropic","base_url":"https://relay.example/v1","default_model":"","auth_header":"Authorization","auth_prefix":"Bearer ","display_name":"Relay","extra_headers":{},"oauth":{"configured":true,"logged_in":false,"needs_login":true,"expires_at":null,"scopes":"","authorize_url":"https://a.example/auth","token_url":"https://a.example/token","client_id":"c","redirect_port":8765,"use_pkce":true}}])js"},
  });
  // Only one of the two closing brackets is there. "[[providers]" fills columns 1 to 12, so the
  // error points at the line break in column 13.
  f.write("[[providers]\n");
  // The same broken file gives two kinds of answer. list_models and get_capabilities pass on the
  // parser's text, each behind its own prefix. get_provider_context and get_vision_resolution
  // instead report that the environment holds no API key, so their rows count on no such key being
  // found there while the test runs.
  expect_answers(f.registry, {
      {"list_models", "{}", R"js(error: load config failed: Config error: parse config failed: Error while parsing table header: expected ']', saw '\n' at line 1 column 13)js"},
      {"get_provider_context", R"({"mode": "leader"})", R"js(error: 加载模型配置失败: Config error: no API key found in environment)js"},
      {"get_capabilities", "{}", R"js(error: load providers.toml failed: Config error: parse config failed: Error while parsing table header: expected ']', saw '\n' at line 1 column 13)js"},
      {"get_vision_resolution", "{}", R"js(error: 加载模型配置失败: Config error: no API key found in environment)js"},
  });  f.write(R"(model = "m1"
[agent_models]
leader = "m2"
[[providers]]
name = "local"
provider_type = "openai"
api_key = "sk-local"
models = [{ id = "m1" }, { id = "m2" }]
)");
  // The same registry works again as soon as the file parses, so the failure before was not kept.
  // The leader entry under agent_models takes precedence over the top-level model, m2 over m1, and
  // the provider is filled in as "local" although the entry does not name one.
  expect_answers(f.registry, {
      {"get_provider_context", R"({"mode": "leader"})", R"js({"model":"m2","provider":"local"})js"},
  });
}

// The two desktop commands that need no display: the chooser is scripted, and this platform registers no
// application.
TEST(CommandAnswers, DesktopWithoutADisplay) {
  velkor::testing::TempDir dir;
  // A real file with an .exe name, so that the refusal further down cannot be put down to a path
  // that does not exist.
  const auto program = dir.write("tool.exe", "MZ");
  // Starts empty, which stands for a chooser closed without a pick. It is declared before the
  // registry because the chooser below captures it by reference and must not outlive it.
  std::optional<std::string> choice;
  CommandRegistry registry;
  // The chooser has three possible outcomes: an error text, no pick, or a path. This one never
  // fails and returns whatever choice holds at the time of the call, so the test can change the
  // pick without registering the commands again.
  desktop::register_desktop_commands(registry, AutomationGate::create(),
                                     [&](const semantic_desktop::ChooserRequest&)
                                         -> std::expected<std::optional<std::string>, std::string> { return choice; });
  // Closing the chooser without a pick is not an error: the command answers null. The clipboard
  // command does fail, with the platform's "not supported" text.
  expect_answers(registry, {
      {"desktop_clipboard_read_file_paths", "{}", "error: Desktop error: 平台不支持"},
      {"desktop_register_application", "{}", "null"},
  });
  // Seen by the chooser already registered, through the reference it captured.
  choice = program.string();
  // The same call with the same arguments now gets an error, so the pick alone makes the
  // difference. The message asks for an .exe, .lnk or .app and is given here even though tool.exe
  // has such a name and exists, since no application can be registered on this platform.
  expect_answers(registry, {
      {"desktop_register_application", "{}", "error: 请选择有效的 .exe/.lnk 或 macOS .app 应用，不接受脚本或命令行"},
  });
}

}  // namespace
}  // namespace velkor::shell::answers_test
