// Configuring a provider and switching models as the window does it: the commands over a real
// configuration file, the real application and run service, and a loopback model server that the
// leader's real client talks to.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "config/agent_bindings.hpp"
#include "src/commands/run_commands.hpp"
#include "config/config_file.hpp"
#include "config/custom_provider.hpp"
#include "core/command_registry.hpp"
#include "src/commands/model_commands.hpp"
#include "src/commands/config_settings.hpp"
#include "app/application.hpp"
#include "fake_window_shell.hpp"
#include "llm/providers/registry.hpp"
#include "runtime/runtime_fixture.hpp"
#include "session/session.hpp"
#include "app/model_settings/activation.hpp"
#include "app/model_settings/llm.hpp"
#include "app/emitter.hpp"
#include "app/run/run_service.hpp"
#include "store/db.hpp"
#include "support/file_mode.hpp"
#include "support/log_capture.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "support/run_service_seam.hpp"

namespace velkor::shell::cfgcmd_test {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkor::runtime::testing::text_answer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::WireProtocol;

constexpr const char* kKey = "sk-flow-0123456789";

class RecordingDiscovery final : public app::llm_config::MetadataDiscovery {
 public:
  void schedule(const LlamaConfig& settings, std::uint64_t generation, bool check_vision) override {
    std::lock_guard l(mutex_);
    jobs.push_back({settings.model, generation, check_vision});
  }
  struct Job {
    std::string model;
    std::uint64_t generation;
    bool check_vision;
    bool operator==(const Job&) const = default;
  };
  std::vector<Job> jobs;

 private:
  std::mutex mutex_;
};

// A folder no file can be made in for a scope: read-only for a user, immutable for root (whom permission
// bits do not stop). A folder that cannot be made so fails the test.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(const fs::path& folder) : folder_(folder) {
    if (::geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
      made_ = true;
      return;
    }
    made_ = set_immutable(true);
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  ~UnwritableFolder() {
    if (!made_) return;
    if (::geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
    } else {
      (void)set_immutable(false);
    }
  }
  bool made() const { return made_; }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!ok) ADD_FAILURE() << "cannot make " << folder_ << " immutable: " << std::strerror(errno);
    ::close(fd);
    return ok;
  }
  fs::path folder_;
  bool made_ = false;
};

class ModelSwitchFlow : public ::testing::Test {
 protected:
  ModelSwitchFlow() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    Services services = Services::create(config::ConfigLocation(file));
    services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
    state = std::make_unique<Application>(std::move(services));
    app::run::RunOptions o;
    o.leader_tools = [] { return tools::ToolRegistry(); };
    o.exec_tools = [] { return tools::ToolRegistry(); };
    o.plugin_root = home.root() / "plugin";
    EXPECT_TRUE(state->replace_runs(std::move(o)));
    runs = state->runs();
    // The windows hear the run's events through the application's hub, as the program's window does.
    windows_listen = state->events().subscribe(
        std::make_shared<WindowEventEmitter>(shell, state->event_sources().event_seq), shell.get());
    llm_config::register_llm_commands(
        registry, model_settings_deps(state->services(), state->model(), state->agents(), state->runs()),
        {.agent_events =
             [this] {
               return std::make_shared<CompoundEmitter>(
                   CompoundEmitter::create(shell, state->event_sources()));
             },
         .hud = [this](std::string text, std::string phase) { shell->hud_show(std::move(text), std::move(phase)); },
         .discovery = discovery,
         .models_changed = [this] { ++models_changed; }});
  }
  ~ModelSwitchFlow() override { runs->stop(); }

  CommandResult invoke(const std::string& name, const Json& args = Json::object()) {
    return registry.invoke(name, args);
  }
  // Sends a message and answers the model id the server was asked for; the request carries `credential`
  // as its authorization header (none when empty).
  std::string model_asked_by(std::string message, const std::string& credential = std::string("Bearer ") + kKey) {
    const std::size_t before = server.request_count();
    server.push(WireProtocol::ChatCompletions,
                MockReply::sse(velkor::testing::chat_completions_sse(text_answer("好的"))));
    auto answer = run::window_answer(runs->submit({.message = std::move(message), .send_id = "s-" + std::to_string(before)}));
    EXPECT_TRUE(answer && answer->success) << (answer ? answer->message : answer.error());
    EXPECT_TRUE(server.wait_for_requests(before + 1, 10s));
    const auto requests = server.requests();
    if (requests.size() <= before) return "<no request>";
    const auto& last = requests.back();
    EXPECT_EQ(last.header("authorization"), credential.empty() ? std::nullopt : std::optional(credential));
    return Json::parse(last.body).value("model", "");
  }
  // One keyed segment at the loopback server, written as a user would and published.
  void write_segment(std::string_view name, std::string_view type, std::string_view models) {
    home.dir().write(fs::relative(file, home.root()),
                     fmt::format("[[providers]]\nname = \"{}\"\nprovider_type = \"{}\"\napi_key = \"{}\"\n"
                                 "base_url = \"{}\"\nmodels = {}\n",
                                 name, type, kKey, server.base_url(), models));
    state->services().settings->republish();
  }
  Json configure(std::string_view model) {
    return Json{{"provider", "custom-mock"}, {"apiKey", kKey}, {"model", model}, {"baseUrl", server.base_url()},
                {"contextWindow", nullptr}};
  }

  // The usual umask, under which a folder made without the project's helper would be open to others.
  velkor::testing::ScopedUmask umask{022};
  velkor::testing::TempHome home;
  fs::path file = home.config_home() / "velkor" / "providers.toml";
  MockModelServer server;
  std::shared_ptr<testing::FakeWindowShell> shell = std::make_shared<testing::FakeWindowShell>();
  EventHub::Subscription windows_listen;
  std::unique_ptr<Application> state;
  std::shared_ptr<app::run::RunService> runs;
  std::shared_ptr<RecordingDiscovery> discovery = std::make_shared<RecordingDiscovery>();
  int models_changed = 0;  // the program's own model clients are rebuilt once per change that took effect
  CommandRegistry registry;
};

TEST_F(ModelSwitchFlow, ConfigureThenStatusThenSwitchReachesTheModelServerWithTheChosenModel) {
  velkor::testing::LogCapture log;
  EXPECT_EQ(invoke("is_llm_configured").value(), false);
  EXPECT_EQ(invoke("get_current_config").value(), Json(nullptr));

  EXPECT_EQ(invoke("configure_llm", configure("model-a")).value(), "LLM configured: provider=custom-mock, model=model-a");
  EXPECT_TRUE(fs::exists(file)) << "no file anywhere: the override file is created";
  // The folder that holds the key file and the configuration is the owner's only from the first run on.
  EXPECT_EQ(velkor::testing::file_mode(file.parent_path()), 0700u);
  EXPECT_EQ(invoke("is_llm_configured").value(), true);
  const Json current = invoke("get_current_config").value();
  EXPECT_EQ(current["provider"], "custom-mock");
  EXPECT_EQ(current["model"], "model-a");
  EXPECT_EQ(current["has_key"], true);
  EXPECT_EQ(current["configured_providers"], Json::array({"custom-mock"}));
  EXPECT_EQ(current.dump(), R"({"has_key":true,"api_key_hint":"****6789","model":"model-a","provider":"custom-mock",)"
                           R"("base_url":")" + server.base_url() + R"(","configured_providers":["custom-mock"]})");
  EXPECT_EQ(invoke("get_effective_model", {{"mode", "leader"}}).value(), "model-a");
  EXPECT_EQ(model_asked_by("你好"), "model-a");

  // A second model of the same provider through the dialog; the conversation's runtime follows.
  EXPECT_TRUE(invoke("configure_llm", configure("model-b")).has_value());
  EXPECT_EQ(model_asked_by("继续"), "model-b");
  EXPECT_EQ(invoke("list_models").value().size(), 2U);

  // The composer's switch: an empty base address, the list's window, the default scope.
  const Json switched = invoke("switch_model", {{"model", "model-a"}, {"provider", "custom-mock"}, {"baseUrl", ""},
                                                {"contextWindow", 64000}, {"mode", "default"}})
                            .value();
  EXPECT_EQ(switched, "Switched to: provider=custom-mock, model=model-a");
  EXPECT_EQ(invoke("get_effective_model", {{"mode", "leader"}}).value(), "model-a");
  EXPECT_EQ(invoke("get_provider_context", {{"mode", "exec"}}).value(),
            Json::parse(R"({"model": "model-a", "provider": "custom-mock"})"));
  EXPECT_EQ(invoke("get_context_limit").value(), 64000);
  EXPECT_EQ(model_asked_by("再来"), "model-a");

  // One session_info of the switch, three activations each scheduling discovery.
  std::size_t infos = 0;
  for (const auto& [name, payload] : shell->emits()) {
    const Json event = Json::parse(payload)["event"];
    if (event.value("type", "") == "session_info" && event.value("model", "") == "model-a") ++infos;
  }
  EXPECT_GE(infos, 1U);
  using Job = RecordingDiscovery::Job;
  // Discovery follows every change, never with the image probe: no picture goes out unasked.
  EXPECT_EQ(discovery->jobs, (std::vector<Job>{{"model-a", 1, false}, {"model-b", 2, false}, {"model-a", 3, false}}));
  EXPECT_EQ(models_changed, 3);

  // The key never reaches a log line or an answer.
  for (const auto& [level, message] : log.events()) EXPECT_EQ(message.find(kKey), std::string::npos) << message;
  EXPECT_EQ(invoke("get_current_config").value().dump().find(kKey), std::string::npos);
  EXPECT_EQ(invoke("get_supported_providers").value().dump().find(kKey), std::string::npos);
}

TEST_F(ModelSwitchFlow, TheGuardRefusesASwitchToATooSmallWindowAndNothingChanges) {
  ASSERT_TRUE(invoke("configure_llm", configure("model-a")).has_value());
  ASSERT_TRUE(invoke("configure_llm", Json{{"provider", "custom-mock"}, {"apiKey", kKey}, {"model", "tiny"},
                                           {"baseUrl", server.base_url()}, {"contextWindow", 200000}})
                  .has_value());
  ASSERT_TRUE(invoke("switch_model", {{"model", "model-a"}, {"provider", "custom-mock"}}).has_value());
  session::Session big;
  big.api_input_tokens = 150001;
  velkor::app::run::RunServiceSeam::back_up(*state->runs(), session::SessionText(std::string(big.to_json_text())));
  const std::string before = velkor::testing::read_file(file);

  auto refused = invoke("switch_model", {{"model", "tiny"}, {"provider", "custom-mock"}, {"mode", "Leader"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("当前会话用量约 150001 tokens，已占目标模型「tiny」上下文窗口的 75.0%")) << refused.error();
  EXPECT_EQ(velkor::testing::read_file(file), before);
  EXPECT_EQ(state->model().current()->llama_config->model, "model-a");

  // The workflow role is not guarded: its binding moves, the leader's stays.
  EXPECT_TRUE(invoke("switch_model", {{"model", "tiny"}, {"provider", "custom-mock"}, {"mode", "workflow"}}).has_value());
  EXPECT_EQ(invoke("get_effective_model", {{"mode", "workflow"}}).value(), "tiny");
  EXPECT_EQ(invoke("get_effective_model", {{"mode", "leader"}}).value(), "model-a");
}

// A segment named apart from its type ("work" of type openai) whose entry sets no window: the guard measures
// against the window of the type's table, the same one the window then shows as the limit.
TEST_F(ModelSwitchFlow, TheGuardOfASegmentNamedApartFromItsTypeUsesTheWindowThatIsShown) {
  write_segment("work", "openai", R"([{ id = "model-a", context_window = 1000000 }, { id = "gpt-4o-mini" }])");
  ASSERT_TRUE(invoke("switch_model", {{"model", "model-a"}, {"provider", "work"}}).has_value());
  const std::uint64_t table_window = llm::ProviderRegistry::builtin().find_model_for_provider("openai", "gpt-4o-mini")->context_window;
  ASSERT_EQ(table_window, 128000U);

  struct Case {
    std::uint64_t usage;
    bool passes;
  };
  for (const Case& c : {Case{96001, false}, Case{96000, true}}) {  // 0.75 of 128000
    SCOPED_TRACE(c.usage);
    session::Session used;
    used.api_input_tokens = c.usage;
    velkor::app::run::RunServiceSeam::back_up(*state->runs(), session::SessionText(std::string(used.to_json_text())));
    auto answer = invoke("switch_model", {{"model", "gpt-4o-mini"}, {"provider", "work"}});
    ASSERT_EQ(answer.has_value(), c.passes) << (answer ? answer->dump() : answer.error());
    if (!c.passes) {
      EXPECT_TRUE(answer.error().starts_with("当前会话用量约 96001 tokens，已占目标模型「gpt-4o-mini」上下文窗口的 75.0%"))
          << answer.error();
      EXPECT_EQ(state->model().current()->llama_config->model, "model-a");
      EXPECT_EQ(invoke("get_context_limit").value(), 1000000);
    }
  }
  EXPECT_EQ(state->model().current()->llama_config->model, "gpt-4o-mini");
  EXPECT_EQ(invoke("get_context_limit").value(), table_window);
}

// The same model's window wherever it is read, for a segment named apart from its type ("work" of type
// deepseek) whose entry sets none: the limit the window shows, the window the leader's prompt names and the
// one its refine measures are all the type's table's.
TEST_F(ModelSwitchFlow, ASegmentNamedApartFromItsTypeHasOneWindowForTheLimitThePromptAndTheRefine) {
  write_segment("work", "deepseek", R"([{ id = "model-a" }, { id = "deepseek-v4-pro" }])");
  ASSERT_TRUE(invoke("switch_model", {{"model", "deepseek-v4-pro"}, {"provider", "work"}}).has_value());
  const std::uint64_t table_window =
      llm::ProviderRegistry::builtin().find_model_for_provider("deepseek", "deepseek-v4-pro")->context_window;
  ASSERT_EQ(table_window, 1000000U) << "a window no fallback gives";
  EXPECT_EQ(invoke("get_context_limit").value(), table_window);

  // A turn that reports most of the window used: the refine is proposed against the window it measured.
  velkor::testing::MockAnswer full = text_answer("好的");
  full.usage = velkor::testing::MockUsage{.prompt_tokens = 990000, .completion_tokens = 10};
  server.push(WireProtocol::ChatCompletions, MockReply::sse(velkor::testing::chat_completions_sse(full)));
  auto answer = run::window_answer(runs->submit({.message = "你好", .send_id = "s-window"}));
  ASSERT_TRUE(answer && answer->success) << (answer ? answer->message : answer.error());
  ASSERT_EQ(server.request_count(), 1u);
  const Json body = Json::parse(server.requests()[0].body);
  EXPECT_EQ(body.value("model", ""), "deepseek-v4-pro");
  EXPECT_NE(body["messages"].dump().find("当前模型: deepseek-v4-pro (上下文 1M，"), std::string::npos) << body["messages"].dump();
  std::vector<Json> refine;
  for (const auto& [name, payload] : shell->emits()) {
    const Json event = Json::parse(payload)["event"];
    if (event.value("type", "") == "refine_prompt") refine.push_back(event);
  }
  ASSERT_EQ(refine.size(), 1u);
  EXPECT_EQ(refine[0]["context_window"], table_window);
}

TEST_F(ModelSwitchFlow, FailureTextsOfConfigureAndSwitch) {
  struct Case {
    const char* command;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"configure_llm", {{"provider", "openai"}, {"apiKey", ""}}, "openai 需要 API Key 才能接入：请输入密钥后重试"},
      {"configure_llm", {{"provider", "custom-relay"}, {"apiKey", ""}},
       "尚未配置接口地址：请在「接口地址」填入自定义服务商/中转站地址后重试"},
      {"configure_llm", {{"provider", "custom-Bad Name"}, {"apiKey", ""}, {"baseUrl", "http://127.0.0.1:9/v1"}},
       "保存 API Key 到配置文件失败: 自定义服务商名称必须符合 custom-xxx（小写英文、数字和连字符，且不可重复）"},
      {"switch_model", {{"provider", "deepseek"}, {"model", "deepseek-flash"}},
       "Provider 'deepseek' 尚未配置 API Key，请先在模型配置页面输入密钥"},
      {"switch_model", {{"provider", "customer"}, {"model", "m"}},
       "Provider 'customer' 尚未配置 API Key，请先在模型配置页面输入密钥"},
      {"switch_model", {{"provider", "custom-none"}, {"model", "m"}},
       "Provider 'custom-none' 尚未配置 API Key，请先在模型配置页面输入密钥"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto answer = invoke(c.command, c.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.want);
  }
  EXPECT_FALSE(fs::exists(file)) << "no failure wrote the file";
  EXPECT_EQ(state->model().current()->activation_counter, 0U);
  EXPECT_EQ(models_changed, 0);

  // A keyless custom segment that exists may be switched to; its address comes from the segment.
  ASSERT_TRUE(invoke("configure_llm", {{"provider", "custom-open"}, {"apiKey", ""}, {"model", "m"},
                                       {"baseUrl", server.base_url()}})
                  .has_value());
  EXPECT_EQ(invoke("switch_model", {{"provider", "custom-open"}, {"model", "m"}}).value(),
            "Switched to: provider=custom-open, model=m");
  EXPECT_EQ(state->model().current()->llama_config->base_url, server.base_url());

  // A change whose address or binding cannot be stored names which of the two, and the file stays.
  const std::string before = velkor::testing::read_file(file);
  auto refused = invoke("switch_model", {{"provider", "custom-open"}, {"model", "m"}, {"baseUrl", "ftp://relay.example/v1"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "保存接口地址失败: 接口地址必须以 http:// 或 https:// 开头（当前: ftp://relay.example/v1）");
  EXPECT_EQ(velkor::testing::read_file(file), before);
  std::ofstream(file, std::ios::trunc) << "agent_models = \"leader\"\n\n[[providers]]\nname = \"custom-open\"\n"
                                          "provider_type = \"custom\"\napi_key = \"\"\nbase_url = \""
                                       << server.base_url() << "\"\nmodels = [{ id = \"m\" }]\n";
  state->services().settings->republish();
  const std::string broken = velkor::testing::read_file(file);
  refused = invoke("configure_llm", {{"provider", "custom-open"}, {"apiKey", ""}, {"model", "m"}, {"baseUrl", server.base_url()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "保存当前模型失败: agent_models is not a table");
  EXPECT_EQ(velkor::testing::read_file(file), broken);
}

// A model server on this machine takes no key: the models page leaves the key of the local provider
// optional, so a save without one, a switch among its models, the status the chat asks before sending and
// the next start all take it, and its requests go out with no credential header. Every provider that
// declares a credential header still needs its key.
TEST_F(ModelSwitchFlow, ALocalModelServerWithoutAKeyIsConfiguredSwitchedToAndAskedWithoutACredential) {
  const Json save = {{"provider", "local"}, {"apiKey", ""}, {"model", "llama-a"}, {"baseUrl", server.base_url()}};
  const auto saved = invoke("configure_llm", save);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, "LLM configured: provider=local, model=llama-a");
  EXPECT_EQ(invoke("is_llm_configured").value(), true);
  EXPECT_EQ(model_asked_by("你好", ""), "llama-a");

  Json second = save;
  second["model"] = "llama-b";
  ASSERT_TRUE(invoke("configure_llm", second).has_value());
  EXPECT_EQ(invoke("switch_model", {{"provider", "local"}, {"model", "llama-a"}, {"mode", "default"}}).value(),
            "Switched to: provider=local, model=llama-a");
  EXPECT_EQ(invoke("is_llm_configured").value(), true);
  EXPECT_EQ(model_asked_by("继续", ""), "llama-a");

  // The next start: the file alone makes the keyless local segment the connection, by the start-up load and
  // by the status check alike.
  for (const bool at_startup : {true, false}) {
    SCOPED_TRACE(at_startup ? "start-up" : "status");
    Application restarted{Services::create(config::ConfigLocation(file))};
    const auto deps = model_settings_deps(restarted.services(), restarted.model(), restarted.agents(), restarted.runs());
    if (at_startup) app::llm_config::load_llm_config_from_disk(deps);
    const auto configured = app::llm_config::is_llm_configured(deps);
    ASSERT_TRUE(configured.has_value());
    EXPECT_TRUE(*configured);
    const auto held = restarted.model().current()->llama_config;
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->provider, "local");
    EXPECT_EQ(held->api_key, "");
  }

  // A keyless segment of a provider that sends a key is still refused by the save and the switch.
  std::ofstream(file, std::ios::app) << "\n[[providers]]\nname = \"openai\"\nprovider_type = \"openai\"\n"
                                        "api_key = \"\"\nmodels = [{ id = \"gpt-4o\" }]\n";
  state->services().settings->republish();
  auto refused = invoke("configure_llm", {{"provider", "openai"}, {"apiKey", ""}, {"model", "gpt-4o"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "openai 需要 API Key 才能接入：请输入密钥后重试");
  refused = invoke("switch_model", {{"provider", "openai"}, {"model", "gpt-4o"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Provider 'openai' 尚未配置 API Key，请先在模型配置页面输入密钥");
  EXPECT_EQ(state->model().current()->llama_config->provider, "local");
}

// The page never holds the stored key, so a save with the key field left empty keeps the one in the file;
// a stored key that cannot be opened here asks for the key again instead of running without one.
TEST_F(ModelSwitchFlow, AnEmptyKeyFieldKeepsTheStoredKeyAndAnUnreadableOneAsksForItAgain) {
  ASSERT_TRUE(invoke("configure_llm", configure("model-a")).has_value());
  Json again = configure("model-b");
  again["apiKey"] = "";
  EXPECT_EQ(invoke("configure_llm", again).value(), "LLM configured: provider=custom-mock, model=model-b");
  EXPECT_EQ(state->model().current()->llama_config->api_key, kKey);
  EXPECT_EQ(model_asked_by("你好"), "model-b");  // sent with the stored key

  home.dir().write(fs::relative(file, home.root()), "[[providers]]\nname = \"deepseek\"\nprovider_type = \"deepseek\"\n"
                                    "api_key = \"enc:v0:an-older-form\"\nmodels = [{ id = \"deepseek-flash\" }]\n");
  state->services().settings->republish();
  const std::string ask_again(config::kStoredKeyUnreadableText);
  EXPECT_EQ(invoke("configure_llm", {{"provider", "deepseek"}, {"apiKey", ""}, {"model", "deepseek-flash"}}).error(),
            ask_again);
  EXPECT_EQ(invoke("switch_model", {{"provider", "deepseek"}, {"model", "deepseek-flash"}}).error(), ask_again);
  EXPECT_EQ(state->model().current()->llama_config->model, "model-b");
}

// The files are written before the running leader moves; when the leader cannot move, the binding is put
// back, so the file, the held settings and the model the next message goes to still agree.
TEST_F(ModelSwitchFlow, ASwitchTheLeaderCannotMakeLeavesTheFileAndTheRunningModelAsTheyWere) {
  ASSERT_TRUE(invoke("configure_llm", configure("model-a")).has_value());
  EXPECT_EQ(model_asked_by("你好"), "model-a");  // the leader runtime now runs
  const std::uint64_t activations = state->model().current()->activation_counter;

  const auto refused = invoke("switch_model", {{"provider", "custom-mock"}, {"model", "not-in-the-segment"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("Model switch failed"), std::string::npos) << refused.error();
  EXPECT_EQ(config::load_agent_models(file).leader, "model-a");
  EXPECT_EQ(config::load_agent_models(file).leader_provider, "custom-mock");
  EXPECT_EQ(state->model().current()->llama_config->model, "model-a");
  EXPECT_EQ(state->model().current()->activation_counter, activations);
  EXPECT_EQ(model_asked_by("继续"), "model-a");
  EXPECT_TRUE(discovery->jobs.size() == 1) << "no discovery for a switch that did not happen";
}

// A key never goes over plain http to another machine; this machine's model servers are fine.
TEST_F(ModelSwitchFlow, AKeyIsRefusedForAPlainHttpAddressOfAnotherMachine) {
  Json remote = configure("model-a");
  remote["baseUrl"] = "http://10.20.30.40:8000/v1";
  EXPECT_EQ(invoke("configure_llm", remote).error(), config::clear_text_address_text("http://10.20.30.40:8000/v1"));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(invoke("configure_llm", configure("model-a")).has_value());
}

TEST_F(ModelSwitchFlow, DefaultsOfTheDialogAndTheBaseAddressOfASwitch) {
  // Neither provider nor model: the built-in minimax with its default model and address.
  const auto minimax = llm::ProviderRegistry::builtin().get("minimax");
  ASSERT_NE(minimax, nullptr);
  EXPECT_EQ(invoke("configure_llm", {{"apiKey", kKey}}).value(),
            "LLM configured: provider=minimax, model=" + std::string(minimax->default_model()));
  EXPECT_EQ(state->model().current()->llama_config->base_url, minimax->default_base_url());

  ASSERT_TRUE(invoke("configure_llm", configure("model-a")).has_value());
  // A base address of blanks is neither stored nor used; a real one is stored trimmed and used.
  ASSERT_TRUE(invoke("switch_model", {{"model", "model-a"}, {"provider", "custom-mock"}, {"baseUrl", "   "}}).has_value());
  EXPECT_EQ(state->model().current()->llama_config->base_url, server.base_url());
  const std::string moved = "http://127.0.0.1:9/elsewhere";
  ASSERT_TRUE(
      invoke("switch_model", {{"model", "model-a"}, {"provider", "custom-mock"}, {"baseUrl", " " + moved + " "}}).has_value());
  EXPECT_EQ(state->model().current()->llama_config->base_url, moved);
  EXPECT_NE(velkor::testing::read_file(file).find("base_url = \"" + moved + "\""), std::string::npos);
  EXPECT_EQ(invoke("get_context_limit").value(), 0) << "no window is known for the relay's model";
}

// A model change is one edit of the file: the key, the address, the binding and the window of one change are
// written together (every write through the configuration's location is counted), and the conversation's
// next request goes to the new model and tells it so.
TEST_F(ModelSwitchFlow, AModelChangeWritesTheFileOnceAndTheNextMessageGoesToTheNewModel) {
  const auto& edits = *state->services().config.edits;
  Json windowed = configure("model-a");
  windowed["contextWindow"] = 64000;
  const std::string address = " " + server.base_url() + " ";
  struct Case {
    const char* command;
    Json args;
  };
  const std::vector<Case> cases = {
      {"configure_llm", windowed},
      {"configure_llm", configure("model-b")},
      {"switch_model", {{"model", "model-a"}, {"provider", "custom-mock"}, {"baseUrl", address}, {"contextWindow", 32000}}},
      {"switch_model", {{"model", "model-b"}, {"provider", "custom-mock"}, {"mode", "workflow"}, {"contextWindow", 16000}}},
      {"switch_model", {{"model", "model-b"}, {"provider", "custom-mock"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const std::uint64_t before = edits.load();
    ASSERT_TRUE(invoke(c.command, c.args).has_value());
    EXPECT_EQ(edits.load() - before, 1U);
  }
  const std::string text = velkor::testing::read_file(file);
  EXPECT_NE(text.find("context_window = 32000"), std::string::npos) << text;
  EXPECT_NE(text.find("context_window = 16000"), std::string::npos) << text;
  EXPECT_EQ(config::load_agent_models(file).workflow, "model-b");

  // A refused switch writes nothing.
  const std::uint64_t before = edits.load();
  ASSERT_FALSE(invoke("switch_model", {{"provider", "custom-mock"}, {"model", "not-in-the-segment"}}).has_value());
  EXPECT_EQ(edits.load(), before);

  EXPECT_EQ(model_asked_by("你好"), "model-b");
  ASSERT_TRUE(invoke("switch_model", {{"model", "model-a"}, {"provider", "custom-mock"}}).has_value());
  EXPECT_EQ(model_asked_by("继续"), "model-a");
  EXPECT_NE(server.requests().back().body.find("当前模型已切换至 model-a（provider: custom-mock）"), std::string::npos);
  // The runtime built for the new model goes on with the conversation of the old one.
  const Json carried = Json::parse(server.requests().back().body)["messages"];
  EXPECT_TRUE(std::any_of(carried.begin(), carried.end(), [](const Json& m) {
    return m.value("role", "") == "user" && m["content"].is_string() && m["content"].get<std::string>() == "你好";
  })) << carried.dump(1);
  EXPECT_EQ(model_asked_by("再来"), "model-a");
  EXPECT_EQ(server.requests().back().body.find("当前模型已切换至"), std::string::npos) << "the notice is sent once";
}

// The composer's switch sends a blank address: when the file cannot be saved, the answer is the file's own
// failure, not one about an address the user never gave; a switch that gives one is told it was the address.
TEST_F(ModelSwitchFlow, ASwitchWhoseFileCannotBeSavedBlamesTheAddressOnlyWhenOneWasGiven) {
  ASSERT_TRUE(invoke("configure_llm", configure("model-b")).has_value());
  ASSERT_TRUE(invoke("configure_llm", configure("model-a")).has_value());
  const std::string before = velkor::testing::read_file(file);
  struct Case {
    Json args;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {{{"model", "model-b"}, {"provider", "custom-mock"}, {"baseUrl", ""}, {"contextWindow", nullptr}, {"mode", "default"}},
       "write providers.toml failed: "},
      {{{"model", "model-b"}, {"provider", "custom-mock"}, {"baseUrl", "  "}}, "write providers.toml failed: "},
      {{{"model", "model-b"}, {"provider", "custom-mock"}, {"baseUrl", "http://127.0.0.1:9/elsewhere"}},
       "保存接口地址失败: write config.toml failed: "},
  };
  UnwritableFolder sealed(file.parent_path());
  ASSERT_TRUE(sealed.made());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto refused = invoke("switch_model", c.args);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with(c.starts)) << refused.error();
  }
  EXPECT_EQ(velkor::testing::read_file(file), before);
  EXPECT_EQ(state->model().current()->llama_config->model, "model-a");
}

// A configuration kept in config.toml beside the (absent) override file: a switch, from the composer or the
// phone, edits that file, so the providers stay where the program reads them and the next message goes to
// the chosen model.
TEST_F(ModelSwitchFlow, ASwitchEditsTheConfigurationInUseWhenTheOverrideFileIsAbsent) {
  const fs::path in_use = file.parent_path() / "config.toml";
  home.dir().write(fs::relative(in_use, home.root()), fmt::format(R"([[providers]]
name = "custom-mock"
provider_type = "custom"
api_key = "{}"
base_url = "{}"
models = [{{ id = "model-a" }}, {{ id = "model-b" }}]
)", kKey, server.base_url()));
  state->services().settings->republish();
  ASSERT_FALSE(fs::exists(file));

  ASSERT_EQ(invoke("switch_model", {{"model", "model-b"}, {"provider", "custom-mock"}, {"contextWindow", 32000}}).value(),
            "Switched to: provider=custom-mock, model=model-b");
  EXPECT_FALSE(fs::exists(file)) << "a file made at the override path would hide the configuration in use";
  EXPECT_EQ(config::load_agent_models(in_use).leader, "model-b");
  EXPECT_NE(velkor::testing::read_file(in_use).find("context_window = 32000"), std::string::npos);
  EXPECT_EQ(invoke("list_models").value().size(), 2U);
  EXPECT_EQ(invoke("get_effective_model", {{"mode", "leader"}}).value(), "model-b");
  EXPECT_EQ(model_asked_by("你好"), "model-b");

  // The role bindings are read back from that same file: the workflow's own model, the sub-agents' from the
  // models page, each in effect for its mode.
  ASSERT_TRUE(invoke("switch_model", {{"model", "model-a"}, {"provider", "custom-mock"}, {"mode", "workflow"}}).has_value());
  register_config_settings_commands(registry, config_settings_deps(state->services(), state->model(), state->automation()));
  ASSERT_TRUE(invoke("set_agent_model", {{"agent", "exec"}, {"model", "model-a"}}).has_value());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(invoke("get_agent_models").value()["exec_provider"], "custom-mock");
  for (const char* mode : {"workflow", "exec"}) {
    EXPECT_EQ(invoke("get_provider_context", {{"mode", mode}}).value(),
              Json::parse(R"({"model": "model-a", "provider": "custom-mock"})")) << mode;
  }
  EXPECT_EQ(invoke("get_effective_model", {{"mode", "leader"}}).value(), "model-b");
}

// A model the configuration names by an alias is switched to by that alias, from the composer or the phone:
// the request goes to the entry's id, the guard measures the entry's window, the binding holds the id (so the
// next run and the binding check find it), and the answer keeps the name the user chose.
TEST_F(ModelSwitchFlow, ASwitchByAnAliasMovesToTheEntryItNames) {
  write_segment("custom-mock", "custom", R"([{ id = "model-a" }, { id = "model-b", alias = ["fast"], context_window = 200000 }])");
  ASSERT_TRUE(invoke("switch_model", {{"model", "model-a"}, {"provider", "custom-mock"}}).has_value());

  session::Session big;
  big.api_input_tokens = 150001;
  velkor::app::run::RunServiceSeam::back_up(*state->runs(), session::SessionText(std::string(big.to_json_text())));
  auto refused = invoke("switch_model", {{"model", "fast"}, {"provider", "custom-mock"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("当前会话用量约 150001 tokens，已占目标模型「model-b」上下文窗口的 75.0%"))
      << refused.error();
  EXPECT_EQ(state->model().current()->llama_config->model, "model-a");

  velkor::app::run::RunServiceSeam::back_up(*state->runs(), std::nullopt);
  shell->clear();
  EXPECT_EQ(invoke("switch_model", {{"model", "fast"}, {"provider", "custom-mock"}, {"mode", "default"}}).value(),
            "Switched to: provider=custom-mock, model=fast");
  EXPECT_EQ(config::load_agent_models(file).leader, "model-b");
  EXPECT_EQ(config::load_agent_models(file).leader_provider, "custom-mock");
  EXPECT_EQ(state->model().current()->llama_config->model, "model-b");
  EXPECT_EQ(invoke("get_context_limit").value(), 200000);
  EXPECT_EQ(invoke("get_provider_context", {{"mode", "leader"}}).value(),
            Json::parse(R"({"model": "model-b", "provider": "custom-mock"})"));
  EXPECT_EQ(discovery->jobs.back().model, "model-b");
  std::vector<std::string> infos;
  for (const auto& [name, payload] : shell->emits()) {
    const Json event = Json::parse(payload)["event"];
    if (event.value("type", "") == "session_info") infos.push_back(event.value("model", ""));
  }
  EXPECT_EQ(infos, std::vector<std::string>{"model-b"});
  for (const auto& call : shell->calls()) EXPECT_FALSE(call.starts_with("hud.show:")) << call;
  EXPECT_EQ(model_asked_by("你好"), "model-b");
  {
    // The next start of the program loads the entry the switch bound, with its window.
    Services again = Services::create(config::ConfigLocation(file));
    Application restarted(std::move(again));
    app::llm_config::load_llm_config_from_disk(
        model_settings_deps(restarted.services(), restarted.model(), restarted.agents(), restarted.runs()));
    ASSERT_TRUE(restarted.model().current()->llama_config.has_value());
    EXPECT_EQ(restarted.model().current()->llama_config->model, "model-b");
    EXPECT_EQ(restarted.model().current()->context_limit, 200000U);
  }

  // The workflow's binding by the alias holds the id too; a name the segment lists neither way is refused.
  ASSERT_TRUE(invoke("switch_model", {{"model", "fast"}, {"provider", "custom-mock"}, {"mode", "workflow"}}).has_value());
  EXPECT_EQ(config::load_agent_models(file).workflow, "model-b");
  refused = invoke("switch_model", {{"model", "slow"}, {"provider", "custom-mock"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("model 'slow' not found for provider 'custom-mock'"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace velkor::shell::cfgcmd_test
