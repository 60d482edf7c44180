/*
 * Invokes the plugin and theme commands through a registry, as the window does, against a real
 * Application whose leader model is a mock server on the loopback address. Model replies are
 * queued with server.push before the call that uses them and are taken in order, so the pushes in
 * a test must match the model requests it causes. Some tests pin the exact answers and refusals.
 * Others hold a reply back at the server, so that a chat or a window run stands still on another
 * thread while the test examines the run stage they share.
 */
#include "plugins/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/application.hpp"
#include "core/bounded_json.hpp"
#include "mobile/files.hpp"
#include "support/answer_pins.hpp"
#include "support/gate.hpp"
#include "support/wait_until.hpp"
#include "handoff/doorbell.hpp"
#include "support/mock_model_server.hpp"
#include "support/recorded_fixture.hpp"
#include "package_support.hpp"
#include "plugins/plugin_runs.hpp"
#include "utils/data_folder.hpp"

namespace velkor::plugins {
namespace {

namespace fs = std::filesystem;

// The order of the members matters. The server comes before config_file, which writes the server's
// address into the file, and config_file comes before state, which is built from it. Destruction
// runs the other way, so the registry and its commands go before the application they work on.
class PluginCommands : public ::testing::Test {
 protected:
  velkor::testing::TempHome home;
  velkor::testing::TempDir work;
  velkor::testing::MockModelServer server;
  // A configuration whose leader model is the loopback model server.
  fs::path config_file = home.dir().write(
      "models.toml", "model = \"mock-model\"\n\n[[providers]]\nname = \"local\"\nprovider_type = \"custom\"\napi_key = \"k\"\n"
                     "base_url = \"" + server.base_url() + "\"\n\n[[providers.models]]\nid = \"mock-model\"\n\n"
                     "[agent_models]\nleader = \"mock-model\"\nleader_provider = \"local\"\n");
  app::Application state{app::Services::create(config::ConfigLocation(config_file))};
  CommandRegistry registry;

  void SetUp() override {
    // Proxy settings from the developer's shell could send the model requests to a proxy and not
    // to the loopback server. Both spellings are cleared because HTTP clients differ in which they
    // read.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      home.env().set(v, std::nullopt);
    }
    // The commands get the application's own parts, including its run service. That is why a chat
    // started here and a run submitted through state.runs() compete for the same stage.
    register_plugin_commands(
        registry, state.appearance(),
        plugin_run_deps(state.services(), state.signals(), state.inbox(), state.closing(), state.event_sources(), state.automation(), state.workflows(),
                        state.appearance(), nullptr, state.runs()));
  }
  // Goes through the registry's argument check first, so a missing or wrongly typed argument fails
  // here without the command having run.
  CommandResult call(const std::string& name, Json args) { return registry.invoke(name, args); }

  // Exports the chat sample, zips it and installs the package. A failed ASSERT in here leaves this
  // helper but not the test that called it; the test then goes on with the failure recorded.
  void install_chat_sample() {
    auto folder = call("plugin_export_sample", {{"sampleId", "agent-chat"}, {"destDir", work.path().string()}});
    ASSERT_TRUE(folder) << folder.error();
    const auto pkg = work / "chat.velk";
    // Changes into the folder before zipping, so that manifest.json lies at the top of the package
    // and not below a folder name.
    testing::run_sh("cd " + folder->get<std::string>() + " && zip -q " + pkg.string() + " manifest.json icon.svg index.html README.md");
    ASSERT_TRUE(call("plugin_app_install", {{"path", pkg.string()}}));
  }
  // Builds a streamed chat completion from the pieces of text given; the pieces put together are
  // the answer the chat should return.
  static velkor::testing::MockReply answer_of(std::vector<std::string> text) {
    velkor::testing::MockAnswer answer;
    answer.text = std::move(text);
    return velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(answer));
  }
  // An answer that waits at the model server until `held` is released.
  static velkor::testing::MockReply held_answer(std::vector<std::string> text, std::shared_ptr<velkor::testing::Gate> held) {
    auto reply = answer_of(std::move(text));
    // The hook ignores which piece is about to be sent. It owns a share of the gate, so the gate
    // lives as long as the reply that waits on it.
    reply.before_piece = [held = std::move(held)](std::size_t) { held->wait(); };
    return reply;
  }
  // Sends a message without a history; the arguments of a chat with one are shown in
  // AgentChatSampleAsksTheLeaderModel.
  CommandResult chat(const std::string& message) {
    return call("plugin_agent_chat", {{"id", "com.velkor.agent-chat"}, {"message", message}});
  }
};

TEST_F(PluginCommands, SampleRoundTripThroughTheCommands) {
  auto folder = call("plugin_export_sample", {{"sampleId", "hello-plugin"}, {"destDir", work.path().string()}});
  ASSERT_TRUE(folder) << folder.error();
  const auto pkg = work / "hello.velk";
  testing::run_sh("cd " + folder->get<std::string>() + " && zip -q " + pkg.string() + " manifest.json icon.svg index.html README.md");
  auto installed = call("plugin_app_install", {{"path", pkg.string()}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["id"], "com.velkor.hello");
  // The plugin's folder is named by the id from its manifest, not by the package's file name.
  EXPECT_TRUE(fs::is_directory(state.services().folder->plugin_root() / "apps" / "com.velkor.hello"));

  ASSERT_TRUE(call("plugin_kv_set", {{"id", "com.velkor.hello"}, {"key", "count"}, {"value", 2}}));
  EXPECT_EQ(call("plugin_kv_get", {{"id", "com.velkor.hello"}, {"key", "count"}}).value(), Json(2));
  EXPECT_EQ(call("plugin_kv_keys", {{"id", "com.velkor.hello"}}).value(), Json::array({"count"}));
  const auto list = call("plugin_app_list", Json::object()).value();
  // Ends the test if the list has another size, because the lines below read its first entry.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Hello Velkor");
  EXPECT_EQ(list[0]["sample"], true);

  ASSERT_TRUE(call("plugin_app_pack", {{"id", "com.velkor.hello"}, {"destPath", (work / "out.velk").string()}}));
  // With -t, unzip reads the entries and compares their checksums without extracting them.
  testing::run_sh("unzip -tq " + (work / "out.velk").string());
  // Disabling blocks the plugin's storage but leaves it installed, so the uninstall that follows
  // still works.
  ASSERT_TRUE(call("plugin_app_set_enabled", {{"id", "com.velkor.hello"}, {"enabled", false}}));
  EXPECT_EQ(call("plugin_kv_get", {{"id", "com.velkor.hello"}, {"key", "count"}}).error(), "插件 com.velkor.hello 已禁用");
  ASSERT_TRUE(call("plugin_app_uninstall", {{"id", "com.velkor.hello"}}));
  EXPECT_EQ(call("plugin_app_list", Json::object()).value(), Json::array());
  EXPECT_FALSE(call("plugin_app_install", Json::object())) << "a missing argument is refused before the command runs";
}

// Each command's answer exactly as the page receives it, from a sample's export to its removal (the
// listing carries the time of the install, compared as "{time}").
TEST_F(PluginCommands, AnswersAsThePageReadsThem) {
  auto folder = call("plugin_export_sample", {{"sampleId", "hello-plugin"}, {"destDir", work.path().string()}});
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->dump(), "\"" + (work / "hello-plugin").string() + "\"");
  testing::run_sh("cd " + folder->get<std::string>() + " && zip -q " + (work / "hello.velk").string() +
                  " manifest.json icon.svg index.html README.md");
  auto installed = call("plugin_app_install", {{"path", (work / "hello.velk").string()}});
  ASSERT_TRUE(installed) << installed.error();
  // The pins are steps that build on each other and must stay in this order. Deleting "count" is
  // what leaves ["name"], and the run and the chat are refused because the plugin was disabled a
  // few steps earlier, while listing its workflows still answers. The second uninstall finds
  // nothing to remove.
  const std::vector<velkor::testing::AnswerPin> pins = {
      {"plugin_export_sample", R"({"sampleId":"nothing","destDir":"{dir}"})", R"(error: 未知示例工程: nothing（仅支持 hello-plugin / agent-chat）)"},
      {"plugin_kv_set", R"({"id":"com.velkor.hello","key":"count","value":2})", R"(null)"},
      {"plugin_kv_set", R"({"id":"com.velkor.hello","key":"name","value":{"a":[1]}})", R"(null)"},
      {"plugin_kv_keys", R"({"id":"com.velkor.hello"})", R"(["count","name"])"},
      {"plugin_kv_delete", R"({"id":"com.velkor.hello","key":"count"})", R"(null)"},
      {"plugin_kv_keys", R"({"id":"com.velkor.hello"})", R"(["name"])"},
      {"plugin_kv_keys", R"({"id":"com.velkor.none"})", R"(error: 插件 com.velkor.none 未安装)"},
      {"plugin_app_pack", R"({"id":"com.velkor.hello","destPath":"{dir}/out.velk"})", R"(null)"},
      {"plugin_app_set_enabled", R"({"id":"com.velkor.hello","enabled":false})", R"(null)"},
      {"plugin_app_set_enabled", R"({"id":"com.velkor.none","enabled":false})", R"(error: 插件 com.velkor.none 未安装)"},
      {"plugin_workflow_list", "{}", R"([])"},
      {"plugin_workflow_list", R"({"pluginId":"com.velkor.hello"})", R"([])"},
      {"plugin_workflow_run", R"({"pluginId":"com.velkor.hello","workflowId":"none"})", R"(error: 插件 com.velkor.hello 已禁用)"},
      {"plugin_agent_chat", R"({"id":"com.velkor.hello","message":"hi"})", R"(error: 插件 com.velkor.hello 已禁用)"},
      {"theme_snapshot_save", R"({"base":"dark","overrides":{"--a":"1"}})", R"(null)"},
      {"theme_snapshot_save", R"({"base":"dark","overrides":{"--a":"x;"}})", R"(error: 主题覆盖值含非法字符: --a)"},
      {"plugin_app_uninstall", R"({"id":"com.velkor.hello"})", R"(null)"},
      {"plugin_app_uninstall", R"({"id":"com.velkor.hello"})", R"(error: 插件 com.velkor.hello 未安装)"},
      {"plugin_app_list", "{}", R"([])"},
  };
  // The listing is taken before the pins run, since they disable the plugin and finally remove it.
  const auto listed = call("plugin_app_list", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(installed->dump(),
            R"({"id":"com.velkor.hello","name":"Hello Velkor","version":"1.0.0","entry":"index.html","icon":"icon.svg","description":"官方示例：插件能力演示（主题跟随/通知/存储），供开发者参考的样板","author":"Velkor Team","category":"tools","sample":true,"minHost":"0.1.0","permissions":["kv","notify","theme.get"],"sidecar":null})");
  // The install time is read from the answer itself and replaced in its text, so the rest can
  // still be compared exactly.
  EXPECT_EQ(velkor::testing::replace_all(listed->dump(), (*listed)[0]["installedAt"].get<std::string>(), "{time}"),
            R"([{"id":"com.velkor.hello","name":"Hello Velkor","version":"1.0.0","description":"官方示例：插件能力演示（主题跟随/通知/存储），供开发者参考的样板","icon":"icon.svg","category":"tools","author":"Velkor Team","sample":true,"permissions":["kv","notify","theme.get"],"enabled":true,"installedAt":"{time}"}])");
  velkor::testing::expect_pinned_answers(registry, pins, work.path().string());
}

TEST_F(PluginCommands, AgentChatSampleAsksTheLeaderModel) {
  install_chat_sample();
  // Two pieces, so the reply below also shows that the streamed parts are joined: "你好" and "！"
  // come back as "你好！".
  server.push(velkor::testing::WireProtocol::ChatCompletions, answer_of({"你好", "！"}));
  auto reply = call("plugin_agent_chat", {{"id", "com.velkor.agent-chat"},
                                          {"message", "打个招呼"},
                                          {"history", Json::array({{{"role", "user"}, {"content", "早"}},
                                                                   {{"role", "assistant"}, {"content", "早上好"}}})}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json("你好！"));
  const auto requests = server.requests();
  // One request means the history and the message went to the model together and no further round
  // followed.
  ASSERT_EQ(requests.size(), 1u);
  auto body = parse_json(requests[0].body);
  ASSERT_TRUE(body);
  std::vector<std::string> offered;
  // Collects the names of the tools offered in the request the server received, which is what the
  // model really saw.
  for (const auto& t : body->value("tools", Json::array())) offered.push_back(t["function"].value("name", ""));
  for (const char* never : {"system_shell", "Write", "Edit", "Delete", "process_kill"}) {
    EXPECT_EQ(std::find(offered.begin(), offered.end(), never), offered.end()) << never << " is offered to a plugin chat";
  }
  // Also keeps the loop above from passing for the wrong reason: with no tools in the request at
  // all, none of the names would be found either.
  EXPECT_NE(std::find(offered.begin(), offered.end(), "Read"), offered.end());
  // The chat is no longer noted as under way once its answer is back.
  EXPECT_TRUE(state.appearance().plugin_runs_under_way(app::PluginRun::Chat).empty());
}

// A chat holds the run stage the application's run service lends, for as long as it works: the window
// sees a run, a window run and a chat keep each other out, and the stage is idle again after a failed chat.
TEST_F(PluginCommands, AChatHoldsTheRunStageAndARunAndAChatKeepEachOtherOut) {
  install_chat_sample();
  const auto& runs = state.runs();
  constexpr std::string_view kWindow = "窗口里的消息";

  auto held = std::make_shared<velkor::testing::Gate>();
  // Opens the gate when the test ends early. The future of std::async waits for its thread when
  // destroyed, so a failed ASSERT with the gate still shut would hang the test.
  struct Release {
    std::shared_ptr<velkor::testing::Gate> gate;
    ~Release() { gate->release(); }
  };
  server.push(velkor::testing::WireProtocol::ChatCompletions, held_answer({"你好"}, held));
  // Needs a thread of its own, because the call does not return until the gate is opened further
  // down.
  auto chatting = std::async(std::launch::async, [&] { return chat("打个招呼"); });
  // Declared after the future and so destroyed before it, which opens the gate before the future
  // starts to wait.
  const Release release_chat{held};
  // Once the request stands at the gate, the chat has certainly begun and holds the stage. Without
  // this wait the checks below could run before it took the stage.
  ASSERT_TRUE(held->wait_arrived());
  EXPECT_EQ(runs->stage(), app::run::RoundStage::Running);
  // The window's message is turned away as Busy, not queued and not added to the chat; the request
  // body is searched for it further down.
  const auto refused = runs->submit({.message = std::string(kWindow)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, app::run::SubmitRefusal::Busy);
  EXPECT_FALSE(runs->execution_state().append_accepting);
  held->release();
  auto reply = chatting.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, Json("你好"));
  EXPECT_EQ(runs->stage(), app::run::RoundStage::Idle);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].body.find(kWindow), std::string::npos) << "the window's message reached the plugin's agent";

  // A chat the model fails (the page is told why) gives the stage back.
  server.push(velkor::testing::WireProtocol::ChatCompletions,
              velkor::testing::MockReply::json(400, R"({"error":{"message":"bad request"}})"));
  // A failure at the model is not a failed command: the call succeeds and its text tells the page
  // what went wrong. The request count of 2 below shows that the 400 was not tried again.
  const auto failed = chat("再来");
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_TRUE(failed->get<std::string>().starts_with("LLM请求失败")) << failed->dump();
  EXPECT_EQ(runs->stage(), app::run::RoundStage::Idle);
  EXPECT_EQ(server.request_count(), 2u);

  // The stage lent elsewhere (a refine storing its summary): the chat is refused before it asks the model.
  {
    // Holds the stage until the closing brace, where lent is destroyed and the stage becomes idle
    // again.
    auto lent = runs->claim_stage();
    ASSERT_TRUE(lent);
    EXPECT_EQ(chat("打个招呼").error(), "任务正在执行中，请等待当前任务完成后再对话");
    EXPECT_EQ(runs->stage(), app::run::RoundStage::Running);
  }
  EXPECT_EQ(runs->stage(), app::run::RoundStage::Idle);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(state.appearance().plugin_runs_under_way(app::PluginRun::Chat).empty());

  // A window run holds the stage and the lease: the chat is refused, and the run answers as it would.
  auto held_run = std::make_shared<velkor::testing::Gate>();
  // The refused chat took no reply from the queue, so this one goes to the window run.
  server.push(velkor::testing::WireProtocol::ChatCompletions, held_answer({"窗口的回答"}, held_run));
  auto running = std::async(std::launch::async, [&] { return runs->submit({.message = std::string(kWindow)}); });
  const Release release_run{held_run};
  ASSERT_TRUE(held_run->wait_arrived());
  // The wording tells the two refusals apart. With the stage alone claimed, the chat was told that
  // a task is running; here the run holds the lease too, and the refusal begins with
  // automation_busy.
  const auto busy = chat("打个招呼");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().starts_with("automation_busy: ")) << busy.error();
  EXPECT_EQ(runs->stage(), app::run::RoundStage::Running);
  held_run->release();
  auto answered = running.get();
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ(answered->result, app::run::SubmitResult::Ran);
  EXPECT_EQ(answered->reply.message, "窗口的回答");
  EXPECT_EQ(runs->stage(), app::run::RoundStage::Idle);
  // Two chats and one window run reached the model; the two refused chats added nothing.
  EXPECT_EQ(server.request_count(), 3u);
}

// An external agent's done report while a chat holds the stage: the leader's wake-up waits for the chat,
// and the stage given back wakes the leader once.
TEST_F(PluginCommands, ADoneReportDuringAChatWakesTheLeaderOnceTheChatEnds) {
  install_chat_sample();
  const auto& runs = state.runs();
  auto held = std::make_shared<velkor::testing::Gate>();
  struct Release {
    std::shared_ptr<velkor::testing::Gate> gate;
    ~Release() { gate->release(); }
  };
  server.push(velkor::testing::WireProtocol::ChatCompletions, held_answer({"你好"}, held));
  // Queued before the gate opens, because the wake-up starts by itself as soon as the chat ends
  // and would otherwise find no reply.
  server.push(velkor::testing::WireProtocol::ChatCompletions, answer_of({"已验收 coder 的网页"}));
  auto chatting = std::async(std::launch::async, [&] { return chat("打个招呼"); });
  const Release release_chat{held};
  ASSERT_TRUE(held->wait_arrived());
  // As the doorbell's route takes it: queued, then the leader asked to wake.
  ASSERT_TRUE(state.services().doorbell->push_event({.id = "coder::t1", .status = "done", .summary = "网页写好了"}));
  // False means that no round was started now. The request is remembered, not dropped, as the
  // second model request below proves.
  EXPECT_FALSE(runs->try_spawn_leader_round(std::string(handoff::kHandoffWakeInstruction)));
  held->release();
  auto reply = chatting.get();
  ASSERT_TRUE(reply) << reply.error();
  // Waits for both conditions. The request count reaches 2 while the leader's round is still
  // working, so the count alone would let the checks below run before the round is over.
  ASSERT_TRUE(velkor::testing::wait_until([&] { return server.request_count() == 2 && !runs->is_busy(); }))
      << "the wake-up put off during the chat was not replayed";
  // The first request was the chat's, so index 1 is the leader's, and it must carry the summary
  // from the report.
  const std::string woken = server.requests()[1].body;
  EXPECT_NE(woken.find("网页写好了"), std::string::npos) << woken;
  // The report was used up by that round; left pending, it could wake the leader a second time.
  EXPECT_FALSE(state.services().doorbell->has_pending_terminal());
}

TEST_F(PluginCommands, ThemeSaveReplacesTheSnapshotWholeOrNotAtAll) {
  // The values are stored as given: the spaces around "light" stay, and a bare "--" is accepted as
  // a name.
  ASSERT_TRUE(call("theme_snapshot_save", {{"base", " light "}, {"overrides", {{"--accent", "#123456"}, {"--", "1"}}}}));
  const auto saved = state.appearance().theme();
  EXPECT_EQ(saved.base, " light ");
  // The overrides come out sorted by name, so "--" stands before "--accent" although it was sent
  // second.
  EXPECT_EQ(mobile::theme_css({.base = saved.base, .overrides = saved.overrides}),
            "/* base:  light  */\n:root {\n  --: 1;\n  --accent: #123456;\n}\n");
  // The valid "--ok" comes first in the request, so a save that stored values while checking them
  // would leave it behind. The semicolon and braces in the other value would end the :root block
  // in the CSS written from it.
  auto refused = call("theme_snapshot_save", {{"base", "dark"}, {"overrides", {{"--ok", "1"}, {"--bad", "x;}body{"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "主题覆盖值含非法字符: --bad");
  EXPECT_EQ(state.appearance().theme(), saved) << "a refused save changes nothing";
  EXPECT_FALSE(call("theme_snapshot_save", {{"base", "dark"}, {"overrides", {{"--a", 1}}}}))
      << "a value that is not text is refused by the argument check";
}

// The plugin page shows these refusals (frontend/tests/fixtures/answers/plugin_refusals.json) as the
// program words them: each is what a management command answers, as the window receives it. They quote
// what the package or the user named (a count, an id), which the page must not take for a network's words.
// With VELKOR_RECORD_EVENTS=1 they are written over the fixture; otherwise they must equal it.
TEST_F(PluginCommands, TheRefusalsThePluginPageShowsAreTheOnesItsTestsRead) {
  // Returns the error text of a command that has to fail. If the command succeeds, the expectation
  // records that and the text is empty, so the fixture comparison fails as well.
  const auto refusal = [&](const std::string& command, const Json& args) {
    auto out = call(command, args);
    EXPECT_FALSE(out) << command << " " << args.dump();
    return out ? std::string() : out.error();
  };
  const auto many = work / "many.velk";
  // The 500 files are empty, so it is their number and not their size that goes over the limit;
  // with the manifest there are 501 entries. The manifest text is placed inside a single-quoted
  // Python string and so must contain no single quote.
  testing::python_zip(many, "z=zipfile.ZipFile(out,'w')\nz.writestr('manifest.json','" +
                                testing::manifest_text("com.acme.big", "1.0.0") +
                                "')\n[z.writestr('assets/f%d.js' % i,'') for i in range(500)]\n");
  // Well formed apart from the capitals in its id, so the refusal can be about nothing else.
  const auto capital = testing::zip_folder(work, "capital", testing::manifest_text("com.acme.DNS-tools", "1.0.0"));
  Json refusals = Json::object();
  refusals["plugin_app_install"]["more files than a package may hold"] = refusal("plugin_app_install", {{"path", many.string()}});
  refusals["plugin_app_install"]["an id with capitals"] = refusal("plugin_app_install", {{"path", capital.string()}});
  // The id was not installed in this test, and the package with the similar id was refused. The
  // command finds the same state as when a plugin was removed while the page still showed it.
  refusals["plugin_app_set_enabled"]["removed meanwhile"] =
      refusal("plugin_app_set_enabled", {{"id", "com.acme.dns-tools"}, {"enabled", false}});
  refusals["plugin_app_uninstall"]["removed meanwhile"] = refusal("plugin_app_uninstall", {{"id", "com.acme.dns-tools"}});

  const fs::path fixture =
      velkor::testing::source_dir() / "frontend" / "tests" / "fixtures" / "answers" / "plugin_refusals.json";
  // The comparison covers the whole object, so a changed wording, a renamed case or one case more
  // or less all show up here.
  velkor::testing::expect_recorded_fixture(fixture, refusals,
                                           "the plugin commands now refuse in other words; record the fixture again "
                                           "and check the plugin page's tests");
}

}  // namespace
}  // namespace velkor::plugins
