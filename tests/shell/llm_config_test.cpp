// The model-configuration readers and status commands over real configuration files in a temporary home
// and the real application.
#include "app/model_settings/llm.hpp"
#include "src/commands/model_commands.hpp"
#include "app/application.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config_loader.hpp"
#include "core/command_registry.hpp"
#include "core/command_surface.hpp"
#include "session/session.hpp"
#include "app/model_settings/activation.hpp"
#include "app/config_file_tree.hpp"
#include "config/config_source.hpp"
#include "app/model_settings/model_switch.hpp"
#include "src/commands/config_settings.hpp"
#include "app/settings_service.hpp"
#include "support/log_capture.hpp"
#include "support/model_state_seam.hpp"
#include "support/temp_env.hpp"
#include "support/run_service_seam.hpp"

namespace velkor::shell::cfgcmd_test {
using namespace velkor::app::llm_config;
using namespace velkor::app;

namespace fs = std::filesystem;
using namespace llm_config;
using velkor::testing::LogCapture;
using velkor::testing::TempHome;
using RoleBinding = config::MainBinding;

// A model-settings answer with its error as the text the page is shown.
template <typename T>
std::expected<T, std::string> as_text(SettingsResult<T> answer) {
  // Only the error changes its type here: the settings error becomes its text, so a test can
  // compare the whole answer with one std::expected of a string.
  if (!answer) return std::unexpected(answer.error().to_string());
  // A void answer has nothing to move out, so it gets its own branch. With if constexpr the other
  // branch is dropped for void, where returning *answer as a value would not compile.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*answer);
  }
}

// A home with its own configuration file (the override of the state) and a registry of the commands.
struct Fixture {
  // The order of these members matters. Each initialiser reads the ones above it: the path comes
  // from the home, the application from the path. Destruction runs the other way, so the registry
  // and the application are gone before the temporary home is.
  TempHome home;
  // Only the path is made here. Until a test calls write() there is no file, which several tests
  // use as their starting state.
  fs::path file = home.config_home() / "velkor" / "providers.toml";
  Application state{Services::create(config::ConfigLocation(file))};
  CommandRegistry registry;

  // The body runs after all members are built, so deps() can already reach the services, model,
  // agents and runs of the application.
  Fixture() { register_llm_commands(registry, deps()); }

  // Made afresh on each call from the one application, so a test that calls the model functions
  // directly and a command run through the registry work on the same state.
  ModelSettingsDeps deps() { return model_settings_deps(state.services(), state.model(), state.agents(), state.runs()); }
  // An edit made outside the program, then the settings' next publication (what their watcher does).
  void write(std::string_view text) const {
    // The path is made relative to the home's root because write() is called on the home's own
    // directory.
    home.dir().write(fs::relative(file, home.root()), text);
    // Without this the commands that read the published settings would still answer from the text
    // before the edit. It also spares the tests any wait for the watcher.
    state.services().settings->republish();
  }
  // Runs a command that is expected to succeed. A refusal is recorded as a test failure together
  // with its text, and the placeholder string is returned so that the test goes on to its next
  // check.
  Json call(const std::string& name, const Json& args = Json::object()) const {
    auto answer = registry.invoke(name, args);
    EXPECT_TRUE(answer.has_value()) << name << ": " << (answer ? "" : answer.error());
    return answer.value_or(Json("<failed>"));
  }
  // The counterpart of call() for a command that must be refused. It returns the error text, or an
  // empty string after recording a failure if the command succeeded, so a later comparison with
  // the expected text fails too.
  std::string failure(const std::string& name, const Json& args = Json::object()) const {
    auto answer = registry.invoke(name, args);
    EXPECT_FALSE(answer.has_value()) << name << " answered " << (answer ? answer->dump() : "");
    return answer ? std::string() : answer.error();
  }
  // The connection a configure or switch would leave (the limit is not looked at here).
  void hold(const LlamaConfig& settings) { ASSERT_TRUE(state.model().activate(settings, 0, std::nullopt)); }
  // The connection as it stands.
  ModelConnection held() { return state.model().current().value(); }
};

// Model m1 is listed by both a and b, while m2 is listed by b alone, and the leader names m1
// without a provider. That makes the leader ambiguous until a test adds a provider or a last-used
// entry. Several tests edit this text by searching for exact lines and replacing a fixed number of
// characters, so a change in its spelling or spacing has to be carried over to them.
constexpr std::string_view kTwoSegments = R"(model = "m1"

[agent_models]
leader = "m1"

[[providers]]
name = "a"
provider_type = "openai"
api_key = "key-of-a-123"
base_url = "http://127.0.0.1:9/a"

[[providers.models]]
id = "m1"

[[providers]]
name = "b"
provider_type = "openai"
api_key = "key-of-b-123"
base_url = "http://127.0.0.1:9/b"

[[providers.models]]
id = "m1"

[[providers.models]]
id = "m2"
)";

TEST(LlmCommands, EveryCommandMatchesTheCommandList) {
  Fixture f;
  // Compares the registered commands with the command list; the joined mismatches are printed so
  // that one run shows them all.
  const auto report = check_command_surface(f.registry);
  EXPECT_TRUE(report.mismatches.empty()) << fmt::format("{}", fmt::join(report.mismatches, "\n"));
  // These names do not rest on the check above: a command missing from the registry fails here
  // whatever the report says.
  for (const char* name : {"is_llm_configured", "get_current_config", "get_effective_model", "get_context_limit",
                           "get_provider_context", "get_default_model", "list_models", "get_supported_providers",
                           "configure_llm", "switch_model", "list_provider_models", "add_provider_model",
                           "refresh_provider_models", "create_custom_provider", "update_custom_provider",
                           "remove_custom_provider", "get_capabilities", "set_capability", "set_capability_binding",
                           "get_vision_resolution"}) {
    EXPECT_TRUE(f.registry.contains(name)) << name;
  }
}

TEST(EffectiveBinding, RolesFollowTheirProviderTheLastUsedSegmentOrTheOnlyCandidate) {
  // agent_models and last_model are raw TOML lines set under the tables of those names. want is
  // either the provider and model pair or the exact error text.
  struct Case {
    const char* name;
    std::string agent_models;
    std::string last_model;
    std::string mode;
    std::expected<RoleBinding, std::string> want;
  };
  // A named provider wins if it lists the model, then the last-used entry, then a sole candidate.
  // So m1 alone is an error, with m1 = "b" as last used it goes to b, and m2 goes to b even when a
  // is named, since a does not list it. An exec role with no binding of its own takes the
  // leader's. The last two rows show that the top-level model, still m1 in the file, does not
  // stand in for a missing role binding.
  const std::vector<Case> cases = {
      {"bound provider", "leader = \"m1\"\nleader_provider = \"b\"", "", "leader", RoleBinding{"b", "m1"}},
      {"two segments, no provider", "leader = \"m1\"", "", "leader",
       std::unexpected("model 'm1' has multiple providers; provider binding is required")},
      {"last used decides", "leader = \"m1\"", "m1 = \"b\"", "leader", RoleBinding{"b", "m1"}},
      {"only candidate", "leader = \"m2\"", "", "leader", RoleBinding{"b", "m2"}},
      {"provider lacking the model falls to the only candidate", "leader = \"m2\"\nleader_provider = \"a\"", "",
       "leader", RoleBinding{"b", "m2"}},
      {"unknown model", "leader = \"nope\"", "", "leader", std::unexpected("model 'nope' not found")},
      {"exec follows the leader", "leader = \"m2\"", "", "exec", RoleBinding{"b", "m2"}},
      {"exec bound itself", "leader = \"m2\"\nexec = \"m1\"\nexec_provider = \"a\"", "", "exec",
       RoleBinding{"a", "m1"}},
      {"unknown mode reads as leader", "", "", "Leader", std::unexpected("no model configured for mode 'leader'")},
      {"workflow with nothing bound", "", "", "workflow", std::unexpected("no model configured for mode 'workflow'")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string text(kTwoSegments);
    // 29 is the length of the text searched for: 15 characters for the table's line and 14 for the
    // leader's, line breaks included. A wrong count would leave part of the old binding behind or
    // cut into the next table.
    text.replace(text.find("[agent_models]\nleader = \"m1\"\n"), 29, "[agent_models]\n" + c.agent_models + "\n");
    // A new table header ends the last provider's model entry, so the table can simply be added at
    // the end of the text.
    if (!c.last_model.empty()) text += "\n[last_model]\n" + c.last_model + "\n";
    f.write(text);
    // The registry and the file tree below are two readings of the same file: one is the loaded
    // configuration, the other the raw tables. The binding is worked out from both.
    auto registry = config::ModelRegistry::from_toml(f.file.string());
    ASSERT_TRUE(registry.has_value()) << registry.error().to_string();
    const ConfigFileTree file = ConfigFileTree::read(f.file);
    EXPECT_EQ(as_text(effective_model_binding(file, *registry, c.mode)), c.want);
    // The shorter query answers the same model but has no room for a reason: where the binding is
    // an error it gives an empty string.
    EXPECT_EQ(effective_model(file, *registry, c.mode), c.want ? c.want->model : "");
  }
}

TEST(EffectiveBinding, BaseUrlPrefersExplicitThenStoredThenFallbackAndNeverThePlaceholder) {
  Fixture f;
  // The first kimi segment has no address and the second has one padded with spaces, so the lookup
  // must go on past the first and trim what it finds. The relay's stored address is the
  // placeholder in capitals, to show that letter case does not let it through.
  f.write("[[providers]]\nname = \"kimi\"\n\n[[providers]]\nname = \"kimi\"\nbase_url = \"  http://stored/v1  \"\n"
          "\n[[providers]]\nname = \"relay\"\nbase_url = \"HTTPS://YOUR-API-ENDPOINT.EXAMPLE.COM/V1\"\n");
  const auto config = f.state.services().settings->current()->config;
  // The order is given, stored, fallback, each trimmed. A given address of blanks counts as none,
  // so the second call reaches the stored one. The name "other" has no segment and goes to the
  // fallback. For relay the placeholder is passed over, and with no fallback left the answer is
  // empty.
  EXPECT_EQ(resolve_effective_base_url(*config, " http://given ", "kimi", "http://fallback"), "http://given");
  EXPECT_EQ(resolve_effective_base_url(*config, "   ", "kimi", "http://fallback"), "http://stored/v1");
  EXPECT_EQ(resolve_effective_base_url(*config, std::nullopt, "other", " http://fallback "), "http://fallback");
  EXPECT_EQ(resolve_effective_base_url(*config, std::nullopt, "relay", std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_effective_base_url(*config, std::nullopt, "other", std::nullopt), std::nullopt);
  // Neither name has a segment in this file. An unknown name is taken as a custom provider, while
  // deepseek is recognised by the name alone.
  EXPECT_EQ(provider_kind_for_segment(*config, "nobody"), ProviderKind::Custom);
  EXPECT_EQ(provider_kind_for_segment(*config, "deepseek"), ProviderKind::DeepSeek);
}

TEST(StartupLoad, PrefersTheLastUsedSegmentAndFallsBackToTheFirstKeyedOne) {
  {
    Fixture f;
    // Both segments hold a key and list m1, so only the last-used entry can make the load choose
    // b, the second in the file.
    f.write(std::string(kTwoSegments) + "\n[last_model]\nm1 = \"b\"\n");
    load_llm_config_from_disk(f.deps());
    auto held = f.held().llama_config;
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->provider, "b");
    EXPECT_EQ(held->base_url, "http://127.0.0.1:9/b");
  }
  {
    Fixture f;
    // With no provider named and none used last, m1 stays ambiguous and the load falls back to the
    // first segment with a key, which is a.
    f.write(kTwoSegments);
    load_llm_config_from_disk(f.deps());
    EXPECT_EQ(f.held().llama_config->provider, "a");
  }
  // The leader bound to b (as the dialog's save or a switch leaves it): the held connection, which the models
  // page shows as current, is the one every run resolves, even when a lists the model first or was last used.
  for (const std::string_view last : {"", "\n[last_model]\nm1 = \"a\"\n"}) {
    // The second round names a as last used, against the leader's b, so it also proves that the
    // binding outranks the last-used entry.
    Fixture f;
    std::string text(kTwoSegments);
    // The 14 characters replaced are the whole leader line with its line break. The new text
    // repeats that line and adds the provider under it, still inside the same table.
    text.replace(text.find("leader = \"m1\"\n"), 14, "leader = \"m1\"\nleader_provider = \"b\"\n");
    f.write(text + std::string(last));
    load_llm_config_from_disk(f.deps());
    const Json shown = f.call("get_current_config");
    EXPECT_EQ(shown["provider"], "b") << last;
    EXPECT_EQ(shown["base_url"], "http://127.0.0.1:9/b") << last;
    // The first answer comes from the held connection, the second resolves the leader's role
    // again. If they differed, the page would show one provider while a run used another.
    EXPECT_EQ(shown["provider"], f.call("get_provider_context", {{"mode", "leader"}})["provider"]) << last;
  }
  {
    // A binding to a segment that holds no key does not stand in for one that can authenticate.
    Fixture f;
    std::string text(kTwoSegments);
    text.replace(text.find("leader = \"m1\"\n"), 14, "leader = \"m1\"\nleader_provider = \"b\"\n");
    // Removing the 12 characters between the quotes leaves api_key as an empty string. Segment b
    // stays in the file and still lists m1, so only the missing key can turn the choice to a.
    text.replace(text.find("key-of-b-123"), 12, "");
    f.write(text);
    load_llm_config_from_disk(f.deps());
    EXPECT_EQ(f.held().llama_config->provider, "a");
  }
}

// With no usable leader binding the first keyed segment is held, under its name as a configure or a switch
// holds it: the models page marks that segment's card current (the current configuration names one of the
// configured segments and its model), and the segment's own effort comes with it. Loaded at start-up and by
// the status check while nothing is held alike; the limit is the built-in table's for the segment's type.
TEST(StartupLoad, WithoutALeaderBindingTheFirstKeyedSegmentIsHeldUnderItsName) {
  // The keyless segment x comes first, so a load that took the first segment without looking at
  // its key would hold x with m9 instead of work with gpt-4o.
  const std::string segments =
      "[[providers]]\nname = \"x\"\nprovider_type = \"custom\"\napi_key = \"\"\n\n[[providers.models]]\nid = \"m9\"\n\n"
      "[[providers]]\nname = \"work\"\nprovider_type = \"openai\"\napi_key = \"k-123456789\"\nreasoning_effort = \"high\"\n\n"
      "[[providers.models]]\nid = \"gpt-4o\"\n";
  // The two ways a connection comes to be held without the user choosing one: the load at
  // start-up, and the status command finding nothing held.
  enum class Load { Startup, Status };
  const struct {
    std::string text;
    Load load;
  } cases[] = {
      {"[agent_models]\nleader = \"m9\"\n\n" + segments, Load::Startup},  // the leader's only segment has no key
      {segments, Load::Startup},
      {segments, Load::Status},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load == Load::Startup ? "start-up" : "status");
    Fixture f;
    f.write(c.text);
    if (c.load == Load::Startup) {
      load_llm_config_from_disk(f.deps());
    } else {
      // The call is more than a question: with nothing held it takes up the keyed segment, and the
      // checks below look at what it left behind.
      EXPECT_EQ(f.call("is_llm_configured"), true);
    }
    auto held = f.held().llama_config;
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->provider, "work");
    EXPECT_EQ(held->model, "gpt-4o");
    if (c.load == Load::Startup) {
      EXPECT_EQ(held->reasoning_effort, std::optional<std::string>("high"));
    }
    EXPECT_GT(f.held().context_limit, 0U) << "the built-in table knows gpt-4o";
    const Json shown = f.call("get_current_config");
    EXPECT_EQ(shown["provider"], "work");
    EXPECT_THAT(shown["configured_providers"].get<std::vector<std::string>>(), ::testing::Contains("work"));
    const Json listed = f.call("list_models");
    // Provider and id must match in one and the same row. Each found in a different row would
    // still leave the page without a card to mark.
    EXPECT_TRUE(std::ranges::any_of(listed, [&](const Json& m) { return m["provider"] == shown["provider"] && m["id"] == shown["model"]; }))
        << listed.dump();
  }
}

// A keyed custom segment is held under its name: the limit is the configured window, found either way the
// held connection comes about (the start-up load, or the status check while nothing is held).
TEST(StartupLoad, ACustomSegmentsConfiguredWindowIsTheLimit) {
  // The window can only come from this file's model entry, so a limit of 64000 shows that the held
  // name led back to its segment.
  constexpr std::string_view kCustom =
      "model = \"mock-model\"\n\n[[providers]]\nname = \"custom-mock\"\nprovider_type = \"custom\"\n"
      "api_key = \"test-key-0123456789\"\nbase_url = \"http://127.0.0.1:9/v1\"\n\n"
      "[[providers.models]]\nid = \"mock-model\"\ncontext_window = 64000\n";
  {
    Fixture f;
    f.write(kCustom);
    load_llm_config_from_disk(f.deps());
    ASSERT_TRUE(f.held().llama_config.has_value());
    EXPECT_EQ(f.held().llama_config->provider, "custom-mock");
    EXPECT_EQ(f.call("get_context_limit"), 64000);
  }
  {
    Fixture f;
    f.write(kCustom);
    // This comes before the limit is asked for, because here no start-up load has run and the
    // status check is what makes the connection held.
    EXPECT_EQ(f.call("is_llm_configured"), true);
    EXPECT_EQ(f.call("get_context_limit"), 64000);
  }
  {
    // Two custom segments: the window is the one of the segment that lists the model.
    Fixture f;
    // The copied text starts at its first provider, without the top-level model line. Placed after
    // the other segment, that line would be read as a key of the model entry above it, since in
    // TOML a bare key belongs to the table opened last. The other segment's 8000 must not become
    // the limit.
    f.write("[[providers]]\nname = \"other\"\nprovider_type = \"custom\"\napi_key = \"\"\n\n[[providers.models]]\n"
            "id = \"elsewhere\"\ncontext_window = 8000\n\n" + std::string(kCustom.substr(kCustom.find("[[providers]]"))));
    load_llm_config_from_disk(f.deps());
    EXPECT_EQ(f.call("get_context_limit"), 64000);
  }
}

TEST(StartupLoad, MissingOrBrokenFileLeavesTheStateEmptyWithOneWarningForTheBrokenOne) {
  Fixture missing;
  {
    // The inner scope ends this capture before the broken file's test begins. A missing file is an
    // ordinary first start, so nothing may be logged for it.
    LogCapture log;
    load_llm_config_from_disk(missing.deps());
    EXPECT_TRUE(log.matching("[STARTUP]").empty());
  }
  EXPECT_FALSE(missing.held().llama_config.has_value());

  Fixture broken;
  // The header opens with two brackets and closes with one, and the value is absent, so the text
  // cannot be parsed as TOML.
  broken.write("[[providers]\nname = ");
  // Capturing begins after the write, so lines logged while the broken text was published are not
  // counted, only those of the load itself.
  LogCapture log;
  load_llm_config_from_disk(broken.deps());
  const auto lines = log.matching("[STARTUP] Failed to parse providers.toml: ");
  // An assertion rather than an expectation, because the next line reads the first element and
  // must not run on an empty list.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("WARN")) << lines[0];
  EXPECT_FALSE(broken.held().llama_config.has_value());
}

TEST(StatusCommands, ConfiguredNeedsAKeyOfTenBytesOrAUsableSignIn) {
  // The two keys lie on either side of the bound: ten bytes count as configured, nine do not.
  for (auto [key, want] : {std::pair{"0123456789", true}, std::pair{"012345678", false}}) {
    Fixture f;
    f.hold(LlamaConfig{.provider = "openai", .model = "gpt-4o", .api_key = key});
    EXPECT_EQ(f.call("is_llm_configured"), want) << key;
  }
  Fixture signed_in;
  // The segment has an empty key but holds an access token. The connection held below carries no
  // key either, so a positive answer can only come from the sign-in found through the provider's
  // name, acct.
  signed_in.write("[[providers]]\nname = \"acct\"\nprovider_type = \"custom\"\napi_key = \"\"\n\n[providers.oauth]\nauthorize_url = \"http://127.0.0.1:9/a\"\n"
                  "token_url = \"http://127.0.0.1:9/t\"\nclient_id = \"c\"\naccess_token = \"tok\"\n\n"
                  "[[providers.models]]\nid = \"m\"\n");
  signed_in.hold(LlamaConfig{.provider = "acct", .model = "m"});
  EXPECT_EQ(signed_in.call("is_llm_configured"), true);
  EXPECT_EQ(signed_in.call("get_current_config")["has_key"], true);
}

// The status the page asks for again and again reads the published settings, not the file: a file gone
// from disk is still the configuration until the watcher has seen it go.
TEST(StatusCommands, NothingHeldReadsThePublishedConfigurationNotTheFile) {
  constexpr std::string_view kKeyed = "[[providers]]\nname = \"mine\"\nprovider_type = \"deepseek\"\napi_key = \"sk-0123456789\"\n\n"
                                      "[[providers.models]]\nid = \"deepseek-flash\"\n";
  Fixture f;
  // The write publishes the text before the file is removed, and nothing is published after the
  // removal. The status must therefore still find the segment.
  f.write(kKeyed);
  fs::remove(f.file);
  EXPECT_EQ(f.call("is_llm_configured"), true);
  EXPECT_EQ(f.held().llama_config->provider, "mine");

  // Nothing held, and the watcher has seen the file go: the published configuration offers nothing.
  Fixture gone;
  gone.write(kKeyed);
  fs::remove(gone.file);
  // One poll publishes the removal. It is asserted because the two checks below mean nothing if
  // the old configuration is still the published one.
  ASSERT_TRUE(gone.state.services().settings->poll_once()) << "the watcher sees the file go";
  EXPECT_EQ(gone.call("is_llm_configured"), false);
  EXPECT_FALSE(gone.held().llama_config.has_value());
}

TEST(StatusCommands, NothingHeldLoadsTheFirstNamedKeyedSegmentOfTheOverrideFile) {
  Fixture f;
  // With no file and nothing held, the status is a plain false and the current configuration is
  // null, not an object with empty fields.
  EXPECT_EQ(f.call("is_llm_configured"), false);
  EXPECT_EQ(f.call("get_current_config"), Json(nullptr));

  // The first segment has a key and a model but no name. A connection is held under its segment's
  // name, so this one is passed over and the second is taken.
  f.write("[[providers]]\nprovider_type = \"openai\"\napi_key = \"nameless-key-1\"\n\n[[providers.models]]\nid = \"x\"\n\n"
          "[[providers]]\nname = \"mine\"\nprovider_type = \"deepseek\"\napi_key = \"sk-0123456789\"\n"
          "base_url = \"http://127.0.0.1:9/v1\"\n\n[[providers.models]]\nid = \"deepseek-flash\"\n");
  EXPECT_EQ(f.call("is_llm_configured"), true);
  auto held = f.held().llama_config;
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->provider, "mine");
  EXPECT_EQ(held->model, "deepseek-flash");
  EXPECT_EQ(held->api_key, "sk-0123456789");
}

TEST(StatusCommands, CurrentConfigNeverCarriesTheKey) {
  Fixture f;
  f.write("model = \"unlisted\"\n\n[[providers]]\nname = \"deepseek\"\nprovider_type = \"deepseek\"\napi_key = \"sk-secret-9876543210\"\n\n"
          "[[providers.models]]\nid = \"deepseek-flash\"\n");
  const Json from_file = f.call("get_current_config");
  // Nothing is held, and this query does not take up the keyed segment as the status check does.
  // It reports the file's model with has_key false and an empty provider, though the file holds a
  // key; the segment shows up only among the configured providers.
  EXPECT_EQ(from_file, Json::parse(R"({"has_key": false, "api_key_hint": "", "model": "unlisted", "provider": "",
                                       "base_url": "", "configured_providers": ["deepseek"]})"));

  f.hold(LlamaConfig{.provider = "deepseek", .model = "deepseek-flash", .api_key = "sk-secret-9876543210",
                     .base_url = "http://127.0.0.1:9/v1"});
  const Json held = f.call("get_current_config");
  // The hint is four stars and the last four characters of the held key, here 3210.
  EXPECT_EQ(held, Json::parse(R"({"has_key": true, "api_key_hint": "****3210", "model": "deepseek-flash",
                                  "provider": "deepseek", "base_url": "http://127.0.0.1:9/v1",
                                  "configured_providers": ["deepseek"]})"));
  // Searches the whole answer, so a key that slipped into some other field would be found as well.
  EXPECT_EQ(held.dump().find("sk-secret"), std::string::npos);

  // A short key shows no characters at all: four of eight would give half of it away.
  f.hold(LlamaConfig{.provider = "deepseek", .model = "deepseek-flash", .api_key = "sk-12345", .base_url = ""});
  EXPECT_EQ(f.call("get_current_config")["api_key_hint"], "****");
}

// A set-up or a switch whose values no provider has is refused before the file, the bindings or the held
// model change; a refused key is never quoted back.
TEST(ModelChoice, ValuesNoProviderHasAreRefusedBeforeAnythingChanges) {
  Fixture f;
  f.write(kTwoSegments);
  f.hold(LlamaConfig{.provider = "a", .model = "m1", .api_key = "key-of-a-123"});
  // The bytes before the refused calls. Comparing them at the end catches a rewrite even if the
  // new text would mean the same.
  const std::string before = velkor::testing::read_file(f.file);
  // Ten mebibytes, far past any real model id, and large enough that an error quoting it back
  // would be noticed by the size check below.
  const std::string huge(10 * 1024 * 1024, 'm');
  struct Case {
    const char* command;
    Json args;
    const char* refusal;
  };
  // Each command is tried with an overlong value and with a line break inside a value. The other
  // arguments are ones the file could accept, so the refusal named in the row is the one that must
  // come up.
  const std::vector<Case> cases = {
      {"switch_model", {{"model", huge}, {"provider", "b"}}, "model id is too long"},
      {"switch_model", {{"model", "m2"}, {"provider", "b"}, {"baseUrl", "http://127.0.0.1:9/" + huge}}, "API address is too long"},
      {"switch_model", {{"model", "m2\n"}, {"provider", "b"}}, "model id must not contain control characters"},
      {"configure_llm", {{"apiKey", "sk-new-0123456789"}, {"provider", "b"}, {"model", huge}}, "model id is too long"},
      {"configure_llm", {{"apiKey", "sk-new-0123456789\nx"}, {"provider", "b"}, {"model", "m2"}}, "API key must be one line"},
      {"configure_llm", {{"apiKey", std::string(10 * 1024 * 1024, 'k')}, {"provider", "b"}}, "API key is too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    const std::string error = f.failure(c.command, c.args);
    // Only the first 300 characters are printed, so a failing check does not flood the output with
    // the huge value.
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error.substr(0, 300);
    // Two of the rows send a key that begins with this text. For the key made only of the letter
    // k, the size check on the next line is what shows that it was not echoed.
    EXPECT_EQ(error.find("sk-new"), std::string::npos) << error;
    EXPECT_LT(error.size(), 400u);
  }
  EXPECT_EQ(velkor::testing::read_file(f.file), before);
  // The held connection must still be the one set up above, not merely some valid one.
  EXPECT_EQ(f.held().llama_config->model, "m1");
}

TEST(ContextQueries, LimitProviderContextAndDefaultModel) {
  Fixture f;
  // A limit of 0 stands for an unknown window, as here where no model is held.
  EXPECT_EQ(f.call("get_context_limit"), 0);
  EXPECT_TRUE(f.failure("get_provider_context", {{"mode", "exec"}}).starts_with("加载模型配置失败: "))
      << "no file: the environment has no key either";

  // 13 characters are replaced, the leader's line without its line break, which then closes the
  // new exec line. The leader becomes m2, and exec names a model that no segment lists.
  f.write(std::string(kTwoSegments).replace(std::string(kTwoSegments).find("leader = \"m1\""), 13,
                                            "leader = \"m2\"\nexec = \"gone\""));
  // The exec role's own model, gone, is not found, so the role falls back to the leader: m2, which
  // only b lists.
  EXPECT_EQ(f.call("get_provider_context", {{"mode", "exec"}}), Json::parse(R"({"model": "m2", "provider": "b"})"));
  EXPECT_EQ(f.call("get_effective_model", {{"mode", "exec"}}), "m2");
  // The file's top-level model is still m1, so the answer m2 shows that the leader's binding
  // outranks it.
  EXPECT_EQ(f.call("get_default_model"), "m2") << "the loader's main model follows the leader binding";

  f.write("[[providers]\n");
  EXPECT_TRUE(f.failure("get_default_model").starts_with("load config failed: ")); 
}

// A hand-written file that names its default model with the second spelling: the dialog's save makes its
// model the default in that one key, and the file goes on loading.
TEST(ModelChoice, TheDialogsSaveReplacesADefaultModelSpelledDefaultModel) {
  Fixture f;
  // Cuts the five letters of the first key and puts the other spelling in their place. The rest of
  // the text, beginning with the equals sign, stays as it was.
  f.write("default_model" + std::string(kTwoSegments).substr(std::string_view("model").size()));
  EXPECT_EQ(f.call("get_default_model"), "m1");
  // The key is sent empty, which is accepted for a segment that already has one stored. Model m2
  // is new to a; until now only b listed it.
  EXPECT_EQ(f.call("configure_llm", {{"provider", "a"}, {"apiKey", ""}, {"model", "m2"}}),
            "LLM configured: provider=a, model=m2");
  EXPECT_EQ(f.call("get_default_model"), "m2");
  // The file started with three entries: m1 under a, and m1 and m2 under b. The fourth is m2 under
  // a, added by the save.
  EXPECT_EQ(f.call("list_models").size(), 4U);
  // Read straight from the disk, so this checks the text the save left there and not only the
  // published settings.
  auto loaded = config::ModelRegistry::from_toml(f.file.string());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->model, "m2");
}

TEST(Activation, SetsLimitOverrideAndCounterAndPrefersTheGivenWindow) {
  Fixture f;
  f.write("[[providers]]\nname = \"deepseek\"\nprovider_type = \"deepseek\"\napi_key = \"k\"\n\n[[providers.models]]\nid = \"m-entry\"\n"
          "context_window = 64000\n");
  // Three sources of a window: entry has one in the file, table only in the built-in table, and
  // unknown in neither.
  const LlamaConfig entry{.provider = "deepseek", .model = "m-entry", .api_key = "k"};
  const LlamaConfig table{.provider = "deepseek", .model = "deepseek-flash", .api_key = "k"};
  const LlamaConfig unknown{.provider = "deepseek", .model = "nobody-knows", .api_key = "k"};

  // The value returned is the activation counter. It starts from 0 and goes up by one with each
  // activation that succeeds, as the numbers 1 to 4 show.
  EXPECT_EQ(activate(f.deps(), entry, std::nullopt), 1U);
  EXPECT_EQ(f.call("get_context_limit"), 64000);
  EXPECT_EQ(activate(f.deps(), table, std::nullopt), 2U);
  EXPECT_EQ(f.call("get_context_limit"), 1000000) << "the built-in table's window";
  EXPECT_EQ(activate(f.deps(), unknown, std::nullopt), 3U);
  // An unknown window sets the limit back to 0. Keeping the 1000000 of the model before would
  // measure this one by a window that is not its own.
  EXPECT_EQ(f.call("get_context_limit"), 0);
  // A window handed in is used as it stands, even for a model that neither the file nor the table
  // knows.
  EXPECT_EQ(activate(f.deps(), unknown, 32000), 4U);
  EXPECT_EQ(f.call("get_context_limit"), 32000);
  const ModelConnection held = f.held();
  EXPECT_EQ(held.llama_config, unknown);
  EXPECT_EQ(held.context_window, 32000U);
}

TEST(Activation, TheSettingsPagesWindowOfTheActiveModelIsTheNewLimit) {
  Fixture f;
  // The fixture registers only the model commands. The settings page's commands are added to the
  // same registry and work on the same application, so the two can be seen affecting each other.
  register_config_settings_commands(f.registry,
                                    config_settings_deps(f.state.services(), f.state.model(), f.state.automation()));
  f.write("[[providers]]\nname = \"deepseek\"\nprovider_type = \"deepseek\"\napi_key = \"k\"\n\n"
          "[[providers.models]]\nid = \"a\"\n\n[[providers.models]]\nid = \"b\"\n");
  ASSERT_TRUE(activate(f.deps(), LlamaConfig{.provider = "deepseek", .model = "a"}, std::nullopt).has_value());
  // The window is stored for b while a is active. It shows up only at the end of the test, when b
  // is activated and the limit becomes 9000.
  f.call("set_model_context_window", {{"provider", "deepseek"}, {"model", "b"}, {"contextWindow", 9000}});
  EXPECT_EQ(f.call("get_context_limit"), 0) << "another model's window leaves the limit alone";
  f.call("set_model_context_window", {{"provider", "deepseek"}, {"model", "a"}, {"contextWindow", 7000}});
  EXPECT_EQ(f.call("get_context_limit"), 7000);
  // The next activation of that model reads the window the page stored.
  ASSERT_TRUE(activate(f.deps(), LlamaConfig{.provider = "deepseek", .model = "b"}, std::nullopt).has_value());
  EXPECT_EQ(f.call("get_context_limit"), 9000);
}

TEST(Activation, PoisonedRuntimeLockFailsAndChangesNothing) {
  Fixture f;
  // From here on the model state counts as poisoned, as after a holder of its lock failed.
  // Activation and the two queries must then answer with an error and not with half-changed
  // values.
  ModelStateSeam::fail_a_holder(f.state.model());
  EXPECT_EQ(activate(f.deps(), LlamaConfig{.provider = "p", .model = "m"}, 5),
            std::unexpected(ModelSettingsError::of(ModelSettingsCode::Poisoned)));
  EXPECT_EQ(f.failure("get_context_limit"), kPoisonedLockText);
  EXPECT_EQ(f.failure("is_llm_configured"), kPoisonedLockText);
  // The state is healed first, because held() would throw on the poisoned one. The counter at 0
  // and the absent connection then prove that the refused activation left no trace.
  ModelStateSeam::heal(f.state.model());
  EXPECT_EQ(f.held().activation_counter, 0U);
  EXPECT_FALSE(f.held().llama_config.has_value());
}

// A conversation backup whose last reply reported `input_tokens`.
std::string backup_with_usage(std::uint64_t input_tokens) {
  // A default session with just the token count set, since that count is what the switch guard
  // measures.
  session::Session s;
  s.api_input_tokens = input_tokens;
  return s.to_json_text();
}

TEST(SwitchGuard, RefusesAConversationBeyondTheTiersShareOfTheTargetWindow) {
  struct Case {
    std::uint64_t window;
    double threshold;
    std::uint64_t usage;
    bool passes;
  };
  // At 200000 tokens the share is 0.75, so 150000 passes and 150001 does not. At 400000 it is 0.8,
  // or 320000. In both the threshold of 0.5 plays no part. At 1000000 the threshold itself
  // decides: 0.6 allows 600000, 0.95 is lowered to 0.8 and 0.1 is raised to 0.5. Usage equal to
  // the bound passes.
  const std::vector<Case> cases = {
      {200000, 0.5, 150000, true},   {200000, 0.5, 150001, false}, {400000, 0.5, 320000, true},
      {400000, 0.5, 320001, false},  {1000000, 0.6, 600000, true}, {1000000, 0.6, 600001, false},
      {1000000, 0.95, 800000, true}, {1000000, 0.95, 800001, false}, {1000000, 0.1, 500001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.window << " / " << c.threshold << " / " << c.usage);
    Fixture f;
    // The segment has no key. The guard needs only the window of its model entry, so a provider
    // without a key is measured too.
    f.write(fmt::format("[[providers]]\nname = \"relay\"\nprovider_type = \"custom\"\napi_key = \"\"\n\n[[providers.models]]\nid = \"big\"\ncontext_window = {}\n",
                        c.window));
    ASSERT_TRUE(f.state.model().set_refine_threshold(c.threshold));
    // The backed-up conversation is where the guard finds the usage; no run has to be started for
    // it.
    velkor::app::run::RunServiceSeam::back_up(*f.state.runs(), session::SessionText(std::string(backup_with_usage(c.usage))));
    auto verdict = ensure_switch_within_context_window(f.deps(), "relay", "big");
    EXPECT_EQ(verdict.has_value(), c.passes) << (verdict ? "" : verdict.error().to_string());
  }
}

TEST(SwitchGuard, MessageNamesUsageShareThresholdAndLimit) {
  Fixture f;
  f.write("[[providers]]\nname = \"relay\"\nprovider_type = \"custom\"\napi_key = \"\"\n\n[[providers.models]]\nid = \"small\"\ncontext_window = 200000\n");
  // One token past the bound of 200000 times 0.75. The share is 75.0005 percent, which the message
  // rounds to the same 75.0% as the threshold, so only the token counts show the difference.
  velkor::app::run::RunServiceSeam::back_up(*f.state.runs(), session::SessionText(std::string(backup_with_usage(150001))));
  const auto verdict = ensure_switch_within_context_window(f.deps(), "relay", "small");
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().code, ModelSettingsCode::ContextTooLargeForSwitch);
  // The error carries the usage as a number besides its code, so a caller need not read it out of
  // the text.
  EXPECT_EQ(verdict.error().number, 150001u);
  EXPECT_EQ(as_text(verdict),
            std::unexpected(std::string("当前会话用量约 150001 tokens，已占目标模型「small」上下文窗口的 75.0%，超过切换阈值 "
                                        "75.0%（= 150000 tokens）。请先提炼上下文，或选择上下文窗口更大的模型")));
}

TEST(SwitchGuard, PassesWhenWindowOrUsageIsUnknown) {
  Fixture f;
  f.write("[[providers]]\nname = \"relay\"\nprovider_type = \"custom\"\napi_key = \"\"\n\n[[providers.models]]\nid = \"small\"\ncontext_window = 10\n");
  // A thousand tokens against a window of 10 would be refused if both were known. Each check below
  // takes one of the two away.
  velkor::app::run::RunServiceSeam::back_up(*f.state.runs(), session::SessionText(std::string(backup_with_usage(1000))));
  EXPECT_TRUE(ensure_switch_within_context_window(f.deps(), "relay", "unknown-model").has_value());
  // Text that is no session yields no usage, and the switch is let through instead of failing on
  // the parse.
  velkor::app::run::RunServiceSeam::back_up(*f.state.runs(), session::SessionText(std::string("{not a session")));
  EXPECT_TRUE(ensure_switch_within_context_window(f.deps(), "relay", "small").has_value());
  velkor::app::run::RunServiceSeam::back_up(*f.state.runs(), std::nullopt);
  // Set up only now, so the single line counted belongs to the case with no backup and not to the
  // calls before it.
  LogCapture log;
  EXPECT_TRUE(ensure_switch_within_context_window(f.deps(), "relay", "small").has_value());
  EXPECT_EQ(log.matching("均取不到会话用量").size(), 1U);
  // An empty conversation counts as 100 tokens by the estimate: beyond a window of 10.
  velkor::app::run::RunServiceSeam::back_up(*f.state.runs(), session::SessionText(std::string(backup_with_usage(0))));
  EXPECT_FALSE(ensure_switch_within_context_window(f.deps(), "relay", "small").has_value());
}

TEST(ModelList, EntriesTakeTableWindowsCataloguePricesAndEfforts) {
  Fixture f;
  // The first model gives nothing but its id, so its values must be filled in. The second gives
  // its own window, source, price and efforts, which must come through unchanged.
  f.write("[[providers]]\nname = \"deepseek\"\nprovider_type = \"deepseek\"\napi_key = \"k\"\n\n[[providers.models]]\nid = \"deepseek-flash\"\n\n"
          "[[providers.models]]\nid = \"own\"\ncontext_window = 4096\nsource = \"manual\"\ncost_per_million_in = 1.5\n"
          "reasoning_efforts = [\"low\", \"high\"]\ndefault_effort = \"low\"\n");
  const Json listed = f.call("list_models");
  // Asserted because the checks below index both rows, which follow the order of the file.
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0]["id"], "deepseek-flash");
  EXPECT_EQ(listed[0]["provider"], "deepseek");
  // The file states no window for this model; the number comes from the built-in table.
  EXPECT_EQ(listed[0]["context_window"], 1000000);
  EXPECT_EQ(listed[0]["source"], "auto");
  EXPECT_EQ(listed[1]["context_window"], 4096);
  EXPECT_EQ(listed[1]["source"], "manual");
  EXPECT_EQ(listed[1]["cost_per_million_in"], 1.5);
  // A price the file does not give is left out of the row, not sent as null or 0.
  EXPECT_FALSE(listed[1].contains("cost_per_million_out"));
  EXPECT_EQ(listed[1]["reasoning_efforts"], Json::parse(R"(["low", "high"])"));
  EXPECT_EQ(listed[1]["default_effort"], "low");

  f.write("[[providers]\n");
  EXPECT_TRUE(f.failure("list_models").starts_with("load config failed: "));
}

TEST(ProviderCatalogue, BuiltInRowsSortedThenCustomSegmentsOnce) {
  Fixture f;
  const Json builtin_only = f.call("get_supported_providers");
  ASSERT_EQ(builtin_only.size(), 15U);
  // Starts at 1 because each row is compared with the one before it. Equal names are allowed.
  for (std::size_t i = 1; i < builtin_only.size(); ++i) {
    EXPECT_LE(builtin_only[i - 1]["name"].get<std::string>(), builtin_only[i]["name"].get<std::string>());
  }
  for (const auto& row : builtin_only) {
    EXPECT_EQ(row["display_name"], "");
    EXPECT_EQ(row["extra_headers"], Json::object());
    EXPECT_EQ(row["oauth"], nullptr);
  }

  // Five segments, all of the custom type, but just two new rows are expected. Those named custom
  // and customer get none, and the second custom-a is dropped.
  f.write("[[providers]]\nname = \"custom\"\nprovider_type = \"custom\"\napi_key = \"\"\n\n[[providers]]\nname = \"custom-a\"\nprovider_type = \"custom\"\napi_key = \"\"\nbase_url = \"http://127.0.0.1:9\"\n\n"
          "[[providers]]\nname = \"custom-a\"\nprovider_type = \"custom\"\napi_key = \"\"\n\n[[providers]]\nname = \"customer\"\nprovider_type = \"custom\"\napi_key = \"\"\n\n"
          "[[providers]]\nname = \"custom-b\"\nprovider_type = \"custom\"\napi_key = \"\"\ndisplay_name = \"Relay B\"\nauth_header = \"x-key\"\n\n"
          "[providers.extra_headers]\nX-Team = \"t\"\n\n[[providers.models]]\nid = \"rb\"\n");
  const Json rows = f.call("get_supported_providers");
  ASSERT_EQ(rows.size(), 17U);
  // The address is that of the first custom-a; the second has none and does not overwrite it. With
  // no display name the segment's own name is shown, and with no models the default model is
  // empty.
  EXPECT_EQ(rows[15], Json::parse(R"({"id": "custom-a", "name": "custom-a", "provider_type": "custom",
      "base_url": "http://127.0.0.1:9", "default_model": "", "auth_header": "Authorization", "auth_prefix": "Bearer ",
      "display_name": "custom-a", "extra_headers": {}, "oauth": null})"));
  EXPECT_EQ(rows[16]["name"], "Relay B");
  // The default model is the one the segment lists.
  EXPECT_EQ(rows[16]["default_model"], "rb");
  EXPECT_EQ(rows[16]["auth_header"], "x-key");
  EXPECT_EQ(rows[16]["extra_headers"], Json::parse(R"({"X-Team": "t"})"));
}

// The custom-provider commands answer the row the page takes over: the request, with the kind and the
// sign-in summary read back from the file. The edits themselves are tests/config/custom_provider_test.cpp's.
TEST(CustomProviderCommands, RowsFromTheRequestKindAndSignInFromTheFile) {
  Fixture f;
  // The request carries values that need tidying: a blank display name, an address with spaces
  // around it and a header whose name is blank. The answer shows the segment's name, the trimmed
  // address and only the X-Team header.
  Json request = {{"name", "custom-b"},     {"displayName", "  "},           {"providerType", "anthropic"},
                  {"baseUrl", " https://relay.example/v1 "}, {"apiKey", "sk-relay-123456"},
                  {"headers", Json::array({Json::array({"X-Team", "blue"}), Json::array({" ", "x"})})}};
  EXPECT_EQ(f.call("create_custom_provider", request), Json::parse(R"({"id": "custom-b", "name": "custom-b",
      "provider_type": "anthropic", "base_url": "https://relay.example/v1", "default_model": "",
      "auth_header": "Authorization", "auth_prefix": "Bearer ", "display_name": "custom-b",
      "extra_headers": {"X-Team": "blue"}, "oauth": null})"));
  EXPECT_TRUE(fs::exists(f.file)) << "no file anywhere: providers.toml of the configuration folder";
  // The first call stored the segment, so the same request is now refused instead of replacing it;
  // changes go through the update command.
  EXPECT_EQ(f.failure("create_custom_provider", request), "已存在同名自定义模型: custom-b");

  // The same request is carried on and altered step by step, so the key and the headers of the
  // creation are sent again with the update.
  request["oauth"] = {{"authorizeUrl", "https://a.example/auth"}, {"tokenUrl", "https://a.example/token"},
                      {"clientId", "c"}, {"redirectPort", 8765}};
  request["displayName"] = "Relay";
  const Json updated = f.call("update_custom_provider", request);
  EXPECT_EQ(updated["name"], "Relay");
  // The sign-in is configured but has no token yet, hence logged_in false and needs_login true.
  // PKCE was not mentioned in the request and is reported as on.
  EXPECT_EQ(updated["oauth"], Json::parse(R"({"configured": true, "logged_in": false, "needs_login": true,
      "expires_at": null, "scopes": "", "authorize_url": "https://a.example/auth",
      "token_url": "https://a.example/token", "client_id": "c", "redirect_port": 8765, "use_pkce": true})"));
  EXPECT_EQ(updated.dump().find("sk-relay"), std::string::npos);

  // A port number ends at 65535, so 70000 cannot be one, and the error has to name the field.
  request["oauth"]["redirectPort"] = 70000;
  EXPECT_TRUE(f.failure("update_custom_provider", request).find("redirectPort") != std::string::npos);
  // The faulty sign-in is cleared first, so the next refusal can only come from the header. A line
  // break inside a header value would end that header and start another one in the request.
  request["oauth"] = nullptr;
  request["headers"] = Json::array({Json::array({"X-Team", "a\r\nInjected: 1"})});
  EXPECT_EQ(f.failure("update_custom_provider", request), "请求头 X-Team 的值不能包含回车、换行或空字符");

  EXPECT_EQ(f.failure("remove_custom_provider", {{"name", " \t"}}), "provider name must not be empty");
  // Removing a provider that does not exist is no error: it answers false. A blank name, by
  // contrast, is refused.
  EXPECT_EQ(f.call("remove_custom_provider", {{"name", "custom-x"}}), false);
  EXPECT_EQ(f.call("remove_custom_provider", {{"name", " custom-b "}}), true);
  // Back to the built-in rows alone, so the removal reached the published settings as well. The
  // name was given with spaces around it and still matched.
  EXPECT_EQ(f.call("get_supported_providers").size(), 15U);
}

TEST(CapabilityCommands, BindingsReadBackAndTheVisionModelIsResolved) {
  Fixture f;
  // With no file there is nothing to change, and this command does not create one as the creation
  // of a custom provider does.
  EXPECT_EQ(f.failure("set_capability_binding", {{"kind", "vision"}, {"model", "m"}, {"provider", ""}}),
            "Unable to locate config file");
  f.write(R"(model = "m1"
[[providers]]
name = "a"
provider_type = "openai"
api_key = "key-of-a-123"
[[providers.models]]
id = "m1"
supports_vision = true
[[providers.models]]
id = "eye"
)");
  // No vision model is bound yet and the main model can see, so it does the work itself.
  EXPECT_EQ(f.call("get_vision_resolution"),
            Json::parse(R"({"strategy": "main", "model": "m1", "provider": "a", "leader_model": "m1"})"));
  EXPECT_EQ(f.failure("set_capability_binding", {{"kind", "Vision"}, {"model", "eye"}, {"provider", ""}}),
            "未知能力类型: Vision");
  // The provider is left empty on purpose. The resolution that follows fills in a, the segment
  // that lists eye.
  EXPECT_EQ(f.call("set_capability_binding", {{"kind", "vision"}, {"model", "eye"}, {"provider", ""}}), Json(nullptr));
  EXPECT_EQ(f.call("get_vision_resolution"),
            Json::parse(R"({"strategy": "capability", "model": "eye", "provider": "a", "leader_model": "m1"})"));
  // A model that no segment lists is still stored; its resolution then has an empty provider
  // instead of an error.
  EXPECT_EQ(f.call("set_capability_binding", {{"kind", "vision"}, {"model", "far"}, {"provider", ""}}), Json(nullptr));
  EXPECT_EQ(f.call("get_vision_resolution")["provider"], "");
  EXPECT_EQ(f.call("set_capability_binding", {{"kind", "web_search_source"}, {"model", "tavily"}, {"provider", "a"}}),
            Json(nullptr));
  // Typed as text with a sign, but stored as a number: the capabilities read at the end give 12.
  EXPECT_EQ(f.call("set_capability", {{"key", "chat_agent_max_iterations"}, {"value", "+12"}}), Json(nullptr));
  // A cleared or negative step bound from the chat agents' page is refused, not written where it would
  // make the whole configuration unreadable.
  for (const char* typed : {"", "-3"}) {
    EXPECT_THAT(f.failure("set_capability", {{"key", "chat_agent_max_iterations"}, {"value", typed}}),
                ::testing::StartsWith(fmt::format("能力设置 chat_agent_max_iterations 不接受值「{}」，未写入：", typed)));
  }
  // Digits alone do not make a number here. The speech setting names a model, so it must read back
  // as the string "2024".
  EXPECT_EQ(f.call("set_capability", {{"key", "stt"}, {"value", "2024"}}), Json(nullptr));

  const Json caps = f.call("get_capabilities");
  // The names are gathered in the order of the answer and compared as a list, so a moved key fails
  // just as a missing one does.
  std::vector<std::string> keys;
  for (const auto& [key, value] : caps.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "vision", "vision_provider", "stt", "stt_provider", "tts",
                                            "tts_provider", "voice", "voice_provider", "image_generation",
                                            "image_generation_provider", "video_generation",
                                            "video_generation_provider", "web_search_source",
                                            "chat_agent_max_iterations"}));
  EXPECT_EQ(caps["model"], "m1");
  EXPECT_EQ(caps["vision"], "far");
  EXPECT_EQ(caps["web_search_source"], "tavily");
  EXPECT_EQ(caps["chat_agent_max_iterations"], 12);
  EXPECT_EQ(caps["stt"], "2024");

  f.write("[[providers]\n");
  EXPECT_TRUE(f.failure("get_capabilities").starts_with("load providers.toml failed: "));
}

// The switch guard: the share of the target window a conversation may fill follows the window's refine
// tier, and for the largest windows the user's threshold within its clamps.
TEST(SwitchGuard, TheTiersAndTheClampedThresholdDecide) {
  Fixture f;
  // The models are written as an array of inline tables, the other TOML form of the separate model
  // entries used elsewhere in these tests.
  f.write(R"([[providers]]
name = "p"
provider_type = "openai"
api_key = "key-of-p-123"
models = [{ id = "w200k", context_window = 200000 }, { id = "w400k", context_window = 400000 },
          { id = "w1m", context_window = 1000000 }, { id = "unknown-window" }]
)");
  struct Case {
    std::string model;
    double threshold;
    std::uint64_t usage;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"w200k", 0.5, 150000, true},  {"w200k", 0.5, 150001, false},   // 0.75 of the small tier
      {"w400k", 0.5, 320000, true},  {"w400k", 0.5, 320001, false},   // 0.8 of the medium tier
      {"w1m", 0.5, 500000, true},    {"w1m", 0.5, 500001, false},     // the threshold itself
      {"w1m", 0.9, 800000, true},    {"w1m", 0.9, 800001, false},     // clamped down to 0.8
      {"w1m", 0.3, 500001, false},                                     // clamped up to 0.5
      {"unknown-window", 0.5, 99'000'000, true},                       // nothing known: no guard
  };
  for (const auto& c : cases) {
    // One application serves the whole table, so threshold and conversation are set anew in each
    // round; what the last row left would otherwise decide this one.
    ASSERT_TRUE(f.state.model().set_refine_threshold(c.threshold));
    session::Session used;
    used.api_input_tokens = c.usage;
    velkor::app::run::RunServiceSeam::back_up(*f.state.runs(), session::SessionText(std::string(used.to_json_text())));
    const auto answer = ensure_switch_within_context_window(f.deps(), "p", c.model);
    EXPECT_EQ(answer.has_value(), c.passes) << c.model << " " << c.threshold << " " << c.usage;
  }
  // No conversation at all, or an empty one, never stops a switch.
  velkor::app::run::RunServiceSeam::back_up(*f.state.runs(), std::nullopt);
  // Without a backup there is no usage to compare, so the guard has nothing to refuse.
  EXPECT_TRUE(ensure_switch_within_context_window(f.deps(), "p", "w200k"));
  // An empty session is measured by an estimate of about 100 tokens, far below the 150000 this
  // window allows.
  velkor::app::run::RunServiceSeam::back_up(*f.state.runs(), session::SessionText(std::string(session::Session{}.to_json_text())));
  EXPECT_TRUE(ensure_switch_within_context_window(f.deps(), "p", "w200k"));
}

}  // namespace velkor::shell::cfgcmd_test
