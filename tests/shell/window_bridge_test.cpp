// Who may call commands through the window bridge, and how its messages are read.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "src/commands/dropped_files.hpp"
#include "src/window/bridge.hpp"
#include "support/temp_env.hpp"
#include "support/test_commands.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/channel.hpp"
#include "utils/process.hpp"
#include "utils/runtime.hpp"

namespace velkor::shell::window {
namespace {

// The largest call a page makes, a file dropped into the conversation as base64 text, is read whole.
static_assert(dropped_files::kMaxBase64Chars + 64 * 1024 < kBridgeMessageLimits.max_bytes);

TEST(BridgeMessage, ReadsCallsAndRefusesEverythingElse) {
  auto ok = parse_bridge_message(R"({"token":"t","cmd":"get_app_version","args":{"a":1}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->command, "get_app_version");
  EXPECT_EQ(ok->args, (Json{{"a", 1}}));
  EXPECT_EQ(parse_bridge_message(R"({"token":"t","cmd":"x"})")->args, Json::object());
  EXPECT_EQ(parse_bridge_message(R"({"token":"t","cmd":"x","args":null})")->args, Json::object());
  for (const char* bad : {"", "null", "[]", "{", R"({"cmd":"x"})", R"({"token":1,"cmd":"x"})",
                          R"({"token":"t"})", R"({"token":"t","cmd":""})", R"({"token":"t","cmd":"x","args":[1]})",
                          R"({"token":"t","cmd":"x","args":"s"})"}) {
    EXPECT_FALSE(parse_bridge_message(bad).has_value()) << bad;
  }
}

TEST(BridgeCaller, OnlyTheAppOriginWithThisStartsTokenIsAnswered) {
  const std::string token = make_bridge_token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, make_bridge_token());
  const BridgeCall good{token, "get_app_version", Json::object()};
  BridgeCall forged = good;
  forged.token = std::string(32, '0');
  BridgeCall empty = good;
  empty.token.clear();
  struct Case {
    const char* uri;
    const BridgeCall* call;
    bool allowed;
  };
  const Case cases[] = {
      {"velkor://app/index.html", &good, true},
      {"velkor://app/hud.html?x=1", &good, true},
      {"velkor://app/index.html", &forged, false},
      {"velkor://app/index.html", &empty, false},
      {"velkor://application/index.html", &good, false},
      {"velkor://app", &good, false},
      {"preview://local/file.html", &good, false},
      {"https://example.com/", &good, false},
      {"", &good, false},
  };
  for (const auto& c : cases) EXPECT_EQ(!refuse_call(c.uri, token, *c.call).has_value(), c.allowed) << c.uri;
  EXPECT_TRUE(refuse_call("velkor://app/index.html", "", empty).has_value());
}

// The window's side of one posted message, without GTK: a real dispatcher, a real pool, and a queue as the
// UI thread. Hostile messages are each answered with what is wrong with them; the UI thread never reads a
// message itself; and an ordinary call sent right after each one is answered.
struct BridgeRouteFixture {
  Runtime runtime{2};
  BlockingPool pool{2, 8};
  std::shared_ptr<Channel<std::function<void()>>> ui = std::make_shared<Channel<std::function<void()>>>();
  std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
  std::shared_ptr<const CommandDispatcher> dispatcher;
  const std::string token = make_bridge_token();

  BridgeRouteFixture() {
    EXPECT_TRUE(runtime.start());
    registry->add(velkor::testing::test_command("echo_args"), [](const Json& args) -> CommandResult { return args; });
    dispatcher = std::make_shared<CommandDispatcher>(
        registry, runtime, pool, [ui = ui](std::function<void()> fn) { (void)ui->send(std::move(fn)); });
  }

  BridgeSender sender(std::optional<CommandResult>& answer, std::string uri = "velkor://app/index.html") {
    BridgeSender s;
    s.page_uri = std::move(uri);
    s.expected_token = token;
    s.reply = [&answer](CommandResult r) { answer = std::move(r); };
    s.window_commands = [](BridgeCall& call, CommandReply& reply) {
      if (call.command != "window_hide") return false;
      reply(Json("hidden"));
      return true;
    };
    return s;
  }

  std::string message(std::string_view cmd, std::string_view args_json) const {
    return R"({"token":")" + token + R"(","cmd":")" + std::string(cmd) + R"(","args":)" + std::string(args_json) + "}";
  }

  // Runs the UI queue until `answer` is there: each posted task is awaited for at most 60 s.
  bool answered(const std::optional<CommandResult>& answer) {
    while (!answer) {
      auto task = ui->recv_for(std::chrono::seconds(60));
      if (!task) return false;
      (*task)();
    }
    return true;
  }
};

std::string deep_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(BridgeRoute, HostileMessagesAreAnsweredWithTheirFaultAndTheNextCallStillIs) {
  BridgeRouteFixture f;
  std::string deep_objects;
  for (int i = 0; i < 1'000'000; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(1'000'000, '}');
  std::string wide = "{";
  for (int i = 0; i < 20'000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  wide += "}";
  const std::string cap_text = fmt::format("more than the {} allowed", kBridgeMessageLimits.max_bytes);
  // Ten megabytes that never close their string: the reader has to go through all of it to know.
  const std::string unfinished = f.message("echo_args", R"({"x":")" + std::string(10 * 1024 * 1024, 'a'));
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    const char* answer;  // a part of the error text the page gets
  };
  const Case cases[] = {
      {"100,000 nested arrays", f.message("echo_args", R"({"a":)" + deep_arrays(100'000) + "}"),
       "nests deeper than 64 levels"},
      {"a million nested objects", f.message("echo_args", deep_objects), "nests deeper than 64 levels"},
      {"20,000 members", f.message("echo_args", wide), "more than 10000 members"},
      {"over the size cap", f.message("echo_args", R"({"x":")" + std::string(kBridgeMessageLimits.max_bytes, 'a') + "\"}"),
       cap_text.c_str()},
      {"ten unfinished megabytes", unfinished, "syntax error"},
      {"not JSON", "velkor", "syntax error"},
      {"not an object", "[1]", "is not a JSON object"},
      {"arguments not an object", f.message("echo_args", "[1]"), "arguments are not an object"},
      {"a NUL byte in the text", f.message("echo_args", "{}") + "\0"s, "NUL byte"},
      {"an unknown command with a NUL in its name", f.message(R"(no\u0000such)", "{}"),
       "Command no\\u0000such not found"},
      {"a foreign token", R"({"token":"0000","cmd":"echo_args","args":{}})", "this page may not call commands"},
  };
  const auto ui_thread = std::this_thread::get_id();
  for (const auto& c : cases) {
    std::optional<CommandResult> answer;
    route_bridge_message(f.dispatcher, c.text, f.sender(answer));
    std::optional<CommandResult> next;
    route_bridge_message(f.dispatcher, f.message("echo_args", R"({"n":1})"), f.sender(next));
    EXPECT_FALSE(next.has_value()) << c.name << ": a message is read off the UI thread, never on it";
    ASSERT_TRUE(f.answered(answer)) << c.name;
    ASSERT_FALSE(answer->has_value()) << c.name;
    EXPECT_NE(answer->error().find(c.answer), std::string::npos) << c.name << ": " << answer->error();
    EXPECT_EQ(answer->error().find('\0'), std::string::npos) << c.name;
    EXPECT_LT(answer->error().size(), 1024u) << c.name << ": the answer quotes only the start of what it refused";
    ASSERT_TRUE(f.answered(next)) << c.name << ": the call after it is answered";
    EXPECT_EQ(*next, CommandResult(Json{{"n", 1}})) << c.name;
  }
  EXPECT_EQ(std::this_thread::get_id(), ui_thread);

  // The window's own commands are taken before the dispatcher; a foreign page reaches neither.
  std::optional<CommandResult> hidden, foreign;
  route_bridge_message(f.dispatcher, f.message("window_hide", "{}"), f.sender(hidden));
  route_bridge_message(f.dispatcher, f.message("window_hide", "{}"), f.sender(foreign, "https://example.com/"));
  ASSERT_TRUE(f.answered(hidden) && f.answered(foreign));
  EXPECT_EQ(*hidden, CommandResult(Json("hidden")));
  EXPECT_FALSE(foreign->has_value());
}

// Before start-up has made the dispatcher a small message is read at once and a big one is put off.
TEST(BridgeRoute, WithoutADispatcherOnlySmallMessagesAreRead) {
  BridgeRouteFixture f;
  std::optional<CommandResult> hidden, ordinary, big;
  route_bridge_message(nullptr, f.message("window_hide", "{}"), f.sender(hidden));
  route_bridge_message(nullptr, f.message("echo_args", "{}"), f.sender(ordinary));
  route_bridge_message(nullptr, f.message("echo_args", R"({"x":")" + std::string(100'000, 'a') + "\"}"), f.sender(big));
  ASSERT_TRUE(hidden && ordinary && big) << "answered at once";
  EXPECT_EQ(*hidden, CommandResult(Json("hidden")));
  for (const auto* waiting : {&*ordinary, &*big}) {
    ASSERT_FALSE(waiting->has_value());
    EXPECT_NE(waiting->error().find("still starting"), std::string::npos);
  }
}

// The page side of the bridge, run by node over a bare window: a state event sent before the page listens
// (the HUD's page loads late) reaches its first listener once; a stream event is not replayed.
TEST(BridgeScripts, TheLatestStateEventReachesALateListenerOnce) {
  velkor::testing::TempDir dir;
  const auto init = dir.write("init.js", bridge_init_script("0123abcd"));
  const auto harness = dir.write("harness.js", R"JS(
const window = { webkit: { messageHandlers: { velkor: { postMessage: () => Promise.resolve(null) } } } };
window.top = window;
new Function("window", require("fs").readFileSync(process.argv[2], "utf8"))(window);
const got = [];
const send = (event, payload) => window.__velkorDispatch(event, payload);
send("hud-update", { text: "a", phase: "info" });
send("hud-update", { text: "b", phase: "warning" });
send("velkor-event", { seq: 1 });
(async () => {
  await window.__VELKOR__.listen("hud-update", (p) => got.push("first:" + p.text));
  await window.__VELKOR__.listen("hud-update", (p) => got.push("second:" + p.text));
  await window.__VELKOR__.listen("velkor-event", (p) => got.push("event:" + p.seq));
  send("hud-update", { text: "c", phase: "info" });
  console.log(JSON.stringify(got));
})();
)JS");
  auto run = run_capture("node", {harness.string(), init.string()}, std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error().to_string();
  ASSERT_FALSE(run->timed_out);
  EXPECT_EQ(run->out, "[\"first:b\",\"first:c\",\"second:c\"]\n") << run->err;
}

// The questions still open when a page was loaded anew are given to it again before it listens: they wait,
// in order, for the first listener of their name, while an ordinary event sent then is not replayed.
TEST(BridgeScripts, EventsGivenAgainWaitInOrderForTheFirstListener) {
  velkor::testing::TempDir dir;
  const auto init = dir.write("init.js", bridge_init_script("0123abcd"));
  const auto early = dir.write("early.js", event_replay_script("velkor-event", R"({"seq":1})") +
                                               event_dispatch_script("velkor-event", R"({"seq":2})") +
                                               event_replay_script("velkor-event", R"({"seq":3})") +
                                               event_replay_script("hud-update", R"({"text":"x"})"));
  const auto harness = dir.write("harness.js", R"JS(
const fs = require("fs");
const window = { webkit: { messageHandlers: { velkor: { postMessage: () => Promise.resolve(null) } } } };
window.top = window;
const run = (path) => new Function("window", fs.readFileSync(path, "utf8"))(window);
run(process.argv[2]);
run(process.argv[3]);
const got = [];
(async () => {
  await window.__VELKOR__.listen("velkor-event", (p) => got.push("first:" + p.seq));
  await window.__VELKOR__.listen("velkor-event", (p) => got.push("second:" + p.seq));
  await window.__VELKOR__.listen("hud-update", (p) => got.push("hud:" + p.text));
  window.__velkorDispatch("velkor-event", { seq: 4 });
  console.log(JSON.stringify(got));
})();
)JS");
  auto run = run_capture("node", {harness.string(), init.string(), early.string()}, std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error().to_string();
  ASSERT_FALSE(run->timed_out);
  EXPECT_EQ(run->out, "[\"first:1\",\"first:3\",\"hud:x\",\"first:4\",\"second:4\"]\n") << run->err;
}

// How the views draw reaches the pages (the HUD strip paints its surface itself without compositing), and
// a page's script cannot change it.
TEST(BridgeScripts, ThePagesReadHowTheViewsDraw) {
  for (const auto& [composited, drawing] : {std::pair{true, "composited"}, std::pair{false, "software"}}) {
    velkor::testing::TempDir dir;
    const auto init = dir.write("init.js", bridge_init_script("0123abcd", composited));
    const auto harness = dir.write("harness.js", R"JS(
"use strict";
const window = { webkit: { messageHandlers: { velkor: { postMessage: () => Promise.resolve(null) } } } };
window.top = window;
new Function("window", require("fs").readFileSync(process.argv[2], "utf8"))(window);
let changed = "kept";
try { window.__VELKOR__.drawing = "other"; changed = "changed"; } catch (e) { changed = "refused"; }
console.log(window.__VELKOR__.drawing + " " + changed);
)JS");
    auto run = run_capture("node", {harness.string(), init.string()}, std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error().to_string();
    ASSERT_FALSE(run->timed_out);
    EXPECT_EQ(run->out, std::string(drawing) + " refused\n") << run->err;
  }
}

// The text form of a call keeps integers past a script number's reach exact both ways: its arguments reach
// the native reader as written, and the answer comes back as the text the native side sent. Arguments that
// are not one JSON object are refused before anything is posted, so they cannot add keys to the message.
TEST(BridgeScripts, TheTextFormKeepsLargeIntegersExactAndRefusesWhatIsNotAnObject) {
  velkor::testing::TempDir dir;
  const auto init = dir.write("init.js", bridge_init_script("0123abcd"));
  const auto harness = dir.write("harness.js", R"JS(
const fs = require("fs");
const posted = [];
const window = { webkit: { messageHandlers: { velkor: { postMessage: (m) => {
  posted.push(m);
  return Promise.resolve('{"id":12345678901234567890,"low":-9223372036854775808}');
} } } } };
window.top = window;
new Function("window", fs.readFileSync(process.argv[2], "utf8"))(window);
(async () => {
  const got = [];
  got.push(await window.__VELKOR__.invokeText("wf_save", '{"id":12345678901234567890}'));
  for (const bad of ['{"a":1},"token":"x"', '[1]', 'null', '"s"', '{']) {
    try { await window.__VELKOR__.invokeText("wf_save", bad); got.push("posted"); }
    catch (e) { got.push("refused"); }
  }
  fs.writeFileSync(process.argv[3], posted.join("\n"));
  console.log(JSON.stringify(got));
})();
)JS");
  const auto posted = dir.path() / "posted.txt";
  auto run = run_capture("node", {harness.string(), init.string(), posted.string()}, std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error().to_string();
  ASSERT_FALSE(run->timed_out);
  EXPECT_EQ(run->out,
            R"(["{\"id\":12345678901234567890,\"low\":-9223372036854775808}","refused","refused","refused","refused","refused"])"
            "\n")
      << run->err;
  const auto message = velkor::testing::read_file(posted);
  auto call = parse_bridge_message(message);
  ASSERT_TRUE(call.has_value()) << message;
  EXPECT_EQ(call->token, "0123abcd");
  EXPECT_EQ(call->command, "wf_save");
  EXPECT_EQ(call->args.at("id").get<std::uint64_t>(), 12345678901234567890ULL) << message;
}

TEST(BridgeScripts, NamesAndTokensGoInAsLiteralsOnly) {
  const auto script = event_dispatch_script("a\");alert(1);//", R"({"k":"v"})");
  EXPECT_NE(script.find(R"(("a\");alert(1);//", JSON.parse("{\"k\":\"v\"}")))"), std::string::npos) << script;
  const auto again = event_replay_script("a\");alert(1);//", R"({"k":"v"})");
  EXPECT_NE(again.find(R"(("a\");alert(1);//", JSON.parse("{\"k\":\"v\"}"), true))"), std::string::npos) << again;
  const auto init = bridge_init_script("0123abcd");
  EXPECT_NE(init.find(R"(var token = "0123abcd";)"), std::string::npos);
  EXPECT_NE(init.find("window.top !== window"), std::string::npos);
}

TEST(EventLog, KindsAndIdsOnlyNeverThePayload) {
  const Json agent_event = {{"seq", 7},
                            {"event", {{"type", "tool_call_end"},
                                       {"tool_call_id", "call_1"},
                                       {"output", "api_key=sk-secret-123"},
                                       {"run_id", "multi word text is not an id"}}}};
  EXPECT_EQ(event_log_summary("velkor-event", agent_event), "velkor-event seq=7 type=tool_call_end tool_call_id=call_1");
  EXPECT_EQ(event_log_summary("hud-update", Json{{"text", "正在运行：打开 secret.txt"}, {"phase", "running"}}),
            "hud-update phase=running");
  EXPECT_EQ(event_log_summary("desktop-tool-hotkey", Json{{"tool", "screenshot"}}), "desktop-tool-hotkey");
  EXPECT_EQ(event_log_summary("x", Json::array({"secret"})), "x");
}

}  // namespace
}  // namespace velkor::shell::window
