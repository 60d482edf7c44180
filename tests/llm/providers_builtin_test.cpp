// The built-in providers: identity, catalogues, quirks, protocol choice and the transport settings they
// derive from a configured segment.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "config/provider_config.hpp"
#include "llm/providers/opencode_session.hpp"
#include "llm/providers/registry.hpp"
#include "support/temp_env.hpp"

namespace velkor::llm {
namespace {

// The registry is built on the first call and shared by later ones. An unknown id is recorded as a
// failure but still comes back as null, because a function that returns a value cannot use ASSERT;
// callers that dereference the result at once must pass a known id.
std::shared_ptr<const Provider> provider(std::string_view id) {
  static const ProviderRegistry registry = ProviderRegistry::builtin();
  auto p = registry.get(id);
  EXPECT_TRUE(p) << id;
  return p;
}

// A span has no equality operator, so the views are copied into a vector that can be compared and
// printed. The characters themselves are not copied.
std::vector<std::string_view> as_vector(std::span<const std::string_view> s) { return {s.begin(), s.end()}; }

// Compares what each provider reports about itself with one table row. The default model need not
// come first in the catalogue, which is why its index is part of the row: MiniMax has it at 1,
// OpenCode Go at 10.
TEST(BuiltinProviders, IdentityEndpointAndCredentials) {
  struct Case {
    std::string_view id, display_name, url_scheme, url_path, header, prefix, default_model;
    std::size_t default_row;  // index of the default model in the catalogue
  };
  const Case cases[] = {
      {"kimi", "Kimi", "https://", "/coding/v1", "x-api-key", "", "kimi-for-coding", 0},
      {"qwen", "Qwen", "https://", "/compatible-mode/v1", "authorization", "Bearer ", "qwen-plus", 0},
      {"local", "Local", "http://", "/v1", "", "", "", 0},
      {"zhipu", "Zhipu", "https://", "/api/paas/v4", "authorization", "Bearer ", "glm-4-flash", 0},
      {"custom", "Custom（自定义/中转站）", "https://", "/v1", "authorization", "Bearer ", "custom-model", 0},
      {"google", "Google", "https://", "/v1beta", "x-goog-api-key", "", "gemini-2.5-pro", 0},
      {"openai", "OpenAI", "https://", "/v1", "authorization", "Bearer ", "gpt-4o", 0},
      {"minimax", "MiniMax", "https://", "/v1", "authorization", "Bearer ", "MiniMax-M2.7", 1},
      {"stepfun", "StepFun", "https://", "/v1", "authorization", "Bearer ", "step-3.7-flash", 1},
      {"deepseek", "DeepSeek", "https://", "", "authorization", "Bearer ", "deepseek-flash", 0},
      {"anthropic", "Anthropic", "https://", "", "x-api-key", "", "claude-sonnet-5", 0},
      {"bytedance", "ByteDance", "https://", "/api/v3", "authorization", "Bearer ", "doubao-1-5-pro-32k", 0},
      {"openrouter", "OpenRouter", "https://", "/api/v1", "authorization", "Bearer ", "openrouter/auto", 0},
      {"opencode-go", "OpenCode Go", "https://", "/zen/go/v1", "authorization", "Bearer ", "deepseek-v4-flash", 10},
      {"xai", "xAI", "https://", "/v1", "authorization", "Bearer ", "grok-4.6", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto p = provider(c.id);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->id(), c.id);
    EXPECT_EQ(p->display_name(), c.display_name);
    const std::string_view url = p->default_base_url();
    // Stops here on a wrong scheme, since the next step cuts off the scheme by its length.
    ASSERT_TRUE(url.starts_with(c.url_scheme)) << url;
    // The path is exactly as given: after the host there is this path and nothing else.
    const std::string_view after_scheme = url.substr(c.url_scheme.size());
    // Without a slash find() gives npos, and substr() would throw on it; min() turns it into the
    // length, which yields an empty path. For "host/v1" the slash is at 4 and the path is "/v1";
    // for "host" the length 4 gives "".
    EXPECT_EQ(after_scheme.substr(std::min(after_scheme.find('/'), after_scheme.size())), c.url_path) << url;
    EXPECT_EQ(p->auth_header(), c.header);
    EXPECT_EQ(p->auth_prefix(), c.prefix);
    EXPECT_EQ(p->default_model(), c.default_model);
    // Guards the index on the next line.
    ASSERT_GT(p->models().size(), c.default_row);
    EXPECT_EQ(p->models()[c.default_row].id, c.default_model);
    // Each built-in provider has a kind, and the kind's id leads back to the same provider id.
    EXPECT_EQ(p->kind().has_value(), true);
    EXPECT_EQ(p->kind()->id(), c.id);
  }
  // For Local the whole address is pinned; for the others the table fixes scheme and path but not
  // the host.
  EXPECT_EQ(provider("local")->default_base_url(), "http://localhost:11434/v1");
}

TEST(BuiltinProviders, EveryRowStreamsAndNoneGeneratesImages) {
  std::size_t rows = 0;
  for (const auto& info : ProviderRegistry::builtin().list_info()) {
    for (const ModelSpec& row : provider(info.id)->models()) {
      EXPECT_TRUE(row.supports_streaming) << row.id;
      EXPECT_FALSE(row.supports_image_generation) << row.id;
      EXPECT_GT(row.context_window, 0u) << row.id;
      // A default effort is optional, but when a row has one it must be among the efforts that row
      // lists, as "high" is in low, high, max.
      if (row.default_effort) {
        EXPECT_NE(std::ranges::find(row.reasoning_efforts, *row.default_effort), row.reasoning_efforts.end()) << row.id;
      }
      ++rows;
    }
  }
  // 35 rows belong to opencode-go, as counted in the next test, and 25 to all other providers
  // together. A row added to or removed from any catalogue changes this sum, and the total also
  // proves that the loops above ran.
  EXPECT_EQ(rows, 25u + 35u);
}

// Spot checks of full rows, each looked up by provider and model id. The provider matters:
// "deepseek-v4-flash" is an alias of DeepSeek's "deepseek-flash" but the id of a row of its own
// under opencode-go.
TEST(BuiltinProviders, CatalogueRowsWithCapabilities) {
  struct Case {
    std::string_view provider, id;
    std::vector<std::string_view> aliases;
    std::uint32_t context;
    bool vision, audio;
    std::vector<std::string_view> efforts;
    std::optional<std::string_view> default_effort;
  };
  const std::vector<std::string_view> lmh{"low", "medium", "high"};
  // Efforts and default effort are independent: gemini-2.5-pro lists three efforts without a
  // default. Local's row has an empty id and is named by its aliases.
  const Case cases[] = {
      {"qwen", "qwen-turbo", {"qwen-fast"}, 32768, false, false, {}, {}},
      {"local", "", {"local", "default"}, 128000, false, false, {}, {}},
      {"google", "gemini-2.5-pro", {"google", "default"}, 2000000, true, false, lmh, {}},
      {"openai", "gpt-4o-mini", {"openai-mini"}, 128000, true, true, {}, {}},
      {"minimax", "MiniMax-M3", {"minimaxM3", "m3"}, 250000, true, false, {}, {}},
      {"stepfun", "step-5-preview", {"stepfun", "default", "step-5"}, 1000000, true, false, lmh, {}},
      {"stepfun", "step-3.5-flash", {"step-3.5", "step-3.5-flash-2603"}, 256000, false, false, lmh, {}},
      {"deepseek",
       "deepseek-flash",
       {"deepseek", "default", "deepseek-v4-flash", "deepseek-v4-flash-vision-exp", "deepseek-vision", "flash-vision"},
       1000000, true, false, {"low", "high", "max"}, "high"},
      {"deepseek", "deepseek-v4-pro", {"deepseek-pro"}, 1000000, false, false, {"low", "high", "max"}, "high"},
      {"anthropic", "claude-opus-4-8", {"opus", "claude-opus"}, 200000, true, false,
       {"low", "medium", "high", "xhigh", "max"}, "high"},
      {"anthropic", "claude-haiku-4-5-20251001", {"haiku", "claude-haiku"}, 200000, true, false, {}, {}},
      {"xai", "grok-4.6", {"grok", "default"}, 500000, true, false, {"low", "medium", "high", "xhigh"}, "high"},
      {"xai", "grok-4.3", {}, 1000000, true, false, lmh, "high"},
      {"xai", "grok-build-0.1", {}, 256000, true, false, {}, {}},
      {"opencode-go", "muse-spark-1.2-contributor", {}, 1048576, true, false, {}, {}},
      {"opencode-go", "glm-5", {}, 202752, false, false, {}, {}},
      {"opencode-go", "qwen3.5-plus", {}, 262144, true, false, {}, {}},
  };
  const ProviderRegistry registry = ProviderRegistry::builtin();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + std::string(c.id));
    const ModelSpec* row = registry.find_model_for_provider(c.provider, c.id);
    // The checks below dereference the row, so a failed lookup has to end the test.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->id, c.id);
    EXPECT_EQ(as_vector(row->aliases), c.aliases);
    EXPECT_EQ(row->context_window, c.context);
    EXPECT_EQ(row->supports_vision, c.vision);
    EXPECT_EQ(row->supports_audio, c.audio);
    // Order counts as well, because the lists are compared as vectors.
    EXPECT_EQ(as_vector(row->reasoning_efforts), c.efforts);
    EXPECT_EQ(row->default_effort, c.default_effort);
  }
  const auto go = provider("opencode-go")->models();
  // front() and back() need a non-empty list, so the size is asserted first.
  ASSERT_EQ(go.size(), 35u);
  EXPECT_EQ(go.front().id, "qwen3.7-max");
  EXPECT_EQ(go.back().id, "qwen3.5-plus");
  // A set drops duplicates: 35 distinct ids from 35 rows means that no id occurs twice.
  std::set<std::string_view> ids;
  for (const ModelSpec& row : go) {
    EXPECT_TRUE(row.aliases.empty());
    ids.insert(row.id);
  }
  EXPECT_EQ(ids.size(), 35u);
}

// The expected value of each quirk is worked out from the id, so a provider is checked both for
// the quirks it has and for those it must not have. A newly registered provider is expected to
// have none until it is named here.
TEST(BuiltinProviders, Quirks) {
  for (const auto& info : ProviderRegistry::builtin().list_info()) {
    SCOPED_TRACE(info.id);
    const ProviderQuirks q = provider(info.id)->quirks();
    const std::string_view id = info.id;
    // The eight providers that are sent a reasoning effort. A model row listing efforts is not
    // enough by itself; this switch belongs to the provider.
    const bool effort = id == "kimi" || id == "deepseek" || id == "anthropic" || id == "custom" || id == "google" ||
                        id == "stepfun" || id == "openrouter" || id == "xai";
    EXPECT_EQ(q.send_reasoning_effort, effort);
    EXPECT_EQ(q.thinking_mode, id == "kimi" || id == "deepseek");
    EXPECT_EQ(q.tool_sanitizer != nullptr, id == "kimi");
    EXPECT_EQ(q.user_agent, id == "kimi" ? std::optional<std::string_view>("velkor/0.1.0") : std::nullopt);
    EXPECT_EQ(q.cache_hit_field, id == "deepseek" ? "prompt_cache_hit_tokens" : "");
    // The version header is one of Anthropic's quirks, yet it does not show up in the headers of
    // its transport settings; AnthropicBuildsMessagesSettings below pins that.
    const HeaderPairs headers = id == "anthropic" ? HeaderPairs{{"anthropic-version", "2023-06-01"}} : HeaderPairs{};
    EXPECT_EQ(q.extra_headers, headers);
    const std::vector<std::string_view> tags =
        id == "minimax" ? std::vector<std::string_view>{"function_call", "tool", "action"}
                        : std::vector<std::string_view>{};
    EXPECT_EQ(as_vector(q.extra_tool_tags), tags);
    EXPECT_TRUE(q.strip_body_fields.empty());
    EXPECT_FALSE(q.omit_effort_with_tools);
    EXPECT_FALSE(q.use_max_completion_tokens);
  }
}

// The protocol can depend on the model name as well as on the provider, so each case asks with
// both.
TEST(BuiltinProviders, ProtocolChoice) {
  struct Case {
    std::string_view provider, model;
    TransportKind kind;
  };
  // Anthropic ignores the model, even an empty or foreign one. OpenCode Go matches some names in
  // full, so "grok-4.5" goes to Responses but "grok-4.5-fast" does not, and others by the prefix
  // "muse-spark-", where the dash and the lower case both count. The same "grok-4.6" uses chat
  // completions under xai.
  const Case cases[] = {
      {"anthropic", "claude-sonnet-5", TransportKind::Anthropic},
      {"anthropic", "", TransportKind::Anthropic},
      {"anthropic", "gpt-4o", TransportKind::Anthropic},
      {"opencode-go", "grok-4.5", TransportKind::Responses},
      {"opencode-go", "grok-4.6", TransportKind::Responses},
      {"opencode-go", "gpt-5.6-luna", TransportKind::Responses},
      {"opencode-go", "muse-spark-", TransportKind::Responses},
      {"opencode-go", "muse-spark-1.3-contributor", TransportKind::Responses},
      {"opencode-go", "grok-4.5-fast", TransportKind::ChatCompletions},
      {"opencode-go", "gpt-5.6-luna2", TransportKind::ChatCompletions},
      {"opencode-go", "muse-spark", TransportKind::ChatCompletions},
      {"opencode-go", "MUSE-SPARK-1.2", TransportKind::ChatCompletions},
      {"opencode-go", "deepseek-v4-flash", TransportKind::ChatCompletions},
      {"xai", "grok-4.6", TransportKind::ChatCompletions},
      {"openai", "gpt-4o", TransportKind::ChatCompletions},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provider(c.provider)->transport_for(c.model), c.kind) << c.provider << " " << c.model;
  }
  // The default is asked without a model, so opencode-go answers chat completions here although
  // some of its models use Responses.
  for (const auto& info : ProviderRegistry::builtin().list_info()) {
    EXPECT_EQ(provider(info.id)->default_transport(),
              info.id == "anthropic" ? TransportKind::Anthropic : TransportKind::ChatCompletions)
        << info.id;
  }
}

// Fills a segment with values that differ from the providers' own, so that a test can tell which
// side a setting came from. An empty base URL, the default, stands for "use the provider's
// address".
config::ProviderConfig segment(std::string base_url = {}) {
  config::ProviderConfig s;
  s.name = "my-segment";
  s.api_key = "sk-secret";
  s.base_url = std::move(base_url);
  s.auth_header = "x-own-header";
  s.auth_prefix = "Own ";
  s.timeout_secs = 77;
  s.reasoning_effort = "high";
  // Inserted out of order: the map sorts by name.
  s.extra_headers = {{"x-zeta", "z"}, {"x-alpha", "a"}};
  return s;
}

// Derives the settings and takes the chat completions form out of the variant. For a provider that
// yields another form, the check names it and std::get then throws, so this helper suits only
// pairs of provider and model that speak chat completions.
ChatCompletionsConfig chat(std::string_view id, const config::ProviderConfig& s, std::string_view model = "m-1") {
  const TransportConfig config = provider(id)->transport_config(s, model);
  EXPECT_TRUE(std::holds_alternative<ChatCompletionsConfig>(config)) << id;
  return std::get<ChatCompletionsConfig>(config);
}

// Shows how provider and segment are merged: address fallback, credential header and quirks come
// from the provider; key, time-out, effort and further headers from the segment.
TEST(BuiltinProviders, ChatTransportSettingsTakeSegmentValues) {
  const ChatCompletionsConfig c = chat("deepseek", segment());
  EXPECT_EQ(c.provider_name, "deepseek");
  EXPECT_EQ(c.segment_name, "my-segment");
  // The segment was built with an empty base URL, so the provider's address is used.
  EXPECT_EQ(c.base_url, provider("deepseek")->default_base_url());
  EXPECT_EQ(c.api_key, "sk-secret");
  // The model name goes through as given, without being replaced by one from the catalogue.
  EXPECT_EQ(c.model, "m-1");
  // Only Custom and Local take the segment's credential header.
  EXPECT_EQ(c.auth_header, "authorization");
  EXPECT_EQ(c.auth_prefix, "Bearer ");
  EXPECT_EQ(c.quirks.cache_hit_field, "prompt_cache_hit_tokens");
  // The segment's headers go with every provider's requests, after the provider's own.
  HeaderPairs headers = provider("deepseek")->quirks().extra_headers;
  // Appended rather than merged, so the provider's headers stay in front. DeepSeek has none of its
  // own, which leaves x-alpha and then x-zeta.
  headers.insert(headers.end(), {{"x-alpha", "a"}, {"x-zeta", "z"}});
  EXPECT_EQ(c.quirks.extra_headers, headers);
  EXPECT_EQ(c.reasoning_effort, "high");
  EXPECT_EQ(c.timeout_secs, 77u);
  EXPECT_EQ(c.provider_kind, ProviderKind::DeepSeek);

  EXPECT_EQ(chat("kimi", segment(" ")).base_url, " ");  // only an empty value falls back
  EXPECT_EQ(chat("kimi", segment("http://127.0.0.1:9/v1")).base_url, "http://127.0.0.1:9/v1");
  // An empty model stays empty; it is not filled in with the provider's default,
  // "kimi-for-coding".
  EXPECT_EQ(chat("kimi", segment(), "").model, "");
  // The segment's "x-own-header" and "Own " have no effect here either: Kimi keeps its own header
  // and its empty prefix.
  EXPECT_EQ(chat("kimi", segment()).auth_header, "x-api-key");
  EXPECT_EQ(chat("kimi", segment()).auth_prefix, "");
}

// For these two providers the segment may replace the credential header and the prefix. Each falls
// back separately when empty, so setting one does not reset the other.
TEST(BuiltinProviders, CustomAndLocalCredentialSettings) {
  struct Case {
    std::string_view provider, header, prefix, expected_header, expected_prefix;
  };
  // In the first row the header is replaced while the empty prefix falls back, so the key is sent
  // as "x-relay-key: Bearer sk-secret". Local's own values are both empty, so there is nothing to
  // fall back to and they stay empty.
  const Case cases[] = {
      {"custom", "x-relay-key", "", "x-relay-key", "Bearer "},  // an empty prefix cannot be configured
      {"custom", "", "", "authorization", "Bearer "},
      {"custom", "", "Token ", "authorization", "Token "},
      {"local", "", "", "", ""},
      {"local", "x-key", "K ", "x-key", "K "},
  };
  for (const Case& c : cases) {
    config::ProviderConfig s = segment();
    s.auth_header = std::string(c.header);
    s.auth_prefix = std::string(c.prefix);
    const ChatCompletionsConfig config = chat(c.provider, s);
    EXPECT_EQ(config.auth_header, c.expected_header) << c.provider << c.header << c.prefix;
    EXPECT_EQ(config.auth_prefix, c.expected_prefix) << c.provider << c.header << c.prefix;
  }
  // What a Local segment without header settings ends up sending.
  config::ProviderConfig local = segment();
  // segment() sets both fields, so they have to be emptied to get a segment without header
  // settings.
  local.auth_header.clear();
  local.auth_prefix.clear();
  const ChatCompletionsConfig lc = chat("local", local);
  // An empty header name makes resolve_auth choose "authorization" with "Bearer ", so a key set
  // for a local server is still sent.
  EXPECT_EQ(resolve_auth(lc.auth_header, lc.auth_prefix, lc.api_key),
            (std::pair<std::string, std::string>{"authorization", "Bearer sk-secret"}));
  // Without a key no credential header results, so a local server that needs none can be used with
  // an empty key.
  EXPECT_EQ(resolve_auth(lc.auth_header, lc.auth_prefix, ""), std::nullopt);

  // Custom adds no headers of its own, so the segment's two, sorted by name, are the whole list.
  const ChatCompletionsConfig custom = chat("custom", segment());
  EXPECT_EQ(custom.quirks.extra_headers, (HeaderPairs{{"x-alpha", "a"}, {"x-zeta", "z"}}));
  EXPECT_TRUE(custom.quirks.send_reasoning_effort);
}

TEST(BuiltinProviders, AnthropicBuildsMessagesSettings) {
  const TransportConfig config = provider("anthropic")->transport_config(segment(), "claude-opus-4-8");
  // std::get on the next line would throw for another alternative, so the form is asserted first.
  ASSERT_TRUE(std::holds_alternative<AnthropicConfig>(config));
  const auto& a = std::get<AnthropicConfig>(config);
  EXPECT_EQ(a.api_key, "sk-secret");
  EXPECT_EQ(a.base_url, provider("anthropic")->default_base_url());
  EXPECT_EQ(a.model, "claude-opus-4-8");
  // The segment's headers only; the transport adds its own version header.
  EXPECT_EQ(a.extra_headers, (HeaderPairs{{"x-alpha", "a"}, {"x-zeta", "z"}}));
  // The segment's reasoning effort, passed on under another field name.
  EXPECT_EQ(a.effort, "high");
  EXPECT_EQ(a.timeout_secs, 77u);
  EXPECT_EQ(a.provider_kind, ProviderKind::Anthropic);
}

// What the provider derives here depends on the segment and carries no session header, so settings
// used without going through the client factory lack one.
TEST(BuiltinProviders, OpencodeGoLeavesTheSessionToTheFactory) {
  const ChatCompletionsConfig first = chat("opencode-go", segment());
  EXPECT_EQ(first.quirks.extra_headers, (HeaderPairs{{"x-alpha", "a"}, {"x-zeta", "z"}}))
      << "the segment's headers alone: the client factory adds the installation's session";
  EXPECT_EQ(first.auth_header, "authorization");
}

// Takes one file through the states it can be in: missing, holding an id, holding an id with blank
// space around it, and blank.
TEST(OpencodeSession, FileKeepsTheIdAcrossRuns) {
  velkor::testing::TempDir dir;
  const auto file = dir / "data/opencode-session.txt";

  const std::string created = load_or_create_session_id(file);  // parent folder missing: created
  EXPECT_EQ(created.size(), 36u);
  EXPECT_EQ(velkor::testing::read_file(file), created);
  // The second call has to read the stored id back rather than make a new one.
  EXPECT_EQ(load_or_create_session_id(file), created);

  // Surrounding blank lines and spaces are dropped. The text itself is taken as it is: "abc-123"
  // is shorter than a created id and is still kept.
  dir.write("data/opencode-session.txt", "\n\n  abc-123 \n\n");
  EXPECT_EQ(load_or_create_session_id(file), "abc-123");

  // A file of nothing but white space counts as having no id. The new id is written over it, so
  // the next run finds it there.
  dir.write("data/opencode-session.txt", " \n\t ");
  const std::string replaced = load_or_create_session_id(file);
  EXPECT_EQ(replaced.size(), 36u);
  EXPECT_EQ(velkor::testing::read_file(file), replaced);
}

// One id per session object, fixed at its first use; objects over other files (another application's
// data folder) keep their own.
TEST(OpencodeSession, EachObjectKeepsTheIdOfItsFile) {
  velkor::testing::TempDir dir;
  // The two objects differ only in their folder; in_data_dir adds the same file name to both.
  const OpencodeSession mine(OpencodeSession::in_data_dir(dir / "a"));
  const OpencodeSession other(OpencodeSession::in_data_dir(dir / "b"));
  EXPECT_EQ(mine.file(), dir / "a" / "opencode-session.txt");
  // This first call settles the id and creates the file. The write further down must come after
  // it, or the object would pick up the changed text instead.
  const std::string id = mine.id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(other.id(), id);
  dir.write("a/opencode-session.txt", "changed-later");
  EXPECT_EQ(mine.id(), id) << "fixed at first use";
  // A new object over the same file has nothing remembered, so it reads the current content.
  EXPECT_EQ(OpencodeSession(mine.file()).id(), "changed-later");
}

// "blocker" is a plain file, so no folder can be made at that path, whatever rights the test runs
// with. The caller still gets a usable id instead of an error, but with nothing stored it cannot
// last beyond this run.
TEST(OpencodeSession, UnwritableFolderStillGivesAnId) {
  velkor::testing::TempDir dir;
  dir.write("blocker", "a file where a folder should be");
  const std::string id = load_or_create_session_id(dir / "blocker/opencode-session.txt");
  EXPECT_EQ(id.size(), 36u);
}

}  // namespace
}  // namespace velkor::llm
