/*
 * Checks how ClientFactory turns provider segments into clients, partly by looking inside the
 * transport it built and partly by sending requests to a mock server and reading what arrived
 * there. segment makes a minimal provider entry, transport_of finds the concrete transport behind
 * a client, and served_by points a one-model registry at a server that answers all three
 * protocols. Tests with a registry of their own fill it first, then build the factory, then ask
 * for clients; where a registry is changed afterwards, a new factory is built from it. The fixture
 * gives each test its own TempHome.
 */
#include <gtest/gtest.h>

#include "llm/client_factory.hpp"
#include "llm/providers/opencode_session.hpp"
#include "llm/providers/registry.hpp"
#include "transport_test_util.hpp"

namespace velkor::llm::testing {
namespace {

// A segment with just a name, a kind, a key and model ids. The base URL, transport and headers
// stay at their defaults, so a test sets only what it is about.
config::ProviderConfig segment(std::string name, ProviderKind kind, std::vector<std::string> models) {
  config::ProviderConfig s;
  s.name = std::move(name);
  s.provider_type = kind;
  // Built from s.name because name has been moved from by now. The key follows the segment, as in
  // "key-relay", so a test can tell which segment a transport took its key from.
  s.api_key = "key-" + s.name;
  for (auto& id : models) s.models.push_back(config::ModelEntry{.id = std::move(id)});
  return s;
}

// Gives null if the client is not an LlmClient or its transport is not a T, so the same call
// proves which protocol was chosen. The pointer owns nothing: the client has to be kept while it
// is used.
template <typename T>
const T* transport_of(const std::shared_ptr<ApiClient>& client) {
  const auto* llm = dynamic_cast<const LlmClient*>(client.get());
  return llm == nullptr ? nullptr : dynamic_cast<const T*>(llm->transport().get());
}

// The expiry is in seconds since the epoch, one hour (3600 s) from now, so the token stays valid
// for the length of a test.
config::ProviderOAuth valid_oauth(std::string token) {
  config::ProviderOAuth oauth;
  oauth.access_token = std::move(token);
  oauth.expires_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  return oauth;
}

class ClientFactoryTest : public ::testing::Test {
 protected:
  velkor::testing::TempHome home;  // the OpenCode session file lands in this data directory
};

TEST_F(ClientFactoryTest, DefaultsFromTheProviderAndNamesOfClientAndTransport) {
  config::ModelRegistry registry;
  registry.providers.push_back(segment("my-kimi", ProviderKind::Kimi, {"kimi-k2.5"}));
  registry.providers.push_back(segment("relay", ProviderKind::Custom, {"m"}));
  registry.providers.back().base_url = "https://relay.example/v1";
  // Given as B, then A, but expected below as A, then B.
  registry.providers.back().extra_headers = {{"B", "2"}, {"A", "1"}};
  ClientFactory factory(registry);

  auto kimi = factory.create_client_for("my-kimi", "kimi-k2.5");
  ASSERT_TRUE(kimi) << kimi.error().to_string();
  const auto* t = transport_of<ChatCompletionsTransport>(*kimi);
  ASSERT_NE(t, nullptr);
  const auto provider = ProviderRegistry::builtin().get("kimi");
  // The segment named no base URL, so the provider's default has to fill it in.
  EXPECT_EQ(t->config().base_url, provider->default_base_url());
  EXPECT_EQ((*kimi)->provider_name(), "my-kimi");
  EXPECT_EQ((*kimi)->model_name(), "kimi-k2.5");
  EXPECT_EQ((*kimi)->provider_kind(), ProviderKind::Kimi);

  auto relay = factory.create_client_for("relay", "m");
  ASSERT_TRUE(relay);
  const auto* r = transport_of<ChatCompletionsTransport>(*relay);
  ASSERT_NE(r, nullptr);
  // Two names are in play: the transport reports the provider kind's, "custom", and the client
  // reports the segment's, "relay".
  EXPECT_EQ(r->provider_name(), "custom");
  EXPECT_EQ((*relay)->provider_name(), "relay");
  EXPECT_EQ(r->config().base_url, "https://relay.example/v1");
  // With fewer than two headers, size() - 2 below would wrap to a huge index, so the size is
  // asserted first. The checks count from the end because other headers may stand in front of the
  // segment's.
  ASSERT_GE(r->config().quirks.extra_headers.size(), 2u);
  const auto& headers = r->config().quirks.extra_headers;
  EXPECT_EQ(headers[headers.size() - 2], (std::pair<std::string, std::string>{"A", "1"}));
  EXPECT_EQ(headers.back(), (std::pair<std::string, std::string>{"B", "2"}));
}

TEST_F(ClientFactoryTest, LookupFailures) {
  config::ModelRegistry registry;
  // Two segments share a name. "a" is found in the first, while "b", listed only in the second, is
  // not: the first match decides and the search does not go on.
  registry.providers.push_back(segment("dup", ProviderKind::OpenAI, {"a"}));
  registry.providers.push_back(segment("dup", ProviderKind::OpenAI, {"b"}));
  ClientFactory factory(registry);
  EXPECT_TRUE(factory.create_client_for("dup", "a"));
  EXPECT_EQ(factory.create_client_for("dup", "b").error().to_string(), "LLM error: model 'b' not found for provider 'dup'");
  // Known to the provider's own catalogue, but not listed in the segment.
  EXPECT_EQ(factory.create_client_for("dup", "gpt-4o").error().to_string(),
            "LLM error: model 'gpt-4o' not found for provider 'dup'");
  // The registry lists providers but names no main model.
  EXPECT_EQ(factory.create_main_client().error().to_string(), "Config error: no model configured");
}

TEST_F(ClientFactoryTest, TransportKindFromTheEntryOrTheProvider) {
  config::ModelRegistry registry;
  // One segment, two protocols: "plain" names no transport and gets chat completions from the
  // Custom kind, while "via-messages" names Anthropic and gets that.
  auto s = segment("relay", ProviderKind::Custom, {"plain", "via-messages"});
  s.models[1].transport = TransportKind::Anthropic;
  s.extra_headers = {{"X-Team", "core"}};
  s.reasoning_effort = "high";
  s.base_url = "https://relay.example";
  // push_back copies the segment, so its fields have to be set before this line; later changes to
  // s would not reach the registry.
  registry.providers.push_back(s);
  auto claude = segment("claude", ProviderKind::Anthropic, {"claude-x"});
  registry.providers.push_back(claude);
  ClientFactory factory(registry);

  auto plain = factory.create_client_for("relay", "plain");
  EXPECT_NE(transport_of<ChatCompletionsTransport>(*plain), nullptr);
  auto messages = factory.create_client_for("relay", "via-messages");
  const auto* a = transport_of<AnthropicTransport>(*messages);
  ASSERT_NE(a, nullptr);
  // Effort, key and headers are set on the segment, not on the model entry, and must reach a
  // transport that only the entry asked for.
  EXPECT_EQ(a->config().effort, "high");
  EXPECT_EQ(a->config().api_key, "key-relay");
  EXPECT_EQ(a->config().extra_headers.back(), (std::pair<std::string, std::string>{"X-Team", "core"}));
  EXPECT_EQ((*messages)->provider_name(), "relay");
  // Here the entry names no transport, so the Anthropic kind itself decides.
  EXPECT_NE(transport_of<AnthropicTransport>(*factory.create_client_for("claude", "claude-x")), nullptr);
}

TEST_F(ClientFactoryTest, OAuthTokensAreResolvedByTheTransportForEveryCall) {
  config::ModelRegistry registry;
  // Two models on one account, so that the token is checked in both a Responses and a chat
  // transport.
  auto s = segment("acct", ProviderKind::OpenAI, {"resp-model", "chat-model"});
  s.models[0].transport = TransportKind::Responses;
  s.models[0].responses = config::ResponseOptions{.store = false};
  s.oauth = valid_oauth("tok-1");
  registry.providers.push_back(s);
  ClientFactory factory(registry);

  auto resp = factory.create_client_for("acct", "resp-model");
  const auto* r = transport_of<ResponsesTransport>(*resp);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->config().token_source.has_value());
  // segment() gave this provider "key-acct", yet the transport holds no key: with OAuth set, the
  // token source takes its place.
  EXPECT_EQ(r->config().api_key, "");
  EXPECT_EQ(r->config().options.store, false);

  auto chat = factory.create_client_for("acct", "chat-model");
  const auto* c = transport_of<ChatCompletionsTransport>(*chat);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->token_source().has_value());
  EXPECT_EQ(c->token_source()->oauth.access_token, "tok-1");

  // An expired token does not fail the build: the call fails with the resolver's text and sends nothing.
  registry.providers[0].oauth->expires_at = 1;
  // The server is here to show that nothing arrives. Without it, a request that was sent by
  // mistake would go unnoticed.
  MockModelServer server;
  registry.providers[0].base_url = server.base_url();
  // The registry has changed since the first factory was built, so a new one is made from it.
  auto expired = ClientFactory(registry).create_client_for("acct", "chat-model");
  ASSERT_TRUE(expired);
  Collected got;
  auto status = (*expired)->call(user_request("hi"), {}, got.callback());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().to_string(),
            "LLM error: OAuth token expired; persistent credentials or a fresh in-memory token are required");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ClientFactoryTest, OpencodeGoClientsCarryTheFactorysSessionHeader) {
  config::ModelRegistry registry;
  registry.providers.push_back(segment("go", ProviderKind::OpencodeGo, {"grok-4.5", "glm-5"}));
  registry.providers.push_back(segment("ds", ProviderKind::DeepSeek, {"deepseek-chat"}));
  // Two session files in separate directories stand for two installations. The expected id is read
  // from mine instead of being written out, and the two ids must differ.
  const auto mine = std::make_shared<const OpencodeSession>(home.root() / "a" / kOpencodeSessionFile);
  const auto other = std::make_shared<const OpencodeSession>(home.root() / "b" / kOpencodeSessionFile);
  // Builds a fresh factory, sets the session before asking for the client, and looks for the
  // header in the transport's configuration without sending anything. An absent header gives
  // nullopt, which is the wanted result for a null session and for another provider.
  const auto header_of = [&](const std::shared_ptr<const OpencodeSession>& session, std::string_view provider,
                             std::string_view model) -> std::optional<std::pair<std::string, std::string>> {
    ClientFactory factory(registry);
    factory.set_opencode_session(session);
    auto client = factory.create_client_for(provider, model);
    // EXPECT and not ASSERT, since gtest's fatal checks return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(client) << client.error().to_string();
    HeaderPairs headers;
    if (const auto* r = transport_of<ResponsesTransport>(*client)) headers = r->config().quirks.extra_headers;
    else if (const auto* c = transport_of<ChatCompletionsTransport>(*client)) headers = c->config().quirks.extra_headers;
    else ADD_FAILURE() << model << ": neither a Responses nor a chat transport";
    for (const auto& h : headers)
      if (h.first == kOpencodeSessionHeader) return h;
    return std::nullopt;
  };
  const std::pair<std::string, std::string> expected{kOpencodeSessionHeader, mine->id()};
  EXPECT_EQ(header_of(mine, "go", "grok-4.5"), expected);  // Responses
  EXPECT_EQ(header_of(mine, "go", "glm-5"), expected);     // chat completions
  EXPECT_NE(header_of(other, "go", "glm-5"), expected) << "another installation's factory sends its own id";
  EXPECT_EQ(header_of(nullptr, "go", "glm-5"), std::nullopt);
  EXPECT_EQ(header_of(mine, "ds", "deepseek-chat"), std::nullopt) << "only OpenCode Go is told the session";
}

// What OpenCode Go receives: the session on every request of an OpenCode Go segment, whichever protocol the
// model entry names, also one other than the model's own.
TEST_F(ClientFactoryTest, EveryOpencodeGoRequestNamesTheSession) {
  MockModelServer server;
  MockAnswer answer;
  answer.text = {"x"};
  // Each protocol gets a valid answer, so a client on the wrong path would still succeed; the path
  // check at the end is what catches it.
  for (auto p : {WireProtocol::ChatCompletions, WireProtocol::Responses, WireProtocol::Messages})
    server.set_fallback(p, MockReply::sse(sse_body(p, answer)));
  const auto session = std::make_shared<const OpencodeSession>(home.root() / kOpencodeSessionFile);
  struct Case {
    const char* model;
    std::optional<TransportKind> transport;
    const char* path;
  };
  // With no transport named, the model decides: glm-5 goes to chat completions and grok-4.5 to
  // Responses. The other rows push a model over a protocol that is not its own.
  const Case cases[] = {
      {"glm-5", std::nullopt, "/v1/chat/completions"},
      {"grok-4.5", std::nullopt, "/v1/responses"},
      {"grok-4.5", TransportKind::ChatCompletions, "/v1/chat/completions"},
      {"glm-5", TransportKind::Responses, "/v1/responses"},
      {"glm-5", TransportKind::Anthropic, "/v1/messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.transport ? " over " + std::string(c.path) : ""));
    config::ModelRegistry registry;
    registry.providers.push_back(segment("go", ProviderKind::OpencodeGo, {c.model}));
    registry.providers[0].base_url = server.base_url();
    registry.providers[0].models[0].transport = c.transport;
    ClientFactory factory(registry);
    factory.set_opencode_session(session);
    auto client = factory.create_client_for("go", c.model);
    ASSERT_TRUE(client) << client.error().to_string();
    auto answered = (*client)->collect(user_request("hi"));
    ASSERT_TRUE(answered) << answered.error().to_string();
    // The server is shared by all rounds and each round sends one request, so the last one
    // recorded belongs to this round.
    const auto request = server.requests().back();
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.header(kOpencodeSessionHeader), session->id());
  }
}

TEST_F(ClientFactoryTest, ConfigurationTextAndMainBinding) {
  MockModelServer server;
  MockAnswer answer;
  answer.text = {"from text"};
  server.set_fallback(WireProtocol::ChatCompletions, MockReply::sse(chat_completions_sse(answer)));
  // The text is put together at run time because the server's address is not known before. The
  // model line gives an id alone; the segment that lists "m1" supplies the provider, the key and
  // the address.
  const std::string text = "model = \"m1\"\n\n[[providers]]\nname = \"local-seg\"\nprovider_type = \"custom\"\n"
                           "api_key = \"k\"\nbase_url = \"" + server.base_url() + "\"\n\n[[providers.models]]\nid = \"m1\"\n";
  auto factory = ClientFactory::from_text(text);
  auto client = factory.create_main_client();
  ASSERT_TRUE(client) << client.error().to_string();
  EXPECT_EQ((*client)->provider_name(), "local-seg");
  auto events = (*client)->collect(user_request("hi"));
  ASSERT_TRUE(events) << events.error().to_string();
  EXPECT_EQ(only<stream::TextDelta>(*events).at(0).text, "from text");
  // Bad text still gives a factory: here providers is a number instead of a list of tables, and
  // the failure shows in registry().
  EXPECT_FALSE(ClientFactory::from_text("providers = 5").registry());
}

// One segment "seg" of `kind` with the model "m", served by `server`, which answers every protocol.
config::ModelRegistry served_by(MockModelServer& server, ProviderKind kind) {
  MockAnswer answer;
  answer.text = {"x"};
  // Setting the fallbacks again on the same server is harmless, which matters as one test calls
  // this once per round. The registry holds nothing of the server but its address, so the server
  // has to outlive the requests.
  for (auto p : {WireProtocol::ChatCompletions, WireProtocol::Responses, WireProtocol::Messages})
    server.set_fallback(p, MockReply::sse(sse_body(p, answer)));
  config::ModelRegistry registry;
  registry.providers.push_back(segment("seg", kind, {"m"}));
  registry.providers[0].base_url = server.base_url();
  return registry;
}

TEST_F(ClientFactoryTest, TheOutputLimitSentIsTheModelEntrysInEveryProtocol) {
  MockModelServer server;
  config::ModelRegistry registry = served_by(server, ProviderKind::Custom);
  registry.providers[0].models[0].max_tokens = 1234;
  // The limit is the same number under different names: Responses calls it max_output_tokens, the
  // other two max_tokens.
  const std::pair<TransportKind, const char*> kinds[] = {{TransportKind::ChatCompletions, "max_tokens"},
                                                         {TransportKind::Responses, "max_output_tokens"},
                                                         {TransportKind::Anthropic, "max_tokens"}};
  for (const auto& [kind, field] : kinds) {
    SCOPED_TRACE(field);
    registry.providers[0].models[0].transport = kind;
    // The factory is built inside the loop, after the entry's transport was changed for this
    // round.
    auto client = ClientFactory(registry).create_client_for("seg", "m");
    ASSERT_TRUE(client) << client.error().to_string();
    ASSERT_TRUE((*client)->collect(user_request("hi")));
    const Json body = Json::parse(server.requests().back().body);
    // value gives 0 if the field is missing, so a limit that was not sent fails as 0 against 1234
    // instead of throwing.
    EXPECT_EQ(body.value(field, 0), 1234);
  }
}

// The headers a provider segment names go with every request of every provider kind, in each protocol the
// kind speaks, after the provider's own.
TEST_F(ClientFactoryTest, EveryProviderKindSendsTheSegmentsExtraHeaders) {
  MockModelServer server;
  for (const ProviderKind kind : ProviderKind::kAll) {
    // Two rounds for each kind: first with no transport on the entry, so the kind picks its own,
    // then with Responses named.
    for (const std::optional<TransportKind> transport :
         {std::optional<TransportKind>(), std::optional<TransportKind>(TransportKind::Responses)}) {
      SCOPED_TRACE(std::string(kind.id()) + (transport ? " over responses" : ""));
      config::ModelRegistry registry = served_by(server, kind);
      registry.providers[0].extra_headers = {{"X-Team", "core"}, {"X-Trace", "t-1"}};
      registry.providers[0].models[0].transport = transport;
      auto client = ClientFactory(registry).create_client_for("seg", "m");
      ASSERT_TRUE(client) << client.error().to_string();
      // The rounds all send the same headers, so a request left from an earlier round would pass
      // the checks below. Counting before and after proves that this call sent exactly one request
      // and that the last one is its own.
      const std::size_t before = server.request_count();
      auto answered = (*client)->collect(user_request("hi"));
      ASSERT_TRUE(answered) << answered.error().to_string();
      ASSERT_EQ(server.request_count(), before + 1);
      const auto request = server.requests().back();
      EXPECT_EQ(request.header("X-Team"), "core");
      EXPECT_EQ(request.header("X-Trace"), "t-1");
    }
  }
}

}  // namespace
}  // namespace velkor::llm::testing
