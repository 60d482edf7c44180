// The configuration records the settings and sign-in commands answer, as their descriptions write them:
// keys in the order the pages have always received them, nulls where a value is unknown, and the prices
// left out where nothing knows them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/model_fields.hpp"
#include "config/oauth_fields.hpp"
#include "config/preferences_fields.hpp"
#include "config/provider_fields.hpp"

namespace answer_records_test {
namespace {

using namespace velkor;
using namespace velkor::config;
using records::write_record;

// Returns the keys in the order the object holds them. The order checks in these tests rest on
// Json keeping insertion order; with sorted keys "alias" would come before "id".
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(ModelInfoRecord, MembersInOrderWithNullsAndOptionalPrices) {
  ModelInfo m;
  m.id = "kimi-k2";
  m.provider = "kimi";
  m.alias = {"k2"};
  m.supports_streaming = true;
  m.source = "config";
  // Unset members take two forms here: transport, context_window and default_effort are written as
  // null, while the two price keys are missing altogether. A page can thus count on twelve keys
  // being present whatever is known.
  EXPECT_EQ(dump_compact(write_record<model_fields::kModelInfoRec>(m)),
            R"({"id":"kimi-k2","transport":null,"provider":"kimi","alias":["k2"],"supports_streaming":true,)"
            R"("supports_vision":false,"supports_audio":false,"supports_image_generation":false,)"
            R"("context_window":null,"reasoning_efforts":[],"default_effort":null,"source":"config"})");

  m.transport = TransportKind::Responses;
  m.context_window = 262144;
  m.default_effort = "high";
  m.reasoning_efforts = {"low", "high"};
  // Once set, the prices must appear between default_effort and source, not at the end, giving
  // fourteen keys. That is why the order is checked again on the filled record instead of only
  // looking the values up.
  m.cost_per_million_in = 0.6;
  m.cost_per_million_out = 2.5;
  const Json j = write_record<model_fields::kModelInfoRec>(m);
  EXPECT_EQ(j["transport"], "responses");
  EXPECT_EQ(j["context_window"], 262144);
  EXPECT_EQ(j["cost_per_million_out"], 2.5);
  const std::vector<std::string> order = {"id", "transport", "provider", "alias", "supports_streaming",
                                          "supports_vision", "supports_audio", "supports_image_generation",
                                          "context_window", "reasoning_efforts", "default_effort",
                                          "cost_per_million_in", "cost_per_million_out", "source"};
  EXPECT_EQ(keys_of(j), order);
  // The page's type names every transport the program writes.
  EXPECT_EQ(model_fields::Transport::ts(records::TsSide::Out), R"("chat-completions" | "anthropic" | "responses")");
}

// The bindings are written in the roles' order, each role's model before its segment.
TEST(AgentModelsRecord, RolesInOrderEachWithItsSegment) {
  // Only three fields are set; the others must come out as empty strings, not as null or missing
  // keys.
  AgentModels m;
  m.leader = "a";
  m.exec = "e";
  m.exec_provider = "p";
  EXPECT_EQ(dump_compact(Json(m)),
            R"({"leader":"a","leader_provider":"","workflow":"","workflow_provider":"","exec":"e","exec_provider":"p",)"
            R"("custom":"","custom_provider":""})");
  // Ties the written keys to the accessors: for "exec" the record's "exec" must equal
  // m.model("exec"), here "e", and "exec_provider" must equal "p". A role added to kAgentRoles but
  // not to the record fails here, because looking up its missing key gives null, which equals no
  // string.
  for (const auto role : kAgentRoles) {
    EXPECT_EQ(Json(m)[std::string(role)], m.model(role)) << role;
    EXPECT_EQ(Json(m)[std::string(role) + "_provider"], m.provider(role)) << role;
  }
}

// The main model comes first, then each binding beside its segment; an unset iteration limit is null.
TEST(CapabilitiesRecord, MainModelThenTheBindings) {
  CapabilitiesView v;
  v.model = "m";
  v.vision = "v";
  v.vision_provider = "vp";
  v.web_search_source = "tavily";
  // Unset models and providers are written as empty strings, and only the iteration limit uses
  // null. web_search_source stands alone, with no provider key beside it.
  const Json j = write_record<model_fields::kCapabilitiesRec>(v);
  EXPECT_EQ(dump_compact(j),
            R"({"model":"m","vision":"v","vision_provider":"vp","stt":"","stt_provider":"","tts":"","tts_provider":"",)"
            R"("voice":"","voice_provider":"","image_generation":"","image_generation_provider":"",)"
            R"("video_generation":"","video_generation_provider":"","web_search_source":"tavily",)"
            R"("chat_agent_max_iterations":null})");
  // Setting the limit must turn the null into a plain number under the same key.
  v.chat_agent_max_iterations = 12;
  EXPECT_EQ(write_record<model_fields::kCapabilitiesRec>(v)["chat_agent_max_iterations"], 12);
}

TEST(SmallAnswerRecords, WrittenInThePagesOrder) {
  // Only the two sorting fields of the preferences are filled, and the record must write just
  // those, under the shorter keys group_order and sort_key.
  UserPreferences prefs;
  prefs.session_group_order = "recent";
  prefs.session_sort_key = "updated";
  // Every row is rendered to Json while the table is built, so records of different types can
  // share one loop. The mode binding row shows that key order comes from the record description
  // and not from the struct: provider is initialised first, yet model is written first. The refine
  // row sets only the threshold, so 0.5 and 0.8 are the struct's own defaults. In the connection
  // rows an empty url stays an empty string, while the unset optional fields become null.
  const struct {
    Json written;
    const char* expected;
  } cases[] = {
      {write_record<model_fields::kVisionResolutionRec>(
           {.strategy = "capability", .model = "v", .provider = "p", .leader_model = "m"}),
       R"({"strategy":"capability","model":"v","provider":"p","leader_model":"m"})"},
      {write_record<model_fields::kModeBindingRec>({.provider = "p", .model = "m"}), R"({"model":"m","provider":"p"})"},
      {write_record<model_fields::kRefineConfigRec>({.force_threshold = 0.65}),
       R"({"force_threshold":0.65,"force_min":0.5,"force_max":0.8})"},
      {write_record<preferences_fields::kSortPrefsRec>(prefs), R"({"group_order":"recent","sort_key":"updated"})"},
      {write_record<preferences_fields::kConnectionRec>({.url = "", .name = {}, .exe_path = {}, .user_data_dir = {}}),
       R"({"url":"","name":null,"exe_path":null,"user_data_dir":null})"},
      {write_record<preferences_fields::kConnectionRec>(
           {.url = "ws://127.0.0.1:9222", .name = "Chromium", .exe_path = "/usr/bin/chromium", .user_data_dir = {}}),
       R"({"url":"ws://127.0.0.1:9222","name":"Chromium","exe_path":"/usr/bin/chromium","user_data_dir":null})"},
      {Json(OauthStatus{.configured = true, .logged_in = true, .expires_at = 1700000000, .needs_login = false}),
       R"({"configured":true,"logged_in":true,"expires_at":1700000000,"needs_login":false})"},
      {write_record<oauth_fields::kStartRec>({.authorize_url = "https://id.example/authorize?x=1", .port = 43123}),
       R"({"authorize_url":"https://id.example/authorize?x=1","port":43123})"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every row that differs. The
  // rows carry no name; the printed JSON tells them apart.
  for (const auto& c : cases) EXPECT_EQ(dump_compact(c.written), c.expected);
}

// A built-in provider has no headers and no sign-in (an empty map and null); a custom one carries its
// headers in name order and its sign-in summary, whose unknown expiry and port are null.
TEST(ProviderRecord, BuiltInAndCustomRows) {
  // An empty display_name must be written as an empty string, unlike the absent sign-in, which is
  // null. A page can therefore read every key of a row without testing whether it exists.
  ProviderListing row{.id = "kimi", .name = "Kimi", .provider_type = "kimi", .base_url = "https://k.example/v1",
                      .default_model = "k2", .auth_header = "Authorization", .auth_prefix = "Bearer ",
                      .display_name = "", .extra_headers = {}, .oauth = std::nullopt};
  EXPECT_EQ(dump_compact(write_record<provider_fields::kListingRec>(row)),
            R"({"id":"kimi","name":"Kimi","provider_type":"kimi","base_url":"https://k.example/v1","default_model":"k2",)"
            R"("auth_header":"Authorization","auth_prefix":"Bearer ","display_name":"","extra_headers":{},"oauth":null})");
  // X-Z is given first on purpose for the check below: the answer must list X-A first, so its
  // order cannot be the order of insertion.
  row.extra_headers = {{"X-Z", "1"}, {"X-A", "2"}};
  // expires_at and redirect_port are left empty so that the nested record has to write its own
  // nulls, with the keys still in their places between the known values.
  row.oauth = ProviderOauthSummary{.configured = true, .logged_in = false, .needs_login = true, .expires_at = {},
                                   .scopes = "read", .authorize_url = "https://id.example/a",
                                   .token_url = "https://id.example/t", .client_id = "c", .redirect_port = {},
                                   .use_pkce = true};
  // The same row is written again after the change, and only the two members that changed are
  // compared; the rest was fixed by the first comparison.
  const Json j = write_record<provider_fields::kListingRec>(row);
  EXPECT_EQ(dump_compact(j["extra_headers"]), R"({"X-A":"2","X-Z":"1"})");
  EXPECT_EQ(dump_compact(j["oauth"]),
            R"({"configured":true,"logged_in":false,"needs_login":true,"expires_at":null,"scopes":"read",)"
            R"("authorize_url":"https://id.example/a","token_url":"https://id.example/t","client_id":"c",)"
            R"("redirect_port":null,"use_pkce":true})");
}

}  // namespace
}  // namespace answer_records_test
