// The settings snapshot: the configuration the user named reaches every consumer below the application,
// and an edit — by a command, or by another process on disk — is published again.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <functional>

#include "agent/agent_state.hpp"
#include "agent/context_window.hpp"
#include "agent/prompts_services.hpp"
#include "agent/system_prompt.hpp"
#include "app/application.hpp"
#include "app/enhanced_mode.hpp"
#include "app/enhanced_mode_fields.hpp"
#include "app/model_settings/llm.hpp"
#include "app/model_settings/provider_models.hpp"
#include "app/model_settings/settings.hpp"
#include "app/model_connection.hpp"
#include "app/services.hpp"
#include "app/settings_service.hpp"
#include "app/shelf/shelf.hpp"
#include "app/tool_areas.hpp"
#include "config/agent_bindings.hpp"
#include "config/capability_resolution.hpp"
#include "config/config_fields.hpp"
#include "config/config_source.hpp"
#include "config/preferences.hpp"
#include "core/project.hpp"
#include "llm/client.hpp"
#include "llm/client_factory.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sub_task.hpp"
#include "runtime/workflow_agent.hpp"
#include "support/wait_until.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"
#include "utils/data_folder.hpp"
#include "wfengine/chat_agents.hpp"
#include "wfengine/engine.hpp"
#include "wfengine/engine_runs.hpp"
#include "workflow/compiler.hpp"
#include "workflow/json_read.hpp"

namespace velkor::app {
namespace {

using velkor::testing::wait_until;

// Two configurations that differ in everything a consumer reads: the model and the leader's binding, the
// vision binding, the context window and output limit of the model, the chat-agent budget, the search
// source.
std::string config_text(std::string_view segment, std::string_view model, std::uint64_t window, std::uint32_t max_tokens,
                        bool vision, std::uint32_t chat_iterations) {
  // The arguments are positional because segment and model are used several times. With "nmd" and
  // "named-model" the text gives the provider nmd, the key k-nmd, an address ending in /nmd, and
  // the two models named-model and named-model-eyes. The eyes model gets no window or output
  // limit, and the leader's entry names a model without its provider.
  return fmt::format(
      "model = \"{1}\"\n\n[agent_models]\nleader = \"{1}\"\n\n[capabilities]\nvision = \"{1}-eyes\"\nvision_provider = \"{0}\"\nweb_search_source = \"{0}\"\n"
      "chat_agent_max_iterations = {5}\n\n[[providers]]\nname = \"{0}\"\nprovider_type = \"deepseek\"\napi_key = \"k-{0}\"\n"
      "base_url = \"http://127.0.0.1:9/{0}\"\n\n[[providers.models]]\nid = \"{1}\"\ncontext_window = {2}\nmax_tokens = {3}\n"
      "supports_vision = {4}\n\n[[providers.models]]\nid = \"{1}-eyes\"\nsupports_vision = true\n",
      segment, model, window, max_tokens, vision ? "true" : "false", chat_iterations);
}

// The default file in the home folder and the named file disagree in each value under test, for
// example a window of 1111 against 2222000 and a chat budget of 11 against 22. A consumer that
// falls back to the default file therefore gives a recognisably wrong answer, not one that happens
// to match. The fixture is built anew for each test, so a test may replace or edit the files
// freely.
class NamedConfiguration : public ::testing::Test {
 protected:
  NamedConfiguration() {
    home.dir().write("home/.velkor/config.toml", config_text("dflt", "default-model", 1111, 111, false, 11));
    // Only the named file holds a key of the enhanced mode's judging model and a refine threshold.
    named = home.dir().write("named.toml", config_text("nmd", "named-model", 2222000, 222, true, 22) +
                                               "\n[dravik]\napi_key = \"dk\"\n\n[refine]\nlarge_force_threshold = 0.7\n");
  }

  velkor::testing::TempHome home;
  // Tests replace the content behind this path while the path itself stays the same, which is what
  // a service watching it relies on.
  std::filesystem::path named;
};

// Each row asks one consumer for a value that can only come from the named file and compares it as
// text. A new consumer of the configuration belongs in this table, with an expectation that
// differs from the default file's value.
TEST_F(NamedConfiguration, ReachesEveryConsumerBelowTheApplication) {
  // What `velkor --config named.toml` builds.
  Application state(Services::for_application(named));
  // This one source is handed to the consumers built by hand below, while the others reach the
  // configuration through the application's services. Both routes have to end at the same file.
  const auto source = state.services().settings->config_source();
  const auto model_deps = [&] { return model_settings_deps(state.services(), state.model(), state.agents(), state.runs()); };
  ASSERT_TRUE(source->registry()) << source->registry().error().to_string();
  ASSERT_EQ(source->registry()->model, "named-model");

  // Asserted because several rows dereference the client, which would be undefined if its creation
  // had failed.
  auto client = llm::ClientFactory::from_files(source).create_client_for("nmd", "named-model");
  ASSERT_TRUE(client) << client.error().to_string();

  // The chat step names both the model and its provider, a pair that only the named file defines,
  // so validating it without errors depends on the engine seeing that file.
  const auto workflow_with_chat = [] {
    auto wf = workflow::read_workflow(Json::parse(
        R"({"id":"wf","name":"W","status":"Draft","inputs":[],"steps":[{"id":"a","name":"n","do":{"chat":"x","with":{"model":"named-model","provider":"nmd"}}}]})"));
    EXPECT_TRUE(wf) << wf.error().to_string();
    return *wf;
  };

  // Reading is deferred to the loop at the end, and failures are returned as text, so a broken
  // consumer shows its own error message in the comparison instead of ending the test.
  struct Row {
    const char* consumer;
    std::function<std::string()> read;
    std::string expected;
  };
  // The lambdas capture the locals above by reference, so they must not outlive this function.
  // They run in table order on one shared application.
  const std::vector<Row> rows = {
      {"the leader runtime's vision model",
       [&] {
         // Only the model and provider are set here. The vision model and the vision flag are left
         // unset, so the values in the built agent have to come from the configuration source
         // passed with the services.
         runtime::RuntimeConfig config;
         config.agent.model = "named-model";
         config.agent.provider = "nmd";
         auto built = runtime::RuntimeBuilder()
                          .llm(*client)
                          .tools(tools::ToolRegistry())
                          .config(config)
                          .services(runtime::RuntimeServices{.config = source})
                          .build();
         if (!built) return built.error();
         const auto& agent = (*built)->agent().config;
         return fmt::format("{} {}", agent.vision_model.value_or("-"), agent.supports_vision);
       },
       "named-model-eyes true"},
      {"a sub-task's vision",
       [&] {
         // The runner is told nothing about vision directly; the default file says false for its
         // model and the named file true.
         auto runner = runtime::SubTaskRunner::new_free(*client, tools::ToolRegistry(), "p", "t", system_clock(), source);
         return fmt::format("{}", runner->supports_vision);
       },
       "true"},
      {"the workflow agent's vision",
       [&] {
         runtime::WorkflowAgent agent(*client, tools::ToolRegistry(), nullptr, 0.5, nullptr, "named-model", "u", "a",
                                      ToolPermissions{}, runtime::WorkflowAgentServices{.config = source});
         return fmt::format("{}", agent.supports_vision());
       },
       "true"},
      {"the context window",
       [&] {
         return fmt::format("{}",
                            agent::get_context_window_for("named-model", "nmd", state.services().prompts->config));
       },
       "2222000"},
      {"the system prompt's environment section",
       [&] {
         const std::string section = agent::prompt::env_info_section(*state.services().prompts, "named-model", "nmd",
                                                                     std::nullopt, false, std::nullopt, true);
         // The window of 2222000 appears in the prompt shortened to 2M, so the search is for that
         // form and not for the full number.
         return fmt::format("{}", section.find("2M") != std::string::npos);
       },
       "true"},
      {"workflow validation",
       [&] {
         std::string errors;
         // Errors are joined into one string, so an empty expectation means a valid workflow and a
         // failure lists each complaint.
         for (const auto& e : state.workflows().engine()->validate(workflow_with_chat()).errors) errors += e + ";";
         return errors;
       },
       ""},
      {"the chat agents' budget",
       [&] { return fmt::format("{}", state.workflows().chat_agents()->default_profile().max_iterations); }, "22"},
      {"the workflow engine's model client",
       [&] {
         // The runtime is injected before the client is read, because this row is about the client
         // the engine holds after that step. An engine left without one answers "none".
         wfengine::inject_workflow_runtime(*state.workflows().engine(), *state.services().tool_registry->snapshot());
         auto engine_client = state.workflows().engine()->llm_client();
         return engine_client ? std::string(engine_client->model_name()) : std::string("none");
       },
       "named-model"},
      {"the vision provider", [&] { return config::resolve_vision_provider(source).value_or("-"); }, "nmd"},
      {"the vision strategy",
       [&] {
         const auto strategy = config::resolve_vision_strategy(source);
         // The strategy is a variant, and get_if gives null when it holds something other than a
         // bound vision model; the row then answers "-".
         const auto* bound = std::get_if<config::VisionCapability>(&strategy);
         return bound ? bound->model : std::string("-");
       },
       "named-model-eyes"},
      {"the web search source",
       [&] {
         auto binding = config::resolve_search_source_binding_from_disk(source);
         // There are two layers to check: the lookup may fail, or succeed without finding a
         // binding. Both become "-", and only a real binding is asked for its provider.
         return binding && *binding ? (*binding)->provider : std::string("-");
       },
       "nmd"},
      {"the output limit",
       [&] {
         return fmt::format(
             "{}", config::resolve_max_output_tokens("named-model", "nmd", *state.services().output_limits, source)
                       .value_or(0));
       },
       "222"},
      // The settings page's command answers, from the settings snapshot.
      {"get_effective_model", [&] { return llm_config::get_effective_model(model_deps(), "exec").value_or("error"); },
       "named-model"},
      {"get_provider_context",
       [&] {
         // The leader's binding in the file is just the model name, so the provider nmd in the
         // answer has to be worked out from the provider that lists this model.
         auto answer = llm_config::get_provider_context(model_deps(), "leader");
         return answer ? answer->model + " " + answer->provider : answer.error().to_string();
       },
       "named-model nmd"},
      {"get_default_model", [&] { return llm_config::get_default_model(model_deps()).value_or("error"); },
       "named-model"},
      {"list_models",
       [&] {
         auto listed = llm_config::list_models(model_deps());
         if (!listed) return listed.error().to_string();
         std::string ids;
         // The expected text holds the named file's two models in file order and nothing from
         // dflt, which shows that the two configuration files are not merged.
         for (const auto& m : *listed) ids += m.provider + "/" + m.id + ";";
         return ids;
       },
       "nmd/named-model;nmd/named-model-eyes;"},
      {"get_current_config",
       [&] {
         auto answer = llm_config::get_current_config(model_deps());
         // Three outcomes are kept apart: an error, a successful answer without a configuration,
         // and a model with its provider.
         if (!answer) return answer.error().to_string();
         return answer->has_value() ? (*answer)->model + " " + (*answer)->provider : std::string("none");
       },
       "named-model nmd"},
      {"a segment's provider kind",
       [&] {
         // The kind follows provider_type in the file, not the segment's name: nmd is of kind
         // deepseek.
         return std::string(
             llm_config::provider_kind_for_segment(*state.services().settings->current()->config, "nmd").id());
       },
       "deepseek"},
      {"a model's known context window",
       [&] {
         return fmt::format("{}", agent::try_get_context_window_for("named-model", "nmd",
                                                                   *state.services().settings->current()->config)
                                      .value_or(0));
       },
       "2222000"},
      {"the provider model commands' stored key",
       [&] { return llm_config::resolve_effective_api_key(*source, "nmd").value_or("error"); }, "k-nmd"},
      {"the settings page's stored base address",
       [&] {
         return ConfigSettings(config_settings_deps(state.services(), state.model(), state.automation()))
             .get_provider_base_url("nmd")
             .value_or("none");
       },
       "http://127.0.0.1:9/nmd"},
      {"the settings page's role bindings",
       [&] {
         ConfigSettings page(config_settings_deps(state.services(), state.model(), state.automation()));
         // dump() keeps the JSON quotes around a string, which is why the expected value contains
         // them.
         return Json(page.get_agent_models())["leader"].dump();
       },
       R"("named-model")"},
      {"the refine threshold read at start-up",
       [&] { return fmt::format("{}", state.model().refine_threshold().value_or(-1)); }, "0.7"},
      {"the enhanced mode's [dravik] check",
       [&] {
         // Only the named file has a [dravik] section with a key, so reading the default file
         // would not give true here.
         auto mode = enhanced::get_mode(enhanced_mode_deps(state.services(), state.model(), state.signals(), state.agents(), state.runs(), state.conversations()));
         return mode ? Json(mode->configured).dump() : mode.error().text();
       },
       "true"},
  };
  // The row's label is attached to the comparison, and a mismatch does not keep the later rows
  // from being checked.
  for (const auto& row : rows) EXPECT_EQ(row.read(), row.expected) << row.consumer;
}

// An editor replacing the file while the program runs: once the watcher has published the new reading
// (waited for as that publication), the commands answer from it.
TEST_F(NamedConfiguration, AnOutsideEditReachesTheModelCommandsOnceRepublished) {
  Application state(Services::for_application(named));
  // The dependencies are built once and kept across the edit, so the later answers also show that
  // they follow the current snapshot and do not hold on to the one they were made with.
  const auto deps = model_settings_deps(state.services(), state.model(), state.agents(), state.runs());
  const auto ids = [&] {
    auto listed = llm_config::list_models(deps);
    if (!listed) return listed.error().to_string();
    std::string out;
    for (const auto& m : *listed) out += m.id + ";";
    return out;
  };
  // Without this starting point the later change of answer would prove nothing.
  ASSERT_EQ(llm_config::get_effective_model(deps, "leader").value_or("error"), "named-model");
  ASSERT_EQ(ids(), "named-model;named-model-eyes;");

  SettingsService& settings = *state.services().settings;
  // The generation is noted before the watcher starts. Noted afterwards, it could already include
  // the new publication, and the wait would then run out its time for one that never comes.
  const std::uint64_t seen = settings.current()->generation;
  // The replacement is written beside the named file because a rename cannot cross file systems
  // and is atomic only within one.
  const auto replacement = home.dir().write("replacement.toml", config_text("nmd", "edited-model", 3000, 3, true, 33));
  std::filesystem::rename(replacement, named);  // one atomic replacement, as editors save
  // The commands read no file themselves: until the next publication they answer from the snapshot.
  EXPECT_EQ(llm_config::get_effective_model(deps, "leader").value_or("error"), "named-model");
  EXPECT_EQ(ids(), "named-model;named-model-eyes;");

  // The edit is already on disk when the watcher starts, so no further change will announce it;
  // the difference from the published snapshot has to be noticed all the same.
  settings.start(std::chrono::milliseconds(20));
  // The twenty seconds are an upper bound for slow machines, not a delay: the call returns as soon
  // as a newer generation is published.
  ASSERT_TRUE(settings.wait_for_publication_after(seen, std::chrono::seconds(20)));
  EXPECT_EQ(llm_config::get_effective_model(deps, "leader").value_or("error"), "edited-model");
  EXPECT_EQ(ids(), "edited-model;edited-model-eyes;");
  EXPECT_EQ(llm_config::get_default_model(deps).value_or("error"), "edited-model");
  settings.stop();
}

TEST_F(NamedConfiguration, AnEditByAnotherProcessIsPublishedAgain) {
  // The service is built without an application, and its two other files do not exist yet. Missing
  // permissions read as file access allowed, which the last checks rely on.
  SettingsService settings(config::ConfigLocation(named), SettingsFiles{.preferences = home.root() / "preferences.json",
                                                                        .permissions = home.root() / "tool_permissions.json"});
  // This snapshot is held through the whole test, so it also shows that publishing makes a new one
  // instead of changing the old in place.
  const auto before = settings.current();
  ASSERT_EQ(before->config->registry->model, "named-model");
  settings.start(std::chrono::milliseconds(20));

  // Another copy of the program (here: a shell) replaces the file and writes the permissions.
  const std::string edited = config_text("nmd", "edited-model", 3000, 3, true, 33);
  home.dir().write("edited.toml", edited);
  // Unlike a rename, cp overwrites the file in place, so a reader may meet it half written. The
  // doubled braces are format escapes and reach the shell as single ones.
  const std::string command = fmt::format("cp '{}' '{}' && printf '%s' '{{\"file_access\": false}}' > '{}'",
                                          (home.root() / "edited.toml").string(), named.string(),
                                          (home.root() / "tool_permissions.json").string());
  // The commands are joined with &&, so a zero status means that both files were written.
  ASSERT_EQ(std::system(command.c_str()), 0);

  // The two files may be picked up in separate publications, and a half-written configuration may
  // be read in between. The wait is therefore for the final state within one snapshot, and the
  // registry is tested before it is dereferenced.
  EXPECT_TRUE(wait_until([&] {
    const auto now = settings.current();
    return now->config->registry && now->config->registry->model == "edited-model" && !now->permissions.file_access;
  }));
  EXPECT_GT(settings.current()->generation, before->generation);
  // A snapshot a reader took stays what it was.
  EXPECT_EQ(before->config->registry->model, "named-model");
  EXPECT_TRUE(before->permissions.file_access);
  settings.stop();
}

// The watcher sleeps until the system reports a change: with an interval no test outlasts, each edit is
// still published, a file made in a folder that did not exist when the watch began included.
TEST_F(NamedConfiguration, TheWatcherPublishesEachEditOnDiskWithoutLookingOnATimer) {
  // Neither this folder nor its parent exists when the watch begins, so the watcher has to cope
  // with a path that appears later, level by level.
  const auto settings_folder = home.root() / "later/settings";
  SettingsService settings(config::ConfigLocation(named), SettingsFiles{.preferences = settings_folder / "preferences.json",
                                                                        .permissions = settings_folder / "tool_permissions.json"});
  // A day is far longer than the waits below, so a publication that arrives in time cannot have
  // come from the interval running out.
  settings.start(std::chrono::hours(24));

  std::uint64_t seen = settings.current()->generation;
  const auto replacement = home.dir().write("replacement.toml", config_text("nmd", "edited-model", 3000, 3, true, 33));
  std::filesystem::rename(replacement, named);
  ASSERT_TRUE(settings.wait_for_publication_after(seen, std::chrono::seconds(20)));
  EXPECT_EQ(settings.current()->config->registry->model, "edited-model");

  // The mark is moved forward, so that the first edit's publication does not count for the second.
  seen = settings.current()->generation;
  home.dir().write("later/settings/tool_permissions.json", R"({"file_access": false})");
  // This waits for the value and not for the next generation, because a publication may arrive
  // before the new file's content is part of it.
  ASSERT_TRUE(wait_until([&] { return !settings.current()->permissions.file_access; }));
  EXPECT_GT(settings.current()->generation, seen);
  settings.stop();
}

// Neither start() nor republish() is called here: the stored edit has to reach readers by way of
// the command and the source alone.
TEST_F(NamedConfiguration, ACommandsEditIsSeenByTheNextReaderWithoutAWatcher) {
  SettingsService settings(config::ConfigLocation(named), SettingsFiles{});
  // The source is obtained before the edit and used on both sides of it, so the new value must
  // reach a reader that already holds it.
  const auto source = settings.config_source();
  ASSERT_EQ(agent::get_context_window_for("named-model", "nmd", source), 2222000u);
  // The command edits one model of one provider in the file: the window of nmd/named-model goes
  // from 2222000 to 4096. The source's location is passed along with the path.
  auto stored = config::update_model_context_window(source->location(), named, "nmd", "named-model", 4096);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(agent::get_context_window_for("named-model", "nmd", source), 4096u);
  // The published snapshot must agree with the source, or two parts of the program would work with
  // different windows.
  EXPECT_EQ(settings.current()->config->registry->find_model_for_provider("nmd", "named-model")->model->context_window, 4096u);
}

// A poll answers whether anything changed, so the quiet case matters as much as the change: a
// false alarm would cause a needless publication.
TEST_F(NamedConfiguration, NothingIsReadAgainWhileTheFilesStayAsTheyWere) {
  const config::ConfigSource source{config::ConfigLocation(named)};
  const auto first = source.current();
  EXPECT_FALSE(source.poll_for_changes());
  EXPECT_EQ(source.current(), first);
  // A file that appears earlier in the search order than the one in use changes what would be read.
  const config::ConfigSource searched{config::ConfigLocation(home.root() / "absent.toml")};
  // The file asked for is missing, so the search goes on to the home folder's file, which supplies
  // default-model.
  ASSERT_EQ(searched.registry()->model, "default-model");
  home.dir().write("absent.toml", config_text("nmd", "appeared-model", 1, 1, false, 1));
  // The file in use has not changed; only an earlier candidate has appeared. Watching just the
  // file that was read would miss this.
  EXPECT_TRUE(searched.poll_for_changes());
  EXPECT_EQ(searched.registry()->model, "appeared-model");
}

// The preferences a command saved and had published reach every reader from the snapshot: with the file
// on disk turned to garbage afterwards (and nothing published again), each still answers the saved value.
TEST(PublishedPreferences, ReachEveryReaderWithoutTheFileBeingReadAgain) {
  velkor::testing::TempHome home;
  // The application works in its own data folder below the temporary home, so its preferences file
  // is the one saved to and spoiled below.
  Application state(Services::create({}, DataFolder::under(home.root() / "folder")));
  const auto& folder = *state.services().folder;
  SettingsService& settings = *state.services().settings;
  ASSERT_EQ(settings.files().preferences, folder.preferences_file());
  ASSERT_EQ(folder.preferences_file(), home.root() / "folder" / "config" / "preferences.json");

  const std::string project = "/srv/published-app";
  // The four fields set here are the ones the rows read back, each with a recognisable value. The
  // bookmark has the same path as the current project, which makes it the current one in the
  // shelf's list.
  auto saved = config::UserPreferences::update_at(folder.preferences_file(), [&](config::UserPreferences& p) {
    p.language = "en";
    p.project_dir = project;
    p.project_bookmarks = {{.name = "Published", .path = project}};
    p.session_group_collapsed_limit = 3;
  });
  ASSERT_TRUE(saved) << saved.error();
  // No watcher is started here, so the saved values are published by hand. This must come before
  // the file is spoiled, or the snapshot would be made from the garbage.
  settings.republish();
  const std::uint64_t published = settings.current()->generation;
  // The memory file is not part of the preferences and is still read from disk. Its path is
  // derived from the project, so the leader finds it only if it knows the published project
  // folder.
  home.dir().write(active_memory_md_path(folder.data(), project), "[2024-05-01] 已发布的项目记忆\n");
  // Read again now, the file would give the defaults.
  home.dir().write(folder.preferences_file(), "{ not preferences");
  // Unreadable preferences load as plain defaults and not as an error. A reader that went back to
  // the file would thus give a wrong value, which the rows below detect.
  ASSERT_EQ(config::UserPreferences::load_from(folder.preferences_file()), config::UserPreferences{});

  // The agent gets no model client because the row only builds the memory context and sends no
  // request.
  agent::ReactAgent leader(agent::AgentConfig{}, nullptr, tools::ToolRegistry());
  // This connects the hand-built agent to the application's published preferences; without it the
  // agent would not share the snapshot under test.
  leader.prompt_services = state.services().prompts;
  struct Row {
    const char* consumer;
    std::function<std::string()> read;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"the system prompt's environment section",
       [&] {
         const std::string section = agent::prompt::env_info_section(*state.services().prompts, "m", "p", std::nullopt,
                                                                     false, std::nullopt, true);
         // The surrounding line breaks make each search match a whole line, so a longer path that
         // merely starts with the project's does not pass.
         return fmt::format("{} {}", section.find("\n项目目录: " + project + "\n") != std::string::npos,
                            section.find("\n语言偏好: en\n") != std::string::npos);
       },
       "true true"},
      {"the tenets' and the prompt snapshot's project",
       [&] { return agent::prompt::active_project_dir(*state.services().prompts).value_or("-"); }, project},
      {"the model request's cross-session memory",
       [&] {
         const auto context = leader.load_cross_session_context("S1");
         // A missing context gives "false" here, so the optional is never dereferenced empty.
         return fmt::format("{}", context && context->find("已发布的项目记忆") != std::string::npos);
       },
       "true"},
      {"the file tools' project folder", [&] { return active_project_dir(state.services())(); }, project},
      {"the shelf's project list and arrangement",
       [&] {
         const Json listing(state.conversations().shelf()->list_sessions());
         // The name and the current flag come from the bookmark and the project folder together,
         // and the limit of 3 from the arrangement, so one listing covers three saved fields.
         return fmt::format("{} {} {}", listing["projects"][0]["name"].get<std::string>(),
                            listing["projects"][0]["is_current"].get<bool>(), listing["collapsed_limit"].get<int>());
       },
       "Published true 3"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.read(), row.expected) << row.consumer;
  // An unchanged generation rules out that a reader got its value by triggering a new publication.
  EXPECT_EQ(settings.current()->generation, published) << "nothing was published again";
  // The file still holds the garbage, so no reader repaired or rewrote it on the way.
  EXPECT_EQ(velkor::testing::read_file(folder.preferences_file()), "{ not preferences");
}

}  // namespace
}  // namespace velkor::app
