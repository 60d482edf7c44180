// Who may call commands through the window bridge, and how its messages are read.

#include <gtest/gtest.h>

#include <chrono>

#include "src/window/bridge.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::shell::window {
namespace {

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

TEST(BridgeScripts, NamesAndTokensGoInAsLiteralsOnly) {
  const auto script = event_dispatch_script("a\");alert(1);//", R"({"k":"v"})");
  EXPECT_NE(script.find(R"(("a\");alert(1);//", {"k":"v"}))"), std::string::npos) << script;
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
