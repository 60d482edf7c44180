// The settings page's model-configuration commands through the command registry, over a real
// configuration file in a temporary home and a model connection of their own.

#include "src/commands/config_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_fields.hpp"
#include "config/config_file.hpp"
#include "config/config_source.hpp"
#include "config/config_tree.hpp"
#include "config/refine_threshold.hpp"
#include "core/command_registry.hpp"
#include "app/application.hpp"
#include "app/settings_service.hpp"
#include "support/config_home.hpp"
#include "support/model_state_seam.hpp"

namespace cfgsettings_test {
namespace {

namespace fs = std::filesystem;
using velkor::CommandRegistry;
using velkor::CommandResult;
using velkor::Json;
using velkor::app::LlamaConfig;

// One provider with three models, none carrying an optional field, so a test can tell a written
// field from one that was already there. Tests compare the file with this text byte for byte, the
// leading comment included, to show that a refused command rewrote nothing.
constexpr std::string_view kConfig = R"(# hand-written
[[providers]]
name = "p"
provider_type = "openai"
api_key = "sk"
reasoning_effort = "low"
models = [{ id = "m" }, { id = "n" }, { id = "o" }]
)";

// Each test gets its own home, source, model connection, switches and registry. Commands are
// driven by name as the page would, then checked in two places: the file, through read() and the
// config readers, and the live connection, through held(). Many commands change both, and the
// tests pin which one changes when something fails.
class ConfigSettingsTest : public velkor::config::testing::ConfigHomeTest {
 protected:
  // Registration happens in the body because it needs the members below already built; their
  // initializers run first, after the base has set up where_ and file().
  ConfigSettingsTest() {
    velkor::shell::register_config_settings_commands(
        registry_, velkor::app::ConfigSettingsDeps{.where = where_,
                                                   .config = source_,
                                                   .override_path = file(),
                                                   .model = model_,
                                                   .permissions = automation_.permission_reader()});
  }
  // An edit made outside the program, then the configuration's next publication (what the settings'
  // watcher does).
  std::filesystem::path write(std::string_view text) const {
    // The qualified name is required: this method hides the base's write, so a plain call would
    // recurse without end.
    auto written = ConfigHomeTest::write(text);
    // Without the reload, source_ would still publish what it read before this edit.
    source_->reload();
    return written;
  }
  CommandResult call(const std::string& name, Json args = Json::object()) const { return registry_.invoke(name, args); }
  void activate(std::string provider, std::string model) {
    // A failed ASSERT returns from this helper only, so the calling test runs on. Neither the
    // effort nor the context window is given here, which is why held() shows both as nullopt until
    // a command sets them.
    ASSERT_TRUE(model_.activate(LlamaConfig{.provider = std::move(provider), .model = std::move(model)}, 0, std::nullopt));
  }
  // The connection as it stands.
  velkor::app::ModelConnection held() const { return model_.current().value(); }

  // Built from the base's where_, and shared with the commands, so a reload through this pointer
  // is what they see too.
  std::shared_ptr<velkor::config::ConfigSource> source_ = std::make_shared<velkor::config::ConfigSource>(where_);
  // Starts at the default threshold, which the refinement test reads back as 0.5 before setting
  // anything.
  velkor::app::ModelState model_{velkor::app::ModelConnection::kDefaultRefineForceThreshold};
  // The switches' owner over the home's configuration folder, as the application makes it.
  velkor::app::Automation automation_{std::make_shared<velkor::app::SettingsService>(
      where_, velkor::app::SettingsFiles{.preferences = file().parent_path() / "preferences.json",
                                         .permissions = file().parent_path() / "tool_permissions.json"})};
  // Declared last and so destroyed first: the registered commands go away before the model and the
  // switches they were given.
  CommandRegistry registry_;
};

// Turns a success into marked text, so comparing with an expected error fails with the actual
// answer printed instead of reading error() from a result that has none.
std::string failure(const CommandResult& r) { return r ? "<succeeded: " + r->dump() + ">" : r.error(); }

TEST_F(ConfigSettingsTest, ContextWindowChecksWritesAndFollowsTheActiveModel) {
  write(kConfig);
  // The rows also fix the order of checks. The first has a blank provider and a window of 0, yet
  // gets the range message, so the range is tested before the names. Blank means only whitespace,
  // but names are not trimmed for the lookup: " p" is searched as typed and not found, hence the
  // two spaces in its message.
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"provider", " "}, {"model", "m"}, {"contextWindow", 0}}, "Context Window 需在 1 ~ 10,000,000 之间，收到: 0"},
      {Json{{"provider", "p"}, {"model", "m"}, {"contextWindow", 10'000'001}},
       "Context Window 需在 1 ~ 10,000,000 之间，收到: 10000001"},
      {Json{{"provider", "p"}, {"model", " \t"}, {"contextWindow", 5}}, "provider 与 model 不能为空"},
      {Json{{"provider", " p"}, {"model", "m"}, {"contextWindow", 5}},
       "未在配置中找到  p/m 模型条目，未写入（请先连接/配置该模型）"},
  };
  for (const auto& [args, message] : refused) EXPECT_EQ(failure(call("set_model_context_window", args)), message);
  EXPECT_EQ(read(), kConfig);
  // Only the refusal is pinned for a negative window, not its wording.
  EXPECT_FALSE(call("set_model_context_window", Json{{"provider", "p"}, {"model", "m"}, {"contextWindow", -1}}));

  activate("p", "m");
  // p/n is in the file but is not the active model, so the write succeeds while the connection's
  // window stays unset.
  EXPECT_EQ(call("set_model_context_window", Json{{"provider", "p"}, {"model", "n"}, {"contextWindow", 1000}}),
            Json("已设置 p/n 上下文窗口 = 1000"));
  EXPECT_EQ(held().context_window, std::nullopt);
  // The upper bound itself is accepted, and as p/m is active the new window reaches the connection
  // as well as the file.
  EXPECT_EQ(call("set_model_context_window", Json{{"provider", "p"}, {"model", "m"}, {"contextWindow", 10'000'000}}),
            Json("已设置 p/m 上下文窗口 = 10000000"));
  EXPECT_EQ(held().context_window, 10'000'000u);
  EXPECT_EQ(velkor::config::read_model_context_window(file(), "p", "m"), 10'000'000);
}

// Setters and clearing commands fail, each with its own wording, while the two getters answer
// null, since having nothing configured is not an error for a reader.
TEST_F(ConfigSettingsTest, WithoutAnyFileTheSettingsLookInProvidersTomlAndCreateNothing) {
  EXPECT_EQ(failure(call("set_model_context_window", Json{{"provider", "p"}, {"model", "m"}, {"contextWindow", 5}})),
            "未在配置中找到 p/m 模型条目，未写入（请先连接/配置该模型）");
  EXPECT_EQ(failure(call("set_model_supports_vision", Json{{"provider", "p"}, {"model", "m"}, {"supportsVision", true}})),
            "未在配置中找到 p/m 模型条目，未写入（请先连接/配置该模型）");
  EXPECT_EQ(failure(call("set_reasoning_effort", Json{{"provider", "p"}, {"effort", "high"}})), "config.toml 未找到");
  EXPECT_EQ(failure(call("clear_provider_models", Json{{"provider", "p"}})), "无法定位 config.toml 配置路径");
  EXPECT_EQ(failure(call("set_model_transport", Json{{"provider", "p"}, {"model", "m"}, {"transport", nullptr}})),
            "Provider configuration not found");
  EXPECT_EQ(call("get_provider_base_url", Json{{"provider", "p"}}), Json(nullptr));
  EXPECT_EQ(call("get_reasoning_effort", Json{{"provider", "p"}}), Json(nullptr));
  // No file holds a key to clear: saying it was cleared would be false.
  EXPECT_EQ(failure(call("clear_provider_api_key", Json{{"provider", "p"}})), "清除 API Key 失败: 未找到模型配置文件");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ConfigSettingsTest, CapabilityFlagsCarryTheUserMark) {
  write(kConfig);
  EXPECT_EQ(call("set_model_supports_vision", Json{{"provider", "p"}, {"model", "m"}, {"supportsVision", true}}),
            Json("p/m 视觉能力已设为支持"));
  EXPECT_EQ(call("set_model_supports_image_generation",
                 Json{{"provider", "p"}, {"model", "m"}, {"supportsImageGeneration", false}}),
            Json("p/m 图像生成能力已设为不支持"));
  EXPECT_TRUE(velkor::config::model_has_user_vision_override(file(), "p", "m"));
  // A later write by discovery (no user source) leaves the user's choice alone.
  ASSERT_TRUE(velkor::config::update_model_supports_vision(where_, file(), "p", "m", false, std::nullopt));
  // The discovery write above reports success although it changed nothing: it passed false, and
  // the marked value is still true.
  EXPECT_EQ(velkor::config::read_model_field(file(), "p", "m", "supports_vision"), Json(true));
  EXPECT_EQ(failure(call("set_model_supports_image_generation",
                         Json{{"provider", "p"}, {"model", "zz"}, {"supportsImageGeneration", true}})),
            "未在配置中找到 p/zz 模型条目，未写入（请先连接/配置该模型）");
}

// Two segments of one name, the model only in the second (a provider added twice by hand): each of the
// model's settings is written into the second segment's entry, and the answer says so; a model neither
// segment lists is still refused with the file unchanged.
TEST_F(ConfigSettingsTest, AModelOfASecondSegmentOfTheSameNameIsSetAndAnsweredAsSet) {
  write(R"([[providers]]
name = "p"
provider_type = "openai"
api_key = "sk"
models = [{ id = "m" }]

[[providers]]
name = "p"
provider_type = "openai"
models = [{ id = "x" }]
)");
  // One setting to write, with the success text expected and the key and TOML type it must have in
  // the file. The type catches a flag stored as the string "true", which a presence check would
  // miss.
  struct Case {
    std::string command;
    Json args;
    std::string answer;
    std::string field;
    toml::node_type type;
  };
  const std::vector<Case> cases = {
      {"set_model_supports_vision", Json{{"provider", "p"}, {"model", "x"}, {"supportsVision", true}},
       "p/x 视觉能力已设为支持", "supports_vision", toml::node_type::boolean},
      {"set_model_supports_image_generation", Json{{"provider", "p"}, {"model", "x"}, {"supportsImageGeneration", true}},
       "p/x 图像生成能力已设为支持", "supports_image_generation", toml::node_type::boolean},
      {"set_model_context_window", Json{{"provider", "p"}, {"model", "x"}, {"contextWindow", 4096}},
       "已设置 p/x 上下文窗口 = 4096", "context_window", toml::node_type::integer},
  };
  // The cases run on one file without resetting it, so each write must also cope with the fields
  // the earlier ones added.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answer = call(c.command, c.args);
    // Comparing the marked success text, rather than dereferencing the answer, makes a refusal
    // show its error message here.
    EXPECT_EQ(failure(answer), "<succeeded: " + Json(c.answer).dump() + ">");
    auto tree = velkor::config::parse_config_text(read());
    ASSERT_TRUE(tree.has_value());
    const auto* segments = tree->get_as<toml::array>("providers");
    ASSERT_NE(segments, nullptr);
    ASSERT_EQ(segments->size(), 2U);
    // Index 1 is the second segment and its only model is x. The size check above keeps this
    // lookup from running past the array.
    const toml::node* written = segments->get(1)->as_table()->get_as<toml::array>("models")->get(0)->as_table()->get(c.field);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->type(), c.type);
    // The first segment's m must not gain the field; a writer that stopped at the first segment
    // named p could put it there.
    EXPECT_EQ(segments->get(0)->as_table()->get_as<toml::array>("models")->get(0)->as_table()->get(c.field), nullptr);
  }
  // Taken after the three writes, because the file no longer equals the text the test began with.
  const std::string before = read();
  EXPECT_EQ(failure(call("set_model_supports_vision", Json{{"provider", "p"}, {"model", "zz"}, {"supportsVision", true}})),
            "未在配置中找到 p/zz 模型条目，未写入（请先连接/配置该模型）");
  EXPECT_EQ(read(), before);
}

TEST_F(ConfigSettingsTest, TransportIsSetClearedAndCheckedByTheDispatcher) {
  write(kConfig);
  EXPECT_EQ(call("set_model_transport", Json{{"provider", "p"}, {"model", "m"}, {"transport", "anthropic"}}),
            Json(nullptr));
  EXPECT_EQ(velkor::config::read_model_field(file(), "p", "m", "transport"), Json("anthropic"));
  // A null transport removes the key, so the next read finds no field at all rather than a null or
  // an empty value.
  EXPECT_EQ(call("set_model_transport", Json{{"provider", "p"}, {"model", "m"}, {"transport", nullptr}}), Json(nullptr));
  EXPECT_EQ(velkor::config::read_model_field(file(), "p", "m", "transport"), std::nullopt);
  const std::string before = read();
  EXPECT_FALSE(call("set_model_transport", Json{{"provider", "p"}, {"model", "m"}, {"transport", "carrier-pigeon"}}));
  // "responses" is an accepted value, so this call gets past the value check and fails on the
  // model lookup instead.
  EXPECT_EQ(failure(call("set_model_transport", Json{{"provider", "p"}, {"model", "zz"}, {"transport", "responses"}})),
            "Provider/model not found");
  EXPECT_EQ(read(), before);
}

TEST_F(ConfigSettingsTest, ReasoningEffortReachesTheFileAndTheActiveProvider) {
  write(kConfig);
  // The file does not list this model. The effort belongs to the provider, so matching p is enough
  // for the active connection to follow.
  activate("p", "other-model");
  EXPECT_EQ(call("set_reasoning_effort", Json{{"provider", "p"}, {"effort", "high"}}),
            Json("reasoning_effort set to high for p"));
  EXPECT_EQ(call("get_reasoning_effort", Json{{"provider", "p"}}), Json("high"));
  EXPECT_EQ(held().llama_config->reasoning_effort, "high");
  // An empty effort and an absent one give the same answer and both read back as null, but the
  // connection keeps them apart: "" here, nullopt after the call without the argument.
  EXPECT_EQ(call("set_reasoning_effort", Json{{"provider", "p"}, {"effort", ""}}), Json("reasoning_effort cleared for p"));
  EXPECT_EQ(call("get_reasoning_effort", Json{{"provider", "p"}}), Json(nullptr));
  EXPECT_EQ(held().llama_config->reasoning_effort, "");
  EXPECT_EQ(call("set_reasoning_effort", Json{{"provider", "p"}}), Json("reasoning_effort cleared for p"));
  EXPECT_EQ(held().llama_config->reasoning_effort, std::nullopt);
  // An effort in a model's own words, as its list offers it, is kept as it stands.
  EXPECT_EQ(call("set_reasoning_effort", Json{{"provider", "p"}, {"effort", "thinking-max"}}),
            Json("reasoning_effort set to thinking-max for p"));
  EXPECT_EQ(call("get_reasoning_effort", Json{{"provider", "p"}}), Json("thinking-max"));
  EXPECT_EQ(held().llama_config->reasoning_effort, "thinking-max");
  // With q active, setting p's effort must leave the connection alone.
  activate("q", "m");
  EXPECT_TRUE(call("set_reasoning_effort", Json{{"provider", "p"}, {"effort", "low"}}));
  EXPECT_EQ(held().llama_config->reasoning_effort, std::nullopt);
}

// An effort that is no one line of bounded text, or a provider the file has no segment for, is refused before
// the file or the active model is touched; before, the second was answered as set while nothing was stored.
TEST_F(ConfigSettingsTest, ReasoningEffortRefusesUnknownProvidersAndEfforts) {
  write(kConfig);
  activate("p", "m");
  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"provider", "p"}, {"effort", "high\nlow"}}, "reasoning effort must not contain control characters"},
      {Json{{"provider", "p"}, {"effort", std::string(10 * 1024 * 1024, 'h')}}, "reasoning effort is too long"},
      {Json{{"provider", "nobody"}, {"effort", "high"}}, "provider \"nobody\" is not configured"},
      {Json{{"provider", std::string(10 * 1024 * 1024, 'p')}, {"effort", "high"}}, "provider name is too long"},
  };
  for (const auto& [args, message] : refused) {
    const std::string error = failure(call("set_reasoning_effort", args));
    EXPECT_NE(error.find(message), std::string::npos) << error.substr(0, 300);
    // Two of the inputs are 10 MiB long; the bound shows that an error does not echo them whole.
    EXPECT_LT(error.size(), 400u);
  }
  EXPECT_EQ(read(), kConfig);
  // The file says "low" while the connection holds none, so an effort leaking in from either the
  // file or a refused call would show.
  EXPECT_EQ(held().llama_config->reasoning_effort, std::nullopt);
}

TEST_F(ConfigSettingsTest, ClearingModelsAndKeys) {
  write(kConfig);
  EXPECT_EQ(call("clear_provider_models", Json{{"provider", "p"}}), Json(3));
  const std::string after = read();
  // Clearing an already empty list counts 0 and leaves the file's bytes as they were.
  EXPECT_EQ(call("clear_provider_models", Json{{"provider", "p"}}), Json(0));
  EXPECT_EQ(read(), after);
  EXPECT_EQ(call("clear_provider_api_key", Json{{"provider", "p"}}), Json(nullptr));
  // The key is blanked, not removed from the segment.
  EXPECT_NE(read().find("api_key = \"\""), std::string::npos) << read();
}

TEST_F(ConfigSettingsTest, AgentModelCommands) {
  write(std::string(kConfig) + "[agent_models]\nexec_provider = \"p\"\n");
  // exec_provider reads as empty although the file holds "p", because exec has no model yet; once
  // a model is set below, p is reported. The text comparison also pins the order of the keys.
  EXPECT_EQ(call("get_agent_models")->dump(),
            R"({"leader":"","leader_provider":"","workflow":"","workflow_provider":"","exec":"","exec_provider":"","custom":"","custom_provider":""})");
  EXPECT_EQ(call("set_agent_model", Json{{"agent", "exec"}, {"model", "n"}}), Json("exec 模型已设置为 n"));
  EXPECT_EQ(call("get_agent_models")->at("exec_provider"), Json("p"));
  EXPECT_EQ(failure(call("set_agent_model", Json{{"agent", "exec"}, {"model", "n"}, {"provider", "x"}})),
            "提供商 x 不存在，请重新选择");
}

TEST_F(ConfigSettingsTest, BindingsGoToTheFileInUseNotANewShadowingFile) {
  // The user's configuration lives in ~/.velkor; providers.toml of the configuration folder does not exist.
  home_.dir().write("home/.velkor/config.toml", kConfig);
  // The file was written past the fixture's write(), so the reload has to be asked for here.
  source_->reload();
  EXPECT_EQ(call("set_agent_model", Json{{"agent", "workflow"}, {"model", ""}}), Json("workflow 模型已设置为 跟随默认模型"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(call("set_agent_model", Json{{"agent", "leader"}, {"model", "o"}}), Json("leader 模型已设置为 o"));
  EXPECT_EQ(call("get_agent_models")->at("leader"), Json("o"));
  EXPECT_TRUE(velkor::config::provider_segment_exists(where_, "p"));
}

TEST_F(ConfigSettingsTest, RefineThresholdInMemoryAndInTheFile) {
  EXPECT_EQ(call("get_session_refine_config")->dump(), R"({"force_threshold":0.5,"force_min":0.5,"force_max":0.8})");
  // The call fails for want of a file, yet the next read gives 0.7: the value in memory is set
  // before the file is tried and is not rolled back.
  EXPECT_EQ(failure(call("set_session_refine_config", Json{{"forceThreshold", 0.7}})), "config.toml not found");
  EXPECT_EQ(call("get_session_refine_config")->at("force_threshold"), Json(0.7));

  write("# c\n[agent_models]\n");
  for (const double bad : {0.49, 0.81}) {
    EXPECT_EQ(failure(call("set_session_refine_config", Json{{"forceThreshold", bad}})),
              "force_threshold must be between 0.5 ~ 0.8");
  }
  // An absent threshold and a null one both mean no change: they succeed, add no [refine] table
  // and leave 0.7 in memory.
  EXPECT_EQ(call("set_session_refine_config", Json::object()), Json("Refinement config updated"));
  EXPECT_EQ(call("set_session_refine_config", Json{{"forceThreshold", nullptr}}), Json("Refinement config updated"));
  EXPECT_EQ(read(), "# c\n[agent_models]\n");
  EXPECT_EQ(call("get_session_refine_config")->at("force_threshold"), Json(0.7));

  EXPECT_EQ(call("set_session_refine_config", Json{{"forceThreshold", 0.65}}), Json("Refinement config updated"));
  EXPECT_EQ(call("get_session_refine_config")->at("force_threshold"), Json(0.65));
  EXPECT_EQ(velkor::config::read_refine_force_threshold_from_config_toml(where_), 0.65);

  // Here refine is a string, so the table cannot be written; memory still moves to 0.6, as with
  // the missing file.
  write("refine = \"x\"\n");
  EXPECT_EQ(failure(call("set_session_refine_config", Json{{"forceThreshold", 0.6}})), "[refine] is not a table");
  EXPECT_EQ(call("get_session_refine_config")->at("force_threshold"), Json(0.6));
}

TEST_F(ConfigSettingsTest, ToolPermissionsAnswerTheirJsonText) {
  // The answer is a JSON string whose content is JSON text, not an object, so the caller has to
  // parse it.
  EXPECT_EQ(call("get_tool_permissions"), Json(R"({"file_access":true,"web_search":true,"system_automation":false})"))
      << "the defaults while no file is kept";
  ASSERT_TRUE(automation_.set_permissions(velkor::ToolPermissions{true, false, true}));
  EXPECT_EQ(call("get_tool_permissions"), Json(R"({"file_access":true,"web_search":false,"system_automation":true})"));
}

TEST_F(ConfigSettingsTest, APoisonedRuntimeLockFailsAfterTheFileChanged) {
  write(kConfig);
  // From here on, commands that need the model's lock answer with the poisoned text.
  velkor::app::ModelStateSeam::fail_a_holder(model_);
  const std::string poisoned = velkor::kPoisonedLockText;
  EXPECT_EQ(failure(call("get_session_refine_config")), poisoned);
  EXPECT_EQ(failure(call("set_session_refine_config", Json{{"forceThreshold", 0.6}})), poisoned);
  EXPECT_EQ(failure(call("set_reasoning_effort", Json{{"provider", "p"}, {"effort", "medium"}})), poisoned);
  EXPECT_EQ(failure(call("set_model_context_window", Json{{"provider", "p"}, {"model", "m"}, {"contextWindow", 9}})),
            poisoned);
  // The window of 9 is in the file although the command failed: the file is written before the
  // connection is updated, and the failure does not undo it.
  EXPECT_EQ(velkor::config::read_model_context_window(file(), "p", "m"), 9);
}

}  // namespace
}  // namespace cfgsettings_test
