// The records the plugin, phone, chat-agent and model commands answer are written from their descriptions,
// key for key as before, and every one of them a command declares is one its area's page types describe.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/model_settings/record_types.hpp"
#include "config/record_types.hpp"
#include "core/command_surface.hpp"
#include "llm/record_types.hpp"
#include "mcp/record_types.hpp"
#include "mobile/record_types.hpp"
#include "plugins/record_types.hpp"
#include "relay/record_types.hpp"
#include "wfengine/record_types.hpp"
#include "utils/json.hpp"

namespace velkor::plugins {
namespace {

using ::velkor::records::write_record;

// Compares whole compact texts, so the order of keys, renamed keys, left-out keys and nulls are
// all fixed at once. Some records are converted through Json directly, others through write_record
// with the description named as its template argument.
TEST(AnswerRecords, AreWrittenKeyForKey) {
  wfengine::ChatAgentConfig profile{.id = "a1", .name = "Writer", .persona = "p", .goal = "g",
                                    .constraints = {"c"}, .requirements = {}, .knowledge = {"k"},
                                    .max_iterations = 7};
  wfengine::ChatAgentConfig no_goal = profile;
  // Without a goal the key disappears from the text, while the empty requirements list is still
  // written as [].
  no_goal.goal.reset();
  // The names in the answer need not be the member names: key_hint is written as api_key_hint.
  const app::llm_config::CurrentConfig current{.has_key = true, .key_hint = "****abcd", .model = "m",
                                                 .provider = "openai", .base_url = "https://x",
                                                 .configured_providers = {"openai", "local"}};
  const app::llm_config::VisionTestOutcome vision{.ok = false, .latency_ms = 12, .kind = "auth", .message = "no"};
  const config::ProjectDirView dir{.path = "/srv/app", .name = "app", .tag = "app"};
  // Absent values are not all treated alike, and the cases pin both ways: a run outcome without an
  // error drops the key, while a model without a context window writes "context_window":null. The
  // first model also shows supports_streaming coming out true although the test does not set it.
  const struct {
    std::string written;
    std::string_view expected;
  } cases[] = {
      {dump_compact(Json(profile)),
       R"({"id":"a1","name":"Writer","persona":"p","goal":"g","constraints":["c"],"requirements":[],"knowledge":["k"],"max_iterations":7})"},
      {dump_compact(Json(no_goal)),
       R"({"id":"a1","name":"Writer","persona":"p","constraints":["c"],"requirements":[],"knowledge":["k"],"max_iterations":7})"},
      {dump_compact(write_record<app::llm_config::model_answer_fields::kCurrentConfigRec>(current)),
       R"({"has_key":true,"api_key_hint":"****abcd","model":"m","provider":"openai","base_url":"https://x","configured_providers":["openai","local"]})"},
      {dump_compact(Json(vision)), R"({"ok":false,"latency_ms":12,"kind":"auth","message":"no"})"},
      {dump_compact(write_record<config::project_dir_fields::kProjectDirRec>(dir)),
       R"({"path":"/srv/app","name":"app","tag":"app"})"},
      {dump_compact(write_record<plugin_fields::kRunOutcomeRec>({.status = "completed"})), R"({"status":"completed"})"},
      {dump_compact(Json(llm::ProviderModelBrief{.id = "m1", .supports_vision = true})),
       R"({"id":"m1","supports_streaming":true,"supports_vision":true,"supports_audio":false,"supports_image_generation":false,"context_window":null})"},
      {dump_compact(Json(llm::ProviderModelBrief{.id = "m2", .context_window = 8192})),
       R"({"id":"m2","supports_streaming":true,"supports_vision":false,"supports_audio":false,"supports_image_generation":false,"context_window":8192})"},
      {dump_compact(write_record<mcp::server_list_fields::kListRec>(
           {.servers = {{.key = "fs", .command = "npx", .args = {"-y"}, .timeout_ms = 30000, .auto_start = true}}})),
       R"({"servers":[{"key":"fs","command":"npx","args":["-y"],"timeout_ms":30000,"auto_start":true}]})"},
      {dump_compact(write_record<plugin_fields::kRunOutcomeRec>({.status = "failed", .error = "boom"})),
       R"({"status":"failed","error":"boom"})"},
  };
  // EXPECT lets the loop go on, so one run shows all the records that differ.
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// Looks up what each named command declares as its answer, reduces that to a bare type name, and
// requires at least one area's record list to know it. A command whose answer type is renamed
// without its description fails here by name.
TEST(AnswerRecords, EveryDeclaredOneIsDescribed) {
  // Counts the answers that were really checked, because the loop passes over some.
  std::size_t records = 0;
  for (const std::string_view name :
       {"chat_agent_list", "chat_agent_get_active", "chat_agent_save", "chat_agent_set_active", "test_vision_model",
        "get_current_config", "get_project_dir", "set_project_dir", "mobile_server_status", "mobile_server_start",
        "mobile_server_ensure", "plugin_app_list", "plugin_app_install", "plugin_workflow_list",
        "plugin_workflow_run", "list_mcp_servers", "relay_client_status", "list_provider_models"}) {
    // The pointer is read on the next line, so a name with no command behind it ends the test
    // here.
    const auto* c = find_command_surface(name);
    ASSERT_NE(c, nullptr) << name;
    std::string_view type = c->answer;
    // Both wrappings are 8 characters long, which is where the numbers come from. "list of X or
    // null" comes down to X, and a type without them is left as it is.
    if (type.starts_with("list of ")) type.remove_prefix(8);
    if (type.ends_with(" or null")) type.remove_suffix(8);
    // Names that do not begin with a capital letter A to Z are not taken for records and are
    // skipped. The empty check has to come first, since front() on an empty view is undefined.
    if (type.empty() || type.front() < 'A' || type.front() > 'Z') continue;
    ++records;
    EXPECT_TRUE(TsAnswerRecords::has(type) || wfengine::TsAnswerRecords::has(type) ||
                mobile::TsAnswerRecords::has(type) || mcp::TsAnswerRecords::has(type) ||
                llm::TsAnswerRecords::has(type) || app::llm_config::TsAnswerRecords::has(type) ||
                relay::TsAnswerRecords::has(type) || config::is_described_record(type))
        << name << " answers " << type;
  }
  // Guards against an empty pass: if the wording of the declared answers changed so that the loop
  // skipped them, the checks above would succeed without testing anything. At least 8 of the 18
  // names must reach the check.
  EXPECT_GE(records, 8u);
  // A goal the profile has not is left out, so the page's type marks it optional.
  EXPECT_NE(wfengine::TsAnswerRecords::text(true).find(
                "export interface ChatAgentConfig { id: string; name: string; persona: string; goal?: string;"),
            std::string::npos);
}

}  // namespace
}  // namespace velkor::plugins
