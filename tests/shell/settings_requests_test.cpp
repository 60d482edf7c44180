// What the models page sets reaches the model: each command called as the page calls it, through the
// program's command registry, over a real configuration file, then one message through the real run
// service, and the request that arrives at the loopback model server read field by field (the server it
// reached, the path that names the wire protocol, the model, the key, the segment's own header, the
// reasoning effort), for the leader, the sub-task and the workflow and custom roles. A provider that signs
// in goes the same way: the sign-in through the loopback callback against an authorization server of the
// test's own, the token stored, the token in the next request, and a refresh once it is due.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/emitter.hpp"
#include "app/model_settings/llm.hpp"
#include "app/oauth_signin.hpp"
#include "app/run/run_service.hpp"
#include "app/settings_service.hpp"
#include "config/config_source.hpp"
#include "config/oauth_login.hpp"
#include "config/oauth_store.hpp"
#include "core/command_registry.hpp"
#include "fake_window_shell.hpp"
#include "run_test_support.hpp"
#include "runtime/runtime_fixture.hpp"
#include "src/commands/config_settings.hpp"
#include "src/commands/model_commands.hpp"
#include "store/db.hpp"
#include "support/browser_leg.hpp"
#include "support/http_server.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/runtime.hpp"

namespace velkor::shell::settings_requests_test {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkor::runtime::testing::call;
using velkor::runtime::testing::text_answer;
using velkor::runtime::testing::tool_answer;
using velkor::testing::MockAnswer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::ReceivedRequest;
using velkor::testing::WireProtocol;

// The two keys differ so that the authorization header of an arriving request tells which saved
// key was used. The first is stored when the provider is created, and the second replaces it when
// the dialog is saved on another address.
constexpr const char* kFirstKey = "sk-relay-0123456789";
constexpr const char* kSecondKey = "sk-relay-9876543210";

// Members are built in the order they are declared, before the constructor's body runs. So the
// home, the file path inside it, both model servers and the window shell exist by the time the
// application is created over them.
class SettingsRequests : public ::testing::Test {
 protected:
  SettingsRequests() {
    // The helper unsets the proxy variables before it creates the application, so requests to the
    // loopback servers are not sent through a proxy of the machine that runs the tests.
    state = testing::state_with_database(home, config::ConfigLocation(file));
    // The tools the application composes: the leader dispatches sub-tasks with them.
    run::RunOptions options;
    options.plugin_root = home.root() / "plugin";
    // The run service is replaced before the pointer to it is taken and before the model commands
    // are registered with it; in the other order both would hold the earlier service. EXPECT is
    // used because a fatal gtest assertion returns from its function and so does not compile in a
    // constructor.
    EXPECT_TRUE(state->replace_runs(std::move(options)));
    runs = state->runs();
    // The emitter writes to the same fake shell that the tests read through emits(), and it
    // numbers its events from the application's own event sequence.
    windows_listen = state->events().subscribe(
        std::make_shared<WindowEventEmitter>(shell, state->event_sources().event_seq), shell.get());
    state->conversations().shelf()->start_up();
    // Both groups of commands go into one registry, so a test can call any of them by name as the
    // page does.
    register_config_settings_commands(registry, config_settings_deps(state->services(), state->model(), state->automation()));
    llm_config::register_llm_commands(
        registry, model_settings_deps(state->services(), state->model(), state->agents(), state->runs()),
        {.agent_events =
             [this] {
               return std::make_shared<CompoundEmitter>(CompoundEmitter::create(shell, state->event_sources()));
             },
         .hud = [this](std::string text, std::string phase) { shell->hud_show(std::move(text), std::move(phase)); },
         .discovery = nullptr,
         .models_changed = {}});
  }
  // The body runs before any member is destroyed, so the run service is told to stop while the
  // servers, the shell and the home still exist.
  ~SettingsRequests() override { runs->stop(); }

  // The fatal assertion leaves this helper, not the test that called it. A caller that must not go
  // on after a refused command has to ask HasFatalFailure() itself, as the table test does.
  void page_calls(const std::string& name, const Json& args) {
    auto answer = registry.invoke(name, args);
    ASSERT_TRUE(answer.has_value()) << name << " " << args.dump() << ": " << answer.error();
  }

  velkor::testing::TempHome home;
  // Built from the home, so it must stay declared after it. The second test also reads and
  // rewrites this file directly.
  fs::path file = home.config_home() / "velkor" / "providers.toml";
  MockModelServer first;
  MockModelServer second;
  std::shared_ptr<testing::FakeWindowShell> shell = std::make_shared<testing::FakeWindowShell>();
  EventHub::Subscription windows_listen;
  std::unique_ptr<Application> state;
  std::shared_ptr<run::RunService> runs;
  CommandRegistry registry;
};

// One request as it must arrive: at which server, on which path, and the fields of its head and body.
struct Arrives {
  // Points at one of the fixture's two servers without owning it; the test compares the address to
  // tell which server was reached.
  MockModelServer* server;
  std::string path;
  std::string model;
  std::string key;
  std::string team;                        // the segment's X-Relay-Team header
  // An absent effort is not the same as an empty one: none matches just a body that has no effort
  // field in either place.
  std::optional<std::string> effort;       // none: no effort is sent
};

// The effort a request's body carries, in its protocol's place.
std::optional<std::string> effort_of(const Json& body) {
  // Chat completions carries the effort as a top-level field, while the responses protocol nests
  // it under "reasoning". A single expected value can thus be compared for both protocols.
  if (body.contains("reasoning_effort")) return body["reasoning_effort"].get<std::string>();
  // Both levels are checked before the read, because the body is const and a missing key must not
  // be indexed. A "reasoning" object without an effort counts as none.
  if (body.contains("reasoning") && body["reasoning"].contains("effort")) return body["reasoning"]["effort"].get<std::string>();
  return std::nullopt;
}

// Counts the headers of this name without regard to case, as HTTP header names are compared.
std::size_t header_count(const ReceivedRequest& r, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [key, value] : r.headers) {
    // The lengths are compared first because this form of std::equal takes no end for the second
    // range and would read past a shorter name.
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // The casts are needed because std::tolower is undefined for a negative char.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      ++n;
    }
  }
  return n;
}

// The rows run in order over one configuration and build on each other: a row lists just what it
// changes, and its expected requests include what earlier rows left behind. Moving, removing or
// inserting a row changes what the later ones must expect.
TEST_F(SettingsRequests, EachSettingOfTheModelsPageReachesTheNextRequest) {
  // Answer is one model reply. Dispatch is three: the leader calls the dispatch tool, the sub-task
  // answers, and the leader closes with the result.
  enum class Script { Answer, Dispatch };
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, Json>> calls;  // as the page sends them
    std::optional<std::string> mode;
    Script script;
    // Its length is also the exact number of requests the row may cause, and each path decides the
    // protocol in which the mock reply is queued.
    std::vector<Arrives> want;  // in arrival order
  };
  const Json headers_blue = Json::array({Json::array({"X-Relay-Team", "blue"})});
  // The spaces around the name are deliberate: the header must still arrive as X-Relay-Team,
  // replacing the blue one.
  const Json headers_green = Json::array({Json::array({" X-Relay-Team ", "green"})});
  auto provider = [&](const MockModelServer& at, const char* key, const Json& headers) {
    return Json{{"name", "custom-relay"}, {"displayName", "Relay"}, {"providerType", "custom"},
                {"baseUrl", at.base_url()}, {"apiKey", key}, {"headers", headers}};
  };
  const Json pick_a = {{"model", "relay-a"}, {"provider", "custom-relay"}, {"mode", "default"}};
  const Json pick_b = {{"model", "relay-b"}, {"provider", "custom-relay"}, {"mode", "default"}};
  // Some traces: the header edit leaves the key blank, yet the first key is still expected. The
  // dialog row sends no headers and no effort, yet "green" and "high" stay. The protocol row
  // changes relay-a alone, so the next row expects the leader on /v1/responses, the sub-task with
  // relay-b on /v1/chat/completions, then the leader on /v1/responses again. The custom role's
  // switch to relay-b leaves the leader on relay-a.
  const std::vector<Row> rows = {
      {"a new custom provider, its models added and one picked",
       {{"create_custom_provider", provider(first, kFirstKey, headers_blue)},
        {"add_provider_model", {{"provider", "custom-relay"}, {"modelId", "relay-a"}}},
        {"add_provider_model", {{"provider", "custom-relay"}, {"modelId", " relay-b "}}},
        {"switch_model", pick_a}},
       std::nullopt, Script::Answer,
       {{&first, "/v1/chat/completions", "relay-a", kFirstKey, "blue", std::nullopt}}},
      {"another card picked",
       {{"switch_model", pick_b}}, std::nullopt, Script::Answer,
       {{&first, "/v1/chat/completions", "relay-b", kFirstKey, "blue", std::nullopt}}},
      {"the provider's header edited, the key left blank",
       {{"update_custom_provider", provider(first, "", headers_green)}, {"switch_model", pick_a}}, std::nullopt,
       Script::Answer, {{&first, "/v1/chat/completions", "relay-a", kFirstKey, "green", std::nullopt}}},
      {"a reasoning effort chosen in the composer",
       {{"set_reasoning_effort", {{"provider", "custom-relay"}, {"effort", "high"}}}}, std::nullopt, Script::Answer,
       {{&first, "/v1/chat/completions", "relay-a", kFirstKey, "green", "high"}}},
      {"a new key and another address saved in the dialog",
       {{"configure_llm", {{"apiKey", kSecondKey}, {"model", "relay-a"}, {"provider", "custom-relay"},
                           {"baseUrl", second.base_url()}}}},
       std::nullopt, Script::Answer, {{&second, "/v1/chat/completions", "relay-a", kSecondKey, "green", "high"}}},
      {"the model's protocol changed on its card",
       {{"set_model_transport", {{"provider", "custom-relay"}, {"model", "relay-a"}, {"transport", "responses"}}},
        {"switch_model", {{"model", "relay-a"}, {"provider", "custom-relay"}, {"mode", "default"}}}},
       std::nullopt, Script::Answer, {{&second, "/v1/responses", "relay-a", kSecondKey, "green", "high"}}},
      {"the sub-task role bound to the other model",
       {{"set_agent_model", {{"agent", "exec"}, {"model", "relay-b"}, {"provider", "custom-relay"}}}}, std::nullopt,
       Script::Dispatch,
       {{&second, "/v1/responses", "relay-a", kSecondKey, "green", "high"},
        {&second, "/v1/chat/completions", "relay-b", kSecondKey, "green", "high"},
        {&second, "/v1/responses", "relay-a", kSecondKey, "green", "high"}}},
      {"the sub-task role set to follow the default model",
       {{"set_agent_model", {{"agent", "exec"}, {"model", ""}}}}, std::nullopt, Script::Dispatch,
       {{&second, "/v1/responses", "relay-a", kSecondKey, "green", "high"},
        {&second, "/v1/responses", "relay-a", kSecondKey, "green", "high"},
        {&second, "/v1/responses", "relay-a", kSecondKey, "green", "high"}}},
      {"the workflow role bound, a message in workflow mode",
       {{"set_agent_model", {{"agent", "workflow"}, {"model", "relay-b"}, {"provider", "custom-relay"}}}}, "workflow",
       Script::Answer, {{&second, "/v1/chat/completions", "relay-b", kSecondKey, "green", "high"}}},
      {"the custom role switched, a message in custom mode",
       {{"switch_model", {{"model", "relay-b"}, {"provider", "custom-relay"}, {"mode", "custom"}}}}, "custom",
       Script::Answer, {{&second, "/v1/chat/completions", "relay-b", kSecondKey, "green", "high"}}},
      {"back in leader mode the leader's model stays",
       {}, "leader", Script::Answer, {{&second, "/v1/responses", "relay-a", kSecondKey, "green", "high"}}},
      {"the effort cleared",
       {{"set_reasoning_effort", {{"provider", "custom-relay"}, {"effort", nullptr}}}}, "leader", Script::Answer,
       {{&second, "/v1/responses", "relay-a", kSecondKey, "green", std::nullopt}}},
  };

  // The table uses two paths, so whatever is not the responses path is taken as chat completions.
  auto protocol_of = [](const std::string& path) {
    return path == "/v1/responses" ? WireProtocol::Responses : WireProtocol::ChatCompletions;
  };
  // The reply is queued at the server and in the protocol the row expects, not those the program
  // ends up choosing, so it has to be in place before the message is submitted.
  auto push = [&](const Arrives& a, const MockAnswer& answer) {
    const WireProtocol protocol = protocol_of(a.path);
    a.server->push(protocol, MockReply::sse(velkor::testing::sse_body(protocol, answer)));
  };
  // Numbers the send ids, so the twelve rows submit as s-1 to s-12 and no two messages share an
  // id.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [command, args] : row.calls) page_calls(command, args);
    // A refused command has ended page_calls but not this loop. Without this check the row would
    // go on with its settings half applied, and the later rows would fail for the same cause.
    if (::testing::Test::HasFatalFailure()) return;
    // Taken after the row's commands and before its message, so that the requests compared below
    // are those the message caused. With four requests already recorded at the first server, the
    // row's own start at index 4.
    const std::size_t first_before = first.request_count();
    const std::size_t second_before = second.request_count();
    if (row.script == Script::Dispatch) {
      // The replies are pushed in the order the requests are expected. In the row where the
      // sub-task follows the default model, all three share one server and one protocol, so the
      // order alone decides who gets the tool call.
      push(row.want.at(0), tool_answer({call("d1", "task_dispatch", R"({"brief":"数一下下载目录的文件","goal_type":"[Research_Query]"})")}));
      push(row.want.at(1), text_answer("子任务完成"));
      push(row.want.at(2), text_answer("好的"));
    } else {
      push(row.want.at(0), text_answer("好的"));
    }
    // A new session for every row keeps the earlier rows' conversation out of this one. The
    // requests are read straight after this call without waiting, so the test relies on the model
    // having been asked by the time it returns.
    auto answer = runs->submit({.message = "开始", .mode = row.mode, .send_id = "s-" + std::to_string(++n), .new_session = true});
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_TRUE(answer->reply.success) << answer->reply.message;

    std::vector<std::pair<MockModelServer*, ReceivedRequest>> arrived;
    // Collects the first server's new requests, then the second's. Arrival order across the two
    // servers would be lost, so a row that expects both would need another way to order them.
    for (auto* server : {&first, &second}) {
      const auto requests = server->requests();
      for (std::size_t i = server == &first ? first_before : second_before; i < requests.size(); ++i) {
        arrived.emplace_back(server, requests[i]);
      }
    }
    // Fatal, because the loop below indexes arrived by the expected positions. An exact count also
    // catches an extra request, such as a repeated one.
    ASSERT_EQ(arrived.size(), row.want.size());
    // Each row's requests reach one server, in arrival order.
    for (std::size_t i = 0; i < row.want.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      const Arrives& want = row.want[i];
      const auto& [server, got] = arrived[i];
      const Json body = Json::parse(got.body);
      EXPECT_EQ(server, want.server);
      EXPECT_EQ(got.path, want.path);
      EXPECT_EQ(body.value("model", ""), want.model);
      EXPECT_EQ(got.header("authorization"), std::string("Bearer ") + want.key);
      EXPECT_EQ(got.header("x-relay-team"), want.team);
      // The value check above reads a single header, so the count is what would show an old header
      // sent along with the edited one.
      EXPECT_EQ(header_count(got, "x-relay-team"), 1U);
      EXPECT_EQ(effort_of(body), want.effort);
    }
  }
}

// An authorization server on loopback: the authorization endpoint redirects to the callback with a code,
// the token endpoint checks the PKCE verifier and answers a first token, then a new one for each refresh.
struct AuthorizationServer {
  velkor::testing::HttpServer http;
  // Guards challenge and grants, which the two route handlers share and which the test reads
  // through forms().
  std::mutex mutex;
  std::string challenge;
  std::vector<velkor::config::oauth::QueryParams> grants;  // every form the token endpoint received

  AuthorizationServer() {
    http.route("GET", "/authorize", [this](const velkor::testing::ReceivedRequest& req, velkor::testing::HttpResponder& out) {
      auto q = velkor::config::oauth::form_decode(req.target.substr(req.target.find('?') + 1)).value();
      {
        // The inner block releases the lock before the redirect is sent.
        std::lock_guard lock(mutex);
        // Kept for the token endpoint, which can then check that the code is redeemed by whoever
        // began the sign-in.
        challenge = q["code_challenge"];
      }
      // The state is handed back as it came, so the callback can match the answer to the sign-in
      // that was begun.
      out.respond(302, {{"Location", q["redirect_uri"] + "?state=" + q["state"] + "&code=the-code"}}, "");
    });
    http.route("POST", "/token", [this](const velkor::testing::ReceivedRequest& req, velkor::testing::HttpResponder& out) {
      auto form = velkor::config::oauth::form_decode(req.body).value();
      // Held until the answer is sent, so the count that numbers the tokens still belongs to this
      // form.
      std::lock_guard lock(mutex);
      // Recorded before the checks, so a refused form shows up in forms() too and uses up a
      // number.
      grants.push_back(form);
      // PKCE: the challenge derived from the verifier sent here must equal the one that /authorize
      // received.
      const bool code_ok = form["grant_type"] == "authorization_code" && form["code"] == "the-code" &&
                           velkor::config::oauth::pkce_challenge(form["code_verifier"]) == challenge;
      // Any refresh token that is not empty is accepted here; the test itself checks afterwards
      // that it was the one issued first.
      const bool refresh_ok = form["grant_type"] == "refresh_token" && !form["refresh_token"].empty();
      if (!code_ok && !refresh_ok) {
        out.respond(400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})");
        return;
      }
      // The tokens are numbered by the forms received so far: the sign-in gets acc-1 and ref-1,
      // the first refresh acc-2 and ref-2. A token seen in a request therefore tells which grant
      // it came from.
      const std::string n = std::to_string(grants.size());
      out.respond(200, {{"Content-Type", "application/json"}},
                  R"({"access_token":"acc-)" + n + R"(","refresh_token":"ref-)" + n +
                      R"(","token_type":"Bearer","expires_in":3600})");
    });
  }
  // Returns a copy made under the lock, so the test can look through it while the server goes on
  // answering.
  std::vector<velkor::config::oauth::QueryParams> forms() {
    std::lock_guard lock(mutex);
    return grants;
  }
};

TEST_F(SettingsRequests, ASignedInProviderSendsItsTokenAndRefreshesItWhenDue) {
  AuthorizationServer issuer;
  auto runtime = std::make_shared<Runtime>();
  ASSERT_TRUE(runtime->start());
  // A reference to the application's own configuration location, so the edit counter and the vault
  // key used below are those the program works with.
  const config::ConfigLocation& where = state->services().config;
  oauth_signin::register_oauth_commands(
      registry, std::make_shared<oauth_signin::SignIns>(oauth_signin::SignInDeps{
                    .where = where,
                    .runtime = runtime,
                    .emit = [this](std::string_view event, std::string payload) { return shell->emit_all(event, std::move(payload)); }}));
  // Unlike page_calls it hands back the result, for commands whose refusal or answer the test has
  // to look at.
  auto invoke = [&](const std::string& name, const Json& args) { return registry.invoke(name, args); };

  // The custom provider as the form creates it: an address, no key, the sign-in's three fields.
  page_calls("create_custom_provider",
             {{"name", "custom-signin"}, {"displayName", "Signin"}, {"providerType", "custom"},
              {"baseUrl", first.base_url()}, {"apiKey", ""}, {"headers", Json::array()},
              {"oauth", {{"authorizeUrl", issuer.http.url("/authorize")}, {"tokenUrl", issuer.http.url("/token")},
                         {"clientId", "velkor-desktop"}, {"scopes", "openid offline_access"}}}});
  page_calls("add_provider_model", {{"provider", "custom-signin"}, {"modelId", "signed-model"}});
  // Sent twice: refused while the account is not signed in, accepted once it is.
  const Json pick = {{"model", "signed-model"}, {"provider", "custom-signin"}, {"mode", "default"}};
  auto refused = invoke("switch_model", pick);
  ASSERT_FALSE(refused.has_value());
  // The message asks the user to finish the account's OAuth sign-in first.
  EXPECT_EQ(refused.error(), "请先完成该账号的 OAuth 授权登录");

  // The sign-in: the page opens the address it is answered, the browser comes back to the callback.
  const Json begun = invoke("oauth_begin", {{"provider", "custom-signin"}}).value();
  // The authorization endpoint itself answers 302, so a 200 means the redirect was followed to a
  // page that answered.
  ASSERT_EQ(velkor::testing::follow_sign_in(begun.at("authorize_url").get<std::string>()), 200);
  // The result is reported as an event, which may come after the browser's page has been answered,
  // so the test polls for it before it asks for the status.
  ASSERT_TRUE(velkor::testing::wait_until([&] {
    for (const auto& [event, payload] : shell->emits()) {
      if (event == "oauth-login-result") return true;
    }
    return false;
  }, 30s));
  // Waiting proved just that a result came; this checks that it reports success for this provider.
  for (const auto& [event, payload] : shell->emits()) {
    if (event == "oauth-login-result") {
      EXPECT_EQ(Json::parse(payload), (Json{{"provider", "custom-signin"}, {"ok", true}, {"error", nullptr}}));
    }
  }
  EXPECT_EQ(invoke("oauth_status", {{"provider", "custom-signin"}}).value().at("logged_in"), true);
  page_calls("switch_model", pick);

  // Sends one message and gives back the authorization header of the request it caused. It gives
  // none unless exactly one new request arrived, so a missing or extra request fails the caller's
  // comparison.
  auto asked_with = [&](std::string message) -> std::optional<std::string> {
    // Serves as the baseline for the count and as the send id. Each successful call adds one
    // request, so the ids differ.
    const std::size_t before = first.request_count();
    first.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(text_answer("好的"))));
    auto answer = runs->submit({.message = std::move(message), .send_id = "s-" + std::to_string(before), .new_session = true});
    EXPECT_TRUE(answer && answer->reply.success) << (answer ? answer->reply.message : answer.error().text);
    const auto requests = first.requests();
    if (requests.size() != before + 1) return std::nullopt;
    EXPECT_EQ(Json::parse(requests.back().body).value("model", ""), "signed-model");
    return requests.back().header("authorization");
  };
  EXPECT_EQ(asked_with("你好"), "Bearer acc-1");
  EXPECT_EQ(issuer.forms().size(), 1U) << "a fresh token is used as it is";

  // The token falls due (its expiry within the last minute, as time would bring it): the next request
  // refreshes it first and carries the new one.
  {
    std::string text = velkor::testing::read_file(file);
    // Finds the first expiry in the file, which is enough here because a single provider has
    // signed in.
    const auto at = text.find("expires_at = ");
    ASSERT_NE(at, std::string::npos) << text;
    const auto end = text.find('\n', at);
    // Replaces up to the line break and keeps it, so the following entry stays on its own line.
    // The value 1 is far below what a fresh token gets, and the check for a greater one below
    // relies on that.
    text.replace(at, end - at, "expires_at = 1");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the poll below looks at the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    // Makes the program look at the changed file now, so the next message does not depend on when
    // it would notice by itself.
    state->services().settings->config_source()->poll_for_changes();
  }
  // Read after the edit made by hand, so the difference taken later covers the refresh and not the
  // test's own change.
  const std::uint64_t edits_before = where.edits->load();
  EXPECT_EQ(asked_with("继续"), "Bearer acc-2");
  const auto forms = issuer.forms();
  // Fatal, because the second form is indexed below. Two forms are the sign-in's code and one
  // refresh.
  ASSERT_EQ(forms.size(), 2U);
  EXPECT_EQ(forms[1].at("grant_type"), "refresh_token");
  EXPECT_EQ(forms[1].at("refresh_token"), "ref-1");
  EXPECT_EQ(forms[1].at("client_id"), "velkor-desktop");
  // Reads the segment back from the file with the vault key, so it shows what was saved and not
  // just what the program holds in memory.
  const auto stored = config::oauth::read_oauth_segment(file, "custom-signin", where.vault_key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "acc-2");
  // The refresh answer brought a new refresh token as well, and it has to replace ref-1 in the
  // file.
  EXPECT_EQ(stored->refresh_token, "ref-2");
  ASSERT_TRUE(stored->expires_at);
  EXPECT_GT(*stored->expires_at, 1);
  // Together with the read above: the token can be recovered with the vault key, but its text does
  // not appear in the file.
  EXPECT_EQ(velkor::testing::read_file(file).find("acc-2"), std::string::npos) << "stored sealed";
  // The refresh is a write of the program's own configuration: it goes through the same lock as every
  // other edit, and the models page's provider row shows the new expiry at once.
  EXPECT_EQ(where.edits->load() - edits_before, 1U);
  const Json providers = invoke("get_supported_providers", Json::object()).value();
  const auto row = std::find_if(providers.begin(), providers.end(), [](const Json& p) { return p.at("id") == "custom-signin"; });
  ASSERT_NE(row, providers.end());
  // Compared with the value read from the file, so the page's row and the stored segment must
  // agree.
  EXPECT_EQ(row->at("oauth").at("expires_at"), *stored->expires_at);
  // A third message uses the refreshed token again, and the count of forms stays at two: the new
  // expiry is in effect and no second refresh is made.
  EXPECT_EQ(asked_with("再来"), "Bearer acc-2");
  EXPECT_EQ(issuer.forms().size(), 2U);
  runtime->stop();
}

}  // namespace
}  // namespace velkor::shell::settings_requests_test
