// The writers of the model configuration file: single-field edits, the configuration dialog's segment
// write, the role bindings and the refine threshold, each over a real file in a temporary home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "../support/file_mode.hpp"
#include "../support/temp_env.hpp"
#include "../support/config_home.hpp"
#include "toml_check.hpp"
#include "config/agent_bindings.hpp"
#include "config/config_fields.hpp"
#include "config/custom_provider.hpp"
#include "config/config_file.hpp"
#include "config/provider_write.hpp"
#include "config/refine_threshold.hpp"
#include "utils/fs.hpp"

namespace cfgedit_test {
namespace {

namespace fs = std::filesystem;
using namespace velkor::config;
using velkor::Json;

class ConfigEditTest : public velkor::config::testing::ConfigHomeTest {
 protected:
  // Reads one key of a model entry from the file; nullopt stands for a key that isn't there.
  std::optional<Json> field(std::string_view provider, std::string_view model, std::string_view key) const {
    return read_model_field(file(), provider, model, key);
  }
};

// Two segments named "a": the model "m" only in the second.
constexpr std::string_view kTwinSegments = R"(# comment
[[providers]]
name = "a"
provider_type = "openai"
api_key = ""
reasoning_effort = "low"
models = [{ id = "other" }, { id = "x" }, { id = "y" }]
[[providers]]
name = "a"
provider_type = "openai"
api_key = "sk-2"
models = [{ id = "m", supports_vision = false }]
)";

TEST_F(ConfigEditTest, EntryEditsReachALaterSegmentOfTheSameName) {
  write(kTwinSegments);
  // The first segment named a doesn't list m, so the search has to match provider and model
  // together instead of stopping at the first matching name.
  ASSERT_TRUE(update_model_context_window(where_, file(), "a", "m", 64000));
  EXPECT_EQ(read_model_context_window(file(), "a", "m"), 64000);
  ASSERT_TRUE(update_model_supports_image_generation(where_, file(), "a", "m", true, "user"));
  const std::string text = read();
  // No source was passed with the context window: that writer marks its value as the user's by
  // itself.
  EXPECT_NE(text.find("context_window_source = \"user\""), std::string::npos) << text;
  EXPECT_NE(text.find("supports_image_generation = true"), std::string::npos) << text;
  // Segment edits act on the first segment of the name only.
  ASSERT_TRUE(update_reasoning_effort(where_, file(), "a", "high"));
  EXPECT_EQ(read_provider_reasoning_effort_from_config_toml(where_, "a"), "high");
  auto cleared = clear_provider_models_in_config_toml(where_, file(), "a");
  ASSERT_TRUE(cleared);
  // The three entries are other, x and y of the first segment. The second one keeps m, whose
  // context window is read once more below.
  EXPECT_EQ(*cleared, 3u);
  EXPECT_EQ(read_model_context_window(file(), "a", "m"), 64000);
}

TEST_F(ConfigEditTest, TheUserMarkGuardsCapabilityFlags) {
  struct Case {
    const char* entry;
    bool value;
    std::optional<std::string_view> source;
    std::optional<Json> expect_value;
    std::optional<Json> expect_marker;
  };
  // A flag marked "user" gives way only to a call that also says "user". Without that mark the new
  // value is taken, and the marker is written only if a source was passed. The number 5 is no such
  // mark, so it protects nothing and is replaced by "catalog".
  const std::vector<Case> cases = {
      {R"({ id = "m", supports_vision = false, supports_vision_source = "user" })", true, std::nullopt, Json(false),
       Json("user")},
      {R"({ id = "m", supports_vision = false, supports_vision_source = "user" })", true, "discovery", Json(false),
       Json("user")},
      {R"({ id = "m", supports_vision = false, supports_vision_source = "user" })", true, "user", Json(true),
       Json("user")},
      {R"({ id = "m" })", true, std::nullopt, Json(true), std::nullopt},
      {R"({ id = "m", supports_vision_source = 5 })", true, "catalog", Json(true), Json("catalog")},
  };
  for (const auto& c : cases) {
    write(std::string("[[providers]]\nname = \"p\"\nmodels = [") + c.entry + "]\n");
    // The call succeeds in the guarded rows too, although the flag stays false. Its result
    // therefore doesn't say whether the value was changed; only the file does.
    ASSERT_TRUE(update_model_supports_vision(where_, file(), "p", "m", c.value, c.source)) << c.entry;
    EXPECT_EQ(field("p", "m", "supports_vision"), c.expect_value) << c.entry;
    EXPECT_EQ(field("p", "m", "supports_vision_source"), c.expect_marker) << c.entry;
  }
}

TEST_F(ConfigEditTest, SegmentFieldEdits) {
  write(R"([[providers]]
name = "p"
api_key = "sk"
reasoning_effort = "low"
models = [{ id = "m", context_window = 5, context_window_source = "catalog" }]
)");
  // The value came from "catalog" before; an edit through this writer makes it the user's.
  ASSERT_TRUE(update_model_context_window(where_, file(), "p", "m", 7));
  EXPECT_EQ(field("p", "m", "context_window_source"), Json("user"));
  // An empty text and nullopt both remove the key. "medium" is written in between so that the
  // second removal has something to remove.
  ASSERT_TRUE(update_reasoning_effort(where_, file(), "p", ""));
  EXPECT_EQ(read().find("reasoning_effort"), std::string::npos);
  ASSERT_TRUE(update_reasoning_effort(where_, file(), "p", "medium"));
  ASSERT_TRUE(update_reasoning_effort(where_, file(), "p", std::nullopt));
  EXPECT_EQ(read().find("reasoning_effort"), std::string::npos);
  ASSERT_TRUE(clear_provider_api_key_in_config_toml(where_, file(), "p"));
  // Clearing keeps the key in the file with an empty value, and the reader reports that as no key
  // at all.
  EXPECT_NE(read().find("api_key = \"\""), std::string::npos);
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "p"), std::nullopt);
}

TEST_F(ConfigEditTest, NothingToClearWritesNothing) {
  const std::string original = "# mine\n[[providers]]\nname = \"p\"\nmodels = []\n";
  write(original);
  // An empty list and an unknown provider both count as zero removed, not as errors. The
  // comparison of the whole text, comment included, shows that no rewrite took place.
  EXPECT_EQ(clear_provider_models_in_config_toml(where_, file(), "p"), 0u);
  EXPECT_EQ(clear_provider_models_in_config_toml(where_, file(), "nobody"), 0u);
  EXPECT_EQ(read(), original);
}

TEST_F(ConfigEditTest, LenientWritersLeaveMissingAndBrokenFilesAlone) {
  // With these writers success doesn't mean that a value was stored: a missing file is accepted
  // and isn't created.
  EXPECT_TRUE(update_model_context_window(where_, file(), "p", "m", 1));
  EXPECT_TRUE(update_model_supports_vision(where_, file(), "p", "m", true, "user"));
  EXPECT_TRUE(update_reasoning_effort(where_, file(), "p", "high"));
  EXPECT_EQ(clear_provider_models_in_config_toml(where_, file(), "p"), 0u);
  EXPECT_FALSE(fs::exists(file()));

  // The texts stand for three obstacles: a file that can't be parsed, a providers value that is no
  // array, and an array without the segment p.
  for (const std::string broken : {"[[providers]\nname = 1", "providers = 3\n", "[[providers]]\nname = \"q\"\n"}) {
    write(broken);
    EXPECT_TRUE(update_model_context_window(where_, file(), "p", "m", 1));
    EXPECT_TRUE(update_reasoning_effort(where_, file(), "p", "high"));
    EXPECT_EQ(read(), broken);
  }
}

// Clearing a key is what the user relies on to take a credential out of the file: a missing file or segment
// is a failure, never a quiet success, and every segment of the name loses its key.
TEST_F(ConfigEditTest, ClearingAKeyIsStrictAndReachesEverySegmentOfTheName) {
  const auto clear = [&] { return clear_provider_api_key_in_config_toml(where_, file(), "p"); };
  ASSERT_FALSE(clear());
  EXPECT_THAT(clear().error(), ::testing::StartsWith("read config.toml failed: "));
  EXPECT_FALSE(fs::exists(file()));

  // A providers value of the wrong type gets the same answer as a missing segment; only a parse
  // failure has its own message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[[providers]\nname = 1", "parse config.toml failed: "},
      {"providers = 3\n", "未在配置中找到服务商 p，API Key 未清除"},
      {"[[providers]]\nname = \"q\"\napi_key = \"kq\"\n", "未在配置中找到服务商 p，API Key 未清除"},
  };
  for (const auto& [text, message] : refused) {
    write(text);
    ASSERT_FALSE(clear()) << text;
    EXPECT_THAT(clear().error(), ::testing::StartsWith(message)) << text;
    EXPECT_EQ(read(), text);
  }

  // The segment q stands between the two named p, so the writer must neither stop at the first
  // match nor clear what lies between.
  write("[[providers]]\nname = \"p\"\napi_key = \"first\"\n[[providers]]\nname = \"q\"\napi_key = \"kq\"\n"
        "[[providers]]\nname = \"p\"\napi_key = \"second\"\n");
  ASSERT_TRUE(clear()) << clear().error();
  const auto tree = velkor::config::testing::checked_tree(file());
  EXPECT_EQ(tree["providers"][0]["api_key"], "");
  EXPECT_EQ(tree["providers"][2]["api_key"], "");
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "q"), "kq");
  EXPECT_TRUE(clear());  // already empty: still a success
}

TEST_F(ConfigEditTest, BaseUrlEditIsStrict) {
  const auto set = [&](std::string_view url) { return update_provider_base_url(where_, file(), "p", url); };
  EXPECT_TRUE(set("   "));  // nothing is read: no file is needed
  auto no_file = set("https://x.example");
  ASSERT_FALSE(no_file);
  EXPECT_TRUE(no_file.error().starts_with("read config.toml failed: ")) << no_file.error();
  // There is still no file, yet the complaint is about the address: its form is checked before
  // anything is read. The scheme must be in lower case, and the message quotes the trimmed text.
  EXPECT_EQ(set(" HTTPS://x.example ").error(), "接口地址必须以 http:// 或 https:// 开头（当前: HTTPS://x.example）");

  write("x = 1\n");
  EXPECT_EQ(set("https://x.example").error(), "providers.toml 缺少 providers 数组");
  write("[[providers]]\nname = \"q\"\n");
  EXPECT_EQ(set("https://x.example").error(), "providers.toml 中不存在段: p");
  write("[[providers]\n");
  EXPECT_TRUE(set("https://x.example").error().starts_with("parse config.toml failed: "));

  // Neither segment has a key or a sign-in, so a plain http address is accepted. The blanks around
  // it are dropped before it is stored.
  write("[[providers]]\nname = \"p\"\n[[providers]]\nname = \"p\"\n");
  ASSERT_TRUE(set("  http://  "));
  EXPECT_EQ(read_provider_base_url_from_config_toml(where_, "p"), "http://");
  ASSERT_TRUE(set("https://new.example/v1 "));
  const std::string text = read();
  EXPECT_EQ(text.find("http://\""), std::string::npos);
  // First and last occurrence coincide only if base_url appears once, so the second p has received
  // no address.
  EXPECT_EQ(text.find("base_url"), text.rfind("base_url")) << "only the first segment changes: " << text;
  // The same address again is not rewritten: a comment added by hand survives.
  write("# hand\n" + text);
  ASSERT_TRUE(set("https://new.example/v1"));
  EXPECT_EQ(read(), "# hand\n" + text);
}

// A key or a sign-in never goes over plain http to another machine; a keyless local model server on the
// network may.
TEST_F(ConfigEditTest, BaseUrlOverPlainHttpOnlyForThisMachineOrAKeylessSegment) {
  const auto set = [&](std::string_view provider, std::string_view url) {
    return update_provider_base_url(where_, file(), provider, url);
  };
  // The three segments differ in what a request could carry: a key, a sign-in, or nothing.
  // "signed" holds no token yet; a configured sign-in is enough for the refusal.
  const std::string original =
      "[[providers]]\nname = \"keyed\"\napi_key = \"sk-1\"\n"
      "[[providers]]\nname = \"signed\"\n[providers.oauth]\nauthorize_url = \"https://a\"\ntoken_url = \"https://t\"\nclient_id = \"c\"\n"
      "[[providers]]\nname = \"open\"\napi_key = \"\"\n";
  write(original);
  for (const std::string provider : {"keyed", "signed"}) {
    const auto refused = set(provider, " http://192.168.1.5:8000/v1 ");
    ASSERT_FALSE(refused) << provider;
    // The message is built from the trimmed address, although the call passed blanks on both
    // sides.
    EXPECT_EQ(refused.error(), velkor::config::clear_text_address_text("http://192.168.1.5:8000/v1"));
  }
  EXPECT_EQ(read(), original);
  // The same two segments accept plain http when the host is this machine, by number or by name.
  ASSERT_TRUE(set("keyed", "http://127.0.0.1:8000/v1"));
  ASSERT_TRUE(set("signed", "http://localhost:8000/v1"));
  ASSERT_TRUE(set("open", "http://192.168.1.5:8000/v1"));
  const auto tree = velkor::config::testing::checked_tree(file());
  EXPECT_EQ(tree["providers"][0]["base_url"], "http://127.0.0.1:8000/v1");
  EXPECT_EQ(tree["providers"][1]["base_url"], "http://localhost:8000/v1");
  EXPECT_EQ(tree["providers"][2]["base_url"], "http://192.168.1.5:8000/v1");
}

TEST_F(ConfigEditTest, DialogSaveCreatesTheFileOwnerOnly) {
  // Under this mask an ordinary new file would get 0644 and a folder 0755. The modes 0600 and 0700
  // below therefore have to be set by the writer and can't be a side effect of the environment.
  velkor::testing::ScopedUmask umask(022);
  // First run: not even the configuration folder exists yet.
  ASSERT_FALSE(fs::exists(file().parent_path()));
  ASSERT_TRUE(update_config_toml(where_, file(), "deepseek", " sk-1 ", "deepseek-chat", "https://api.example/v1",
                                 std::nullopt));
  EXPECT_EQ(velkor::testing::file_mode(file()), 0600u);
  EXPECT_EQ(velkor::testing::file_mode(file().parent_path()), 0700u);
  auto registry = ModelRegistry::from_toml(file().string());
  ASSERT_TRUE(registry) << registry.error().to_string();
  EXPECT_EQ(registry->model, "deepseek-chat");
  ASSERT_EQ(registry->providers.size(), 1u);
  const auto& segment = registry->providers[0];
  EXPECT_EQ(segment.name, "deepseek");
  EXPECT_EQ(segment.api_key, "sk-1");
  EXPECT_EQ(segment.base_url, "https://api.example/v1");
  ASSERT_EQ(segment.models.size(), 1u);
  EXPECT_EQ(segment.models[0].id, "deepseek-chat");
  EXPECT_TRUE(segment.models[0].supports_streaming);
  // The loader returned sk-1 above, but the file's text doesn't contain it: the key is stored in a
  // form that the loader turns back.
  EXPECT_EQ(read().find("sk-1"), std::string::npos);

  // Saving again replaces the key only and keeps the address when none is given.
  ASSERT_TRUE(update_config_toml(where_, file(), "deepseek", "sk-2", "deepseek-chat", std::nullopt, "deepseek"));
  registry = ModelRegistry::from_toml(file().string());
  ASSERT_TRUE(registry);
  ASSERT_EQ(registry->providers.size(), 1u);
  EXPECT_EQ(registry->providers[0].api_key, "sk-2");
  EXPECT_EQ(registry->providers[0].base_url, "https://api.example/v1");
  // The model was already listed, so saving it again must not add a second entry.
  EXPECT_EQ(registry->providers[0].models.size(), 1u);
}

TEST_F(ConfigEditTest, DialogSaveOverExistingSegments) {
  write(R"(model = "old"
[[providers]]
name = "kimi"
provider_type = "kimi"
api_key = "k"
[[providers]]
name = "custom-relay"
provider_type = "custom"
api_key = "r"
base_url = "https://relay.example"
models = [{ id = "m", context_window = 9 }]
)");
  // This segment has no models list yet; the save has to create one and put in an entry with
  // streaming switched on.
  ASSERT_TRUE(update_config_toml(where_, file(), "kimi", "k2", "moonshot", std::nullopt, std::nullopt));
  EXPECT_EQ(field("kimi", "moonshot", "supports_streaming"), Json(true));
  // Empty arguments mean different things here: an empty key clears the stored one, while an empty
  // address keeps the old. The entry m is already there and keeps its context window of 9.
  ASSERT_TRUE(update_config_toml(where_, file(), "custom-relay", "", "m", "", std::nullopt));
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "custom-relay"), std::nullopt);
  EXPECT_EQ(read_provider_base_url_from_config_toml(where_, "custom-relay"), "https://relay.example");
  EXPECT_EQ(read_model_context_window(file(), "custom-relay", "m"), 9);
  // No segment has this name, so one is added. The call passes no type, yet the new segment loads
  // as Custom.
  ASSERT_TRUE(update_config_toml(where_, file(), "custom-new", "k", "n", std::nullopt, std::nullopt));
  auto registry = ModelRegistry::from_toml(file().string());
  ASSERT_TRUE(registry) << registry.error().to_string();
  // Each save also sets the top-level model, so the last one replaces "old".
  EXPECT_EQ(registry->model, "n");
  ASSERT_NE(registry->provider_named("custom-new"), nullptr);
  EXPECT_EQ(registry->provider_named("custom-new")->provider_type, velkor::ProviderKind::Custom);
}

TEST_F(ConfigEditTest, DialogSaveRefusesAndLeavesTheFile) {
  struct Case {
    std::string file;
    std::string provider;
    std::string message;  // a prefix of the answer
  };
  const std::string twins =
      "[[providers]]\nname = \"custom-a\"\nprovider_type = \"custom\"\n"
      "[[providers]]\nname = \"custom-a\"\nprovider_type = \"custom\"\n";
  // The name custom-a follows the rule and is refused only because two segments share it, which
  // leaves no single one to write to. In the last two rows the file is fine and the name itself is
  // the obstacle.
  const std::vector<Case> cases = {
      {"# c\nproviders = { a = 1 }\n", "kimi", "config.toml missing providers array"},
      {"# c\n[[providers]]\nname = \"kimi\"\nmodels = 3\n", "kimi", "models field is not array"},
      {"# c\n[[providers]\n", "kimi", "parse config.toml failed: "},
      {"# c\n" + twins, "custom-a", "自定义服务商名称已重复: custom-a"},
      {"# c\n", "custom-Bad", std::string(kCustomProviderNameText)},
      {"# c\n", "custom-", std::string(kCustomProviderNameText)},
  };
  for (const auto& c : cases) {
    write(c.file);
    auto saved = update_config_toml(where_, file(), c.provider, "k", "m", std::nullopt, std::nullopt);
    ASSERT_FALSE(saved) << c.file;
    EXPECT_TRUE(saved.error().starts_with(c.message)) << saved.error();
    EXPECT_EQ(read(), c.file);
  }
}

TEST(CustomProviderName, FollowsTheNameRule) {
  // Hyphens may repeat inside the part after "custom-" but may not begin or end it, so
  // custom-a--b9 passes and custom--a doesn't. The whole name may have 64 characters: the prefix
  // takes 7, so 57 more are accepted and 58 are not. Ordinary provider names such as openai fail
  // this check.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"custom", true},         {"custom-a", true},      {"custom-a--b9", true},
      {"custom-", false},       {"custom-A", false},     {"custom--a", false},
      {"custom-a-", false},     {" custom-a", false},    {"custom_a", false},
      {"custom-a.b", false},    {"customx", false},      {"openai", false},
      {"custom-" + std::string(57, 'a'), true},          {"custom-" + std::string(58, 'a'), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(validate_custom_provider_name(name).has_value(), ok) << name;
}

TEST_F(ConfigEditTest, RoleBindingsReadAndWrite) {
  // A provider without its model is dropped on reading, and a model that isn't a string reads as
  // empty, so nothing of this table survives.
  write("[agent_models]\nexec_provider = \"p\"\nworkflow = 5\n");
  EXPECT_EQ(Json(load_agent_models(file())).dump(),
            R"({"leader":"","leader_provider":"","workflow":"","workflow_provider":"","exec":"","exec_provider":"","custom":"","custom_provider":""})");
  fs::remove(file());
  // Unlike the edits of single model fields, this writer creates the file if it is missing.
  ASSERT_TRUE(save_agent_model(where_, file(), "workflow", "m", "p"));
  EXPECT_EQ(read(), "[agent_models]\nworkflow = \"m\"\nworkflow_provider = \"p\"\n");
  // Clearing a role keeps its key as an empty string, but without a provider the provider key is
  // removed, so p doesn't linger.
  ASSERT_TRUE(save_agent_model(where_, file(), "workflow", "", std::nullopt));
  EXPECT_EQ(read(), "[agent_models]\nworkflow = \"\"\n");
  EXPECT_EQ(save_agent_model(where_, file(), "boss", "m", std::nullopt).error(), "未知 agent: boss");
  write("# c\n[agent_models\n");
  EXPECT_TRUE(save_agent_model(where_, file(), "exec", "m", std::nullopt).error().starts_with("parse config.toml failed: "));
  write("agent_models = 1\n");
  EXPECT_EQ(save_agent_model(where_, file(), "exec", "m", std::nullopt).error(), "agent_models is not a table");
  EXPECT_EQ(read(), "agent_models = 1\n");
}

// The id m is in both segments, only-a in the first alone, and nick exists only as an alias. The
// binding tests below draw their ambiguous, unique and unknown names from this.
constexpr std::string_view kTwoProviders = R"([[providers]]
name = "a"
provider_type = "openai"
api_key = "k"
models = [{ id = "m" }, { id = "only-a", alias = ["nick"] }]
[[providers]]
name = "b"
provider_type = "openai"
api_key = "k"
models = [{ id = "m" }]
)";

TEST_F(ConfigEditTest, SettingABindingChecksItAgainstTheConfiguration) {
  write(kTwoProviders);
  struct Case {
    std::string role;
    std::string model;
    std::optional<std::string> provider;
    std::expected<std::string, std::string> answer;
  };
  // An empty model is accepted without a lookup and means following the default. For others a
  // provider may be left out only if exactly one segment lists the id, and an alias such as nick
  // doesn't count as one.
  const std::vector<Case> cases = {
      {"workflow", "", std::nullopt, "workflow 模型已设置为 跟随默认模型"},
      {"boss", "m", "a", std::unexpected("未知 agent: boss")},
      {"exec", "m", std::nullopt, std::unexpected("模型 m 在 2 个提供商中同名（a、b），请指定提供商")},
      {"exec", "m", "zz", std::unexpected("提供商 zz 不存在，请重新选择")},
      {"exec", "only-a", "b", std::unexpected("提供商 b 未提供模型 only-a，请重新选择")},
      {"exec", "nope", std::nullopt, std::unexpected("模型 nope 不存在，请重新选择")},
      {"exec", "nick", std::nullopt, std::unexpected("模型 nick 不存在，请重新选择")},
      {"exec", "only-a", std::nullopt, "exec 模型已设置为 only-a"},
      {"custom", "m", "b", "custom 模型已设置为 m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set_agent_model(where_, file(), c.role, c.model, c.provider), c.answer) << c.role << "/" << c.model;
  }
  const AgentModels models = load_agent_models(file());
  EXPECT_EQ(models.exec, "only-a");
  // The call for only-a named no provider; the writer filled in the single segment that lists it.
  EXPECT_EQ(models.exec_provider, "a");
  EXPECT_EQ(models.custom_provider, "b");
  EXPECT_EQ(models.workflow, "");

  fs::remove(file());
  // The check needs a loaded configuration, so a missing file is an error here, whereas
  // save_agent_model would create it.
  auto missing = set_agent_model(where_, file(), "exec", "m", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("加载模型配置失败: ")) << missing.error();
}

TEST_F(ConfigEditTest, OneWarningForTheFirstBrokenBinding) {
  const auto warnings_for = [&](std::string_view bindings) {
    write(std::string(kTwoProviders) + "[agent_models]\n" + std::string(bindings));
    std::vector<std::pair<std::string, std::string>> shown;
    notify_binding_issues(file(), [&](std::string text, std::string phase) { shown.emplace_back(text, phase); });
    return shown;
  };
  using Shown = std::vector<std::pair<std::string, std::string>>;
  // The leader resolves because only-a is listed once. Both workflow and exec are broken, but only
  // workflow, the first of them, is reported.
  EXPECT_EQ(warnings_for("leader = \"only-a\"\nworkflow = \"m\"\nworkflow_provider = \"x\"\nexec = \"zz\"\n"),
            (Shown{{"workflow 模型未生效：提供商 x 不存在，已跟随 leader", "warning"}}));
  // The leader has no other role to fall back on, so its message lacks the closing words about
  // following the leader.
  EXPECT_EQ(warnings_for("leader = \"m\"\n"), (Shown{{"leader 模型未生效：未指定提供商，2 个同名候选", "warning"}}));
  EXPECT_EQ(warnings_for("leader = \"only-a\"\nleader_provider = \"b\"\nexec = \"ghost\"\n"),
            (Shown{{"exec 模型未生效：模型 ghost 不存在，已跟随 leader", "warning"}}));
  // Naming the provider settles the duplicate id, so the two roles may use m from different
  // segments without a warning.
  EXPECT_EQ(warnings_for("custom = \"m\"\ncustom_provider = \"a\"\nexec = \"m\"\nexec_provider = \"b\"\n"), Shown{});
  // A named provider lacking the model: the only segment listing it still binds the role.
  EXPECT_EQ(warnings_for("leader = \"only-a\"\nleader_provider = \"b\"\n"), Shown{});
  write("[[providers]\n");
  std::size_t calls = 0;
  notify_binding_issues(file(), [&](std::string, std::string) { ++calls; });
  EXPECT_EQ(calls, 0u);
}

TEST_F(ConfigEditTest, RefineThresholdWriter) {
  EXPECT_EQ(write_refine_force_threshold_to_config_toml(where_, 0.7).error(), "config.toml not found");
  write("# c\nrefine = \"x\"\n");
  // NaN compares false with both bounds, so a check for "below 0.5 or above 0.8" would let it
  // through. The file's refine value is unusable as well, but the range is checked first and
  // decides the message.
  for (const double bad : {0.49, 0.81, std::nan("")}) {
    EXPECT_EQ(write_refine_force_threshold_to_config_toml(where_, bad).error(),
              "large_force_threshold must be between 0.5 ~ 0.8");
  }
  EXPECT_EQ(write_refine_force_threshold_to_config_toml(where_, 0.6).error(), "[refine] is not a table");
  EXPECT_EQ(read(), "# c\nrefine = \"x\"\n");
  write("[[providers]]\nname = \"p\"\napi_key = \"plain\"\n[refine]\nother = 1\n");
  ASSERT_TRUE(write_refine_force_threshold_to_config_toml(where_, 0.65));
  // The comparison is exact, so the number has to come back from its written form as the same
  // double.
  EXPECT_EQ(read_refine_force_threshold_from_config_toml(where_), 0.65);
  const std::string text = read();
  EXPECT_NE(text.find("other = 1"), std::string::npos);
  EXPECT_NE(text.find("api_key = \"plain\""), std::string::npos) << "this writer does not touch keys";
  // Both ends of the range are allowed.
  for (const double edge : {0.5, 0.8}) ASSERT_TRUE(write_refine_force_threshold_to_config_toml(where_, edge));
  // Here there is no [refine] table at all, and the writer has to add it; only a refine value of
  // another type is refused.
  write("[agent_models]\n");
  ASSERT_TRUE(write_refine_force_threshold_to_config_toml(where_, 0.55));
  EXPECT_EQ(read_refine_force_threshold_from_config_toml(where_), 0.55);

  // A file that is there but cannot be read: the page must not show a threshold the next start loses.
  fs::remove(file());
  // A directory in the file's place exists but can't be read as a file, and that holds for root
  // too, whom permission bits wouldn't stop.
  fs::create_directory(file());
  const auto unreadable = write_refine_force_threshold_to_config_toml(where_, 0.6);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error(), ::testing::StartsWith("read config.toml failed: "));
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(ConfigEditTest, DifferentWritersInterleaveWithoutLosingEdits) {
  write(kTwoProviders);
  constexpr int kRounds = 10;
  // The three threads change different parts of one file. Each edit has to carry over the rest of
  // the file, so a writer that started from an outdated copy would undo another's change. The
  // bound names m0 to m9 aren't listed by segment a; save_agent_model doesn't check that.
  std::thread bindings([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(save_agent_model(where_, file(), "exec", "m" + std::to_string(i), "a"));
  });
  std::thread dialog([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(update_config_toml(where_, file(), "deepseek", "k", "n" + std::to_string(i), std::nullopt, std::nullopt));
    }
  });
  std::thread windows([&] {
    for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(update_model_context_window(where_, file(), "b", "m", 100 + i));
  });
  // The file is examined only after all three threads are done, since an earlier look could catch
  // a round in between.
  bindings.join();
  dialog.join();
  windows.join();
  // The last round has i = 9, which gives m9 here and 100 + 9 = 109 for the context window.
  EXPECT_EQ(load_agent_models(file()).exec, "m9");
  EXPECT_EQ(read_model_context_window(file(), "b", "m"), 109);
  auto registry = ModelRegistry::from_toml(file().string());
  ASSERT_TRUE(registry) << registry.error().to_string();
  ASSERT_NE(registry->provider_named("deepseek"), nullptr);
  // Each dialog round adds a new model id, so a single lost write would leave fewer than ten
  // entries. The two other checks look at final values only and would miss a loss in an earlier
  // round.
  EXPECT_EQ(registry->provider_named("deepseek")->models.size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace cfgedit_test
