// What a model configuration file says reaches the request the loopback model server receives: the file is
// written, the program started over it, a message sent, and the request read at the server field by field
// (its path, its headers, its body). One row per setting that changes the request.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_run_fixture.hpp"
#include "app/run/run_service.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/mock_model_server.hpp"

namespace velkor::app {
namespace {

using app::testing::ApplicationRun;
using app::testing::kPixelDataUrl;
using velkor::runtime::testing::text_answer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::ReceivedRequest;
using velkor::testing::WireProtocol;

// One loopback segment "local" holding `model`; `segment` and `entry` are extra lines of the segment's
// table and of the model's table.
std::string one_segment(const MockModelServer& server, const std::string& segment, const std::string& entry,
                        const std::string& key = "\"sk-row\"", const std::string& type = "custom",
                        const std::string& url_tail = "") {
  return "model = \"m1\"\n\n[[providers]]\nname = \"local\"\nprovider_type = \"" + type + "\"\napi_key = " + key +
         "\nbase_url = \"" + server.base_url() + url_tail + "\"\n" + segment + "\n[[providers.models]]\nid = \"m1\"\n" +
         entry;
}

// A segment of a built-in provider type, served by the loopback server.
std::string typed_segment(const MockModelServer& server, const std::string& type, const std::string& segment = "",
                          const std::string& key = "\"sk-row\"") {
  return one_segment(server, segment, "", key, type);
}

// The position of the first header of that name among those received, none when absent.
std::optional<std::size_t> header_position(const ReceivedRequest& r, std::string_view name) {
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    const std::string& n = r.headers[i].first;
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return i;
  }
  return std::nullopt;
}

std::optional<std::string> header(const ReceivedRequest& r, std::string_view name) { return r.header(name); }

class ConfigRequest : public ApplicationRun {
 protected:
  // Stops the program, its threads (the settings watcher reads the environment) ended.
  void stop_program() {
    if (runs) runs->stop();
    runs.reset();
    if (state) state->stop();
    state.reset();
  }
  // The program over `config` (none: no file at all), started as the window starts it.
  void start_over(const std::optional<std::string>& config) {
    stop_program();
    std::filesystem::remove(config_file);
    if (config) config_file = home.dir().write("models.toml", *config);
    state = make_state();
    start_service();
  }
};

TEST_F(ConfigRequest, EachSettingOfTheFileReachesTheRequest) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // none: no configuration file
    WireProtocol protocol = WireProtocol::ChatCompletions;
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> images;
    std::function<void(const ReceivedRequest&, const Json&)> check;
  };
  const std::vector<Case> cases = {
      {"a custom segment speaks chat completions with its model and a bearer key, trimmed",
       one_segment(server, "", "", "\"  sk-row  \""), WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json& body) {
         EXPECT_EQ(r.path, "/v1/chat/completions");
         EXPECT_EQ(body["model"], "m1");
         EXPECT_EQ(header(r, "authorization"), "Bearer sk-row");
         EXPECT_EQ(body["stream"], true);
         EXPECT_FALSE(body.contains("max_tokens"));
         ASSERT_TRUE(body["messages"].is_array());
         EXPECT_EQ(body["messages"][0]["role"], "system");
         EXPECT_EQ(body["messages"].back()["role"], "user");
         EXPECT_EQ(body["messages"].back()["content"], "你好");
       }},
      {"the segment's own header name and prefix carry the key",
       one_segment(server, "auth_header = \"X-Api-Key\"\nauth_prefix = \"Key \"", ""), WireProtocol::ChatCompletions, {},
       {},
       [](const ReceivedRequest& r, const Json&) {
         EXPECT_EQ(header(r, "x-api-key"), "Key sk-row");
         EXPECT_EQ(header(r, "authorization"), std::nullopt);
       }},
      {"extra headers go with every request", one_segment(server, "extra_headers = { X-Team = \"blue\", X-Trace = \"on\" }", ""),
       WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json&) {
         EXPECT_EQ(header(r, "x-team"), "blue");
         EXPECT_EQ(header(r, "x-trace"), "on");
       }},
      {"extra headers go in the order of their names, whatever the file's order",
       one_segment(server, "extra_headers = { X-Zeta = \"z\", X-Alpha = \"a\" }", ""), WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json&) {
         const auto alpha = header_position(r, "x-alpha");
         const auto zeta = header_position(r, "x-zeta");
         ASSERT_TRUE(alpha && zeta);
         EXPECT_LT(*alpha, *zeta);
       }},
      {"a base URL ending in slashes", one_segment(server, "", "", "\"sk-row\"", "custom", "//"),
       WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json&) { EXPECT_EQ(r.path, "/v1/chat/completions"); }},
      {"kimi: the provider's user agent and its key header", typed_segment(server, "kimi"), WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json&) {
         EXPECT_EQ(header(r, "user-agent"), "velkor/0.1.0");
         EXPECT_EQ(header(r, "x-api-key"), "sk-row");
       }},
      {"google: the bare key in the provider's own header", typed_segment(server, "google"),
       WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json&) {
         EXPECT_EQ(header(r, "x-goog-api-key"), "sk-row");
         EXPECT_EQ(header(r, "authorization"), std::nullopt);
       }},
      {"deepseek: the segment's reasoning effort", typed_segment(server, "deepseek", "reasoning_effort = \"max\""),
       WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest&, const Json& body) { EXPECT_EQ(body.value("reasoning_effort", ""), "max") << body.dump(); }},
      {"qwen: no effort, its provider takes none", typed_segment(server, "qwen", "reasoning_effort = \"high\""),
       WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest&, const Json& body) { EXPECT_FALSE(body.contains("reasoning_effort")) << body.dump(); }},
      {"local: a key goes as a bearer header", typed_segment(server, "local"), WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json&) { EXPECT_EQ(header(r, "authorization"), "Bearer sk-row"); }},
      {"anthropic: the messages protocol with its version, the key and the effort",
       typed_segment(server, "anthropic", "reasoning_effort = \"low\""), WireProtocol::Messages, {}, {},
       [](const ReceivedRequest& r, const Json& body) {
         EXPECT_EQ(r.path, "/v1/messages");
         EXPECT_EQ(header(r, "x-api-key"), "sk-row");
         EXPECT_EQ(header(r, "anthropic-version"), "2023-06-01");
         EXPECT_EQ(header(r, "authorization"), std::nullopt);
         ASSERT_TRUE(body.contains("output_config")) << body.dump();
         EXPECT_EQ(body["output_config"]["effort"], "low");
         EXPECT_EQ(body["max_tokens"], 8192);
       }},
      {"anthropic over chat completions: its version header, the bare key in its own header, the effort",
       one_segment(server, "reasoning_effort = \"high\"", "transport = \"chat-completions\"\n", "\"sk-row\"", "anthropic"),
       WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json& body) {
         EXPECT_EQ(r.path, "/v1/chat/completions");
         EXPECT_EQ(header(r, "anthropic-version"), "2023-06-01");
         EXPECT_EQ(header(r, "x-api-key"), "sk-row");
         EXPECT_EQ(header(r, "authorization"), std::nullopt);
         EXPECT_EQ(body.value("reasoning_effort", ""), "high") << body.dump();
       }},
      {"opencode-go over responses: the installation's session",
       one_segment(server, "", "transport = \"responses\"\n", "\"sk-row\"", "opencode-go"), WireProtocol::Responses, {}, {},
       [](const ReceivedRequest& r, const Json&) {
         EXPECT_EQ(r.path, "/v1/responses");
         EXPECT_EQ(header(r, "authorization"), "Bearer sk-row");
         const auto session = header(r, "x-opencode-session");
         ASSERT_TRUE(session.has_value());
         EXPECT_EQ(session->size(), 36u) << *session;
       }},
      {"the model's output limit", one_segment(server, "", "max_tokens = 1234\n"), WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest&, const Json& body) { EXPECT_EQ(body["max_tokens"], 1234); }},
      {"a blank key sends none", one_segment(server, "", "", "\"   \""), WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json&) { EXPECT_EQ(header(r, "authorization"), std::nullopt); }},
      {"a sealed key that cannot be opened sends none", one_segment(server, "", "", "\"enc:v1:AAAA\""),
       WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json&) { EXPECT_EQ(header(r, "authorization"), std::nullopt); }},
      {"the messages protocol named by the model entry",
       one_segment(server, "", "transport = \"anthropic\"\nmax_tokens = 2048\n"), WireProtocol::Messages, {}, {},
       [](const ReceivedRequest& r, const Json& body) {
         EXPECT_EQ(r.path, "/v1/messages");
         EXPECT_EQ(header(r, "x-api-key"), "sk-row");
         EXPECT_EQ(body["model"], "m1");
         EXPECT_EQ(body["max_tokens"], 2048);
         EXPECT_TRUE(body["system"].is_string() && !body["system"].get<std::string>().empty()) << body["system"];
         EXPECT_EQ(body["messages"].back()["role"], "user");
       }},
      {"the responses protocol with the entry's options",
       one_segment(server, "",
                   "transport = \"responses\"\nmax_tokens = 999\n"
                   "responses = { store = false, developer_role = true, forbidden_fields = [\"max_output_tokens\"] }\n"),
       WireProtocol::Responses, {}, {},
       [](const ReceivedRequest& r, const Json& body) {
         EXPECT_EQ(r.path, "/v1/responses");
         EXPECT_EQ(body["model"], "m1");
         EXPECT_EQ(body["store"], false);
         ASSERT_TRUE(body["input"].is_array() && !body["input"].empty()) << body.dump();
         EXPECT_EQ(body["input"][0]["role"], "developer");
         EXPECT_FALSE(body.contains("max_output_tokens")) << body.dump();
       }},
      {"the leader's model and segment of [agent_models]",
       "model = \"m1\"\n\n[[providers]]\nname = \"local\"\nprovider_type = \"custom\"\napi_key = \"ka\"\nbase_url = \"" +
           server.base_url() + "\"\n\n[[providers.models]]\nid = \"m1\"\n\n[[providers]]\nname = \"second\"\n"
           "provider_type = \"custom\"\napi_key = \"kb\"\nbase_url = \"" + server.base_url() +
           "\"\n\n[[providers.models]]\nid = \"m2\"\n\n[agent_models]\nleader = \"m2\"\nleader_provider = \"second\"\n",
       WireProtocol::ChatCompletions, {}, {},
       [](const ReceivedRequest& r, const Json& body) {
         EXPECT_EQ(body["model"], "m2");
         EXPECT_EQ(header(r, "authorization"), "Bearer kb");
       }},
      {"a model that reads images gets the picture inline", one_segment(server, "", "supports_vision = true\n"),
       WireProtocol::ChatCompletions, {}, {kPixelDataUrl},
       [](const ReceivedRequest&, const Json& body) {
         const Json& content = body["messages"].back()["content"];
         ASSERT_TRUE(content.is_array()) << content;
         bool inline_picture = false;
         for (const auto& part : content) {
           if (part.value("type", "") == "image_url") inline_picture = part["image_url"]["url"] == kPixelDataUrl;
         }
         EXPECT_TRUE(inline_picture) << content;
       }},
      {"a model that does not read images is told where the picture was saved", one_segment(server, "", ""),
       WireProtocol::ChatCompletions, {}, {kPixelDataUrl},
       [](const ReceivedRequest&, const Json& body) {
         const std::string content = body["messages"].back()["content"].dump();
         EXPECT_EQ(content.find("image_url"), std::string::npos) << content;
         EXPECT_NE(content.find("用户附带图片，已保存至"), std::string::npos) << content;
       }},
      {"without a file the environment names the provider", std::nullopt, WireProtocol::ChatCompletions,
       {{"DEEPSEEK_API_KEY", "env-key"}, {"DEEPSEEK_BASE_URL", server.base_url()}, {"DEEPSEEK_MODEL", "env-model"}},
       {},
       [](const ReceivedRequest& r, const Json& body) {
         EXPECT_EQ(r.path, "/v1/chat/completions");
         EXPECT_EQ(body["model"], "env-model");
         EXPECT_EQ(header(r, "authorization"), "Bearer env-key");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment changes only while none of the program's threads runs: setting a variable anew moves
    // the process's environment under a reader.
    stop_program();
    for (const auto& [name, value] : c.environment) home.env().set(name, value);
    start_over(c.config);
    const std::size_t before = server.request_count();
    server.push(c.protocol, MockReply::sse(velkor::testing::sse_body(c.protocol, text_answer("好的"))));
    run::SubmitRequest request{.message = "你好", .send_id = std::string("s-") + c.name, .new_session = true};
    if (!c.images.empty()) request.images = c.images;
    auto answer = runs->submit(std::move(request));
    if (!c.environment.empty()) {
      stop_program();
      for (const auto& [name, value] : c.environment) home.env().set(name, std::nullopt);
    }
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer->reply.success) << answer->reply.message;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const Json body = Json::parse(requests.back().body);
    c.check(requests.back(), body);
  }
}

// A segment whose sign-in has lapsed (its token expired with nothing to renew it) fails the message at once,
// saying the user has to sign in: no request goes to the model, and no try is made again in vain. One row
// per place a sign-in is kept.
TEST_F(ConfigRequest, ALapsedSignInFailsAtOnceWithoutTryingAgain) {
  const std::string oauth = "[providers.oauth]\nauthorize_url = \"https://sign-in.example/authorize\"\n"
                            "token_url = \"https://sign-in.example/token\"\nclient_id = \"velkor\"\n";
  const struct Case {
    const char* name;
    std::string segment;      // the segment's oauth table
    std::string credentials;  // the account store beside the file (empty: none)
    const char* told;
  } cases[] = {
      {"the tokens kept in the segment", oauth + "access_token = \"expired\"\nexpires_at = 100\n", "", "尚未授权登录"},
      {"an account of the credential store",
       oauth + "account_ref = \"acct-1\"\ncredential_file = \"accounts.json\"\n",
       R"({"host_id":"h","accounts":[{"client_id":"acct-1","subject":"s","email":"e@example.com",)"
       R"("access_token":"expired","refresh_token":"","id_token":"","scope":"","expires_at":100}]})",
       "Sign in to continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.credentials.empty()) home.dir().write("accounts.json", c.credentials);
    start_over(one_segment(server, c.segment, "", "\"\""));
    const std::size_t before = server.request_count();
    auto answer = runs->submit({.message = "你好", .send_id = std::string("s-") + c.name, .new_session = true});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_FALSE(answer->reply.success);
    EXPECT_NE(answer->reply.message.find(c.told), std::string::npos) << answer->reply.message;
    EXPECT_NE(answer->reply.message.find("该错误不可重试"), std::string::npos) << answer->reply.message;
    EXPECT_EQ(answer->reply.message.find("已自动重试"), std::string::npos) << answer->reply.message;
    EXPECT_EQ(server.request_count(), before);
  }
}

}  // namespace
}  // namespace velkor::app
