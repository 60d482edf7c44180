// The client and the pool against real child processes: a scripted server (fake_server.py) for the
// misbehaviours, and the reference servers from npm for the real protocol.
#include "mcp/client.hpp"
#include "mcp/pool.hpp"
#include "fake_server.hpp"
#include "mcp/tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <thread>

#include "support/log_capture.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "tools/registry.hpp"

namespace velkor::mcp {
namespace {

using namespace std::chrono_literals;

ServerConfig fake(std::map<std::string, std::string> env = {}) {
  return ServerConfig{.command = "python3", .args = {fake_server_script()}, .env = std::move(env)};
}

std::filesystem::path npm_dir() { return velkor::testing::source_dir() / "tests/npm/mcp-servers"; }

ServerConfig everything() {
  return ServerConfig{
      .command = "node",
      .args = {(npm_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(), "stdio"}};
}

// A server of the tests' own made with the official SDK, whose one tool answers with a WAV tone.
ServerConfig audio_server() { return ServerConfig{.command = "node", .args = {(npm_dir() / "audio-server.mjs").string()}}; }

// A server of the tests' own made with the official SDK whose tool prints a long line of noise first.
ServerConfig noisy_server() { return ServerConfig{.command = "node", .args = {(npm_dir() / "noisy-server.mjs").string()}}; }

bool npm_servers_installed() { return std::filesystem::exists(npm_dir() / "node_modules/@modelcontextprotocol"); }

// The pid exists (as a process or a zombie not yet reaped by anyone but us).
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::shared_ptr<McpClient> start_fake(std::map<std::string, std::string> env = {}) {
  auto client = McpClient::start("fake", fake(std::move(env)));
  EXPECT_TRUE(client) << (client ? "" : client.error().message);
  return client ? *client : nullptr;
}

std::string text_of(const McpResult<Json>& response) {
  return response ? result_text(*response) : "error: " + response.error().message;
}

TEST(McpClient, AnswersReachTheirOwnCallsDespiteChatterPingsAndStaleIds) {
  auto client = start_fake();
  ASSERT_TRUE(client);
  auto chatter = client->call("tools/call", Json{{"name", "chatter"}, {"arguments", Json::object()}}, 10s);
  ASSERT_TRUE(chatter) << chatter.error().message;
  // The server's ping was answered with an empty result under its own id.
  EXPECT_EQ(result_text(*chatter), R"(pong:{"jsonrpc":"2.0","id":"srv-1","result":{}})");
  EXPECT_EQ((*chatter)["id"], 1);
  auto echo = client->call("tools/call", Json{{"name", "echo"}, {"arguments", {{"a", 1}}}}, 10s);
  EXPECT_EQ(text_of(echo), R"({"a":1})");
  EXPECT_EQ((*echo)["id"], 2);
}

TEST(McpClient, ConcurrentCallsEachGetTheirOwnAnswer) {
  auto client = start_fake();
  ASSERT_TRUE(client);
  std::vector<std::thread> threads;
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = text_of(client->call("tools/call", Json{{"name", "echo"}, {"arguments", {{"n", i}}}}, 20s));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i], fmt::format(R"({{"n":{}}})", i));
}

TEST(McpClient, ErrorAnswersAndUnreadableLinesFailOnlyTheirCall) {
  auto client = start_fake();
  ASSERT_TRUE(client);
  struct Case {
    const char* tool;
    McpError::Kind kind;
    const char* starts;
  };
  const Case cases[] = {
      {"error", McpError::Kind::Server, "MCP error: {\n  \"code\": -32602,"},
      // A line nesting 100,000 levels in its result or error is refused before anything copies or writes it.
      {"deepresult", McpError::Kind::Protocol, "MCP JSON parse error: JSON nests deeper than 256 levels"},
      {"deeperror", McpError::Kind::Protocol, "MCP JSON parse error: JSON nests deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto failed = client->call("tools/call", Json{{"name", c.tool}}, 10s);
    ASSERT_FALSE(failed) << c.tool;
    EXPECT_EQ(failed.error().kind, c.kind) << c.tool;
    EXPECT_TRUE(failed.error().message.starts_with(c.starts)) << failed.error().message;
    // The client stays usable and later answers are not shifted.
    EXPECT_EQ(text_of(client->call("tools/call", Json{{"name", "echo"}, {"arguments", {{"after", c.tool}}}}, 10s)),
              fmt::format(R"({{"after":"{}"}})", c.tool));
  }
}

// A banner before the handshake, a line that is no JSON before an answer, an answer that is not UTF-8:
// the reference clients log such lines and go on, and so does this one.
TEST(McpClient, LinesThatAreNoMessageAreSkipped) {
  auto client = start_fake({{"FAKE_INIT", "banner"}});
  ASSERT_TRUE(client) << "a banner line does not make the server unusable";
  EXPECT_EQ(text_of(client->call("tools/call", Json{{"name", "garbage"}}, 10s)), "after garbage");
  auto latin = client->call("tools/call", Json{{"name", "badutf8"}}, 10s);
  ASSERT_TRUE(latin) << latin.error().message;
  EXPECT_EQ((*latin)["result"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(text_of(client->call("tools/call", Json{{"name", "echo"}, {"arguments", {{"n", 1}}}}, 10s)), R"({"n":1})");
  EXPECT_TRUE(client->alive());
}

// A server that is still busy with a request when its time runs out, but answers everything else: the
// request is cancelled, its late answer reaches nobody, and the server keeps working.
TEST(McpClient, ATimeOutCancelsTheRequestOfAServerThatStillAnswers) {
  auto client = start_fake();
  ASSERT_TRUE(client);
  const int pid = client->pid();
  auto late = client->call("tools/call", Json{{"name", "background"}, {"arguments", {{"seconds", 30}}}}, 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, McpError::Kind::Timeout);
  EXPECT_TRUE(client->alive());
  EXPECT_EQ(client->pid(), pid);
  EXPECT_EQ(text_of(client->call("tools/call", Json{{"name", "cancelled"}}, 10s)), "[1]");
  EXPECT_EQ(text_of(client->call("tools/call", Json{{"name", "echo"}, {"arguments", {{"n", 2}}}}, 10s)), R"({"n":2})");
}

// Each progress notice for a call starts its time limit again: ten notices 100 ms apart outlive a limit
// of 700 ms. The call carried its progress token (the tool refuses a call without one).
TEST(McpClient, ProgressNoticesKeepACallAlive) {
  auto client = start_fake();
  ASSERT_TRUE(client);
  auto done = client->call("tools/call", Json{{"name", "progress"}, {"arguments", {{"steps", 10}, {"every", 0.1}}}}, 700ms);
  EXPECT_EQ(text_of(done), "done after 10 steps");
  auto bounded = McpClient::start("fake", fake(), ClientLimits{.max_call_time = 400ms});
  ASSERT_TRUE(bounded);
  auto capped = (*bounded)->call("tools/call", Json{{"name", "progress"}, {"arguments", {{"steps", 50}, {"every", 0.05}}}}, 300ms);
  ASSERT_FALSE(capped) << "progress never stretches a call past the client's bound";
  EXPECT_EQ(capped.error().kind, McpError::Kind::Timeout);
}

TEST(McpClient, OverlongLineFailsTheCallWithoutBufferingIt) {
  auto client = McpClient::start("fake", fake(), ClientLimits{.max_line_bytes = 4096});
  ASSERT_TRUE(client);
  auto huge = (*client)->call("tools/call", Json{{"name", "huge"}, {"arguments", {{"bytes", 100000}}}}, 10s);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("exceeds the limit of 4096 bytes"), std::string::npos);
  EXPECT_TRUE((*client)->alive());
}

TEST(McpClient, TimedOutServerIsKilledAndNeverAnswersALaterCall) {
  auto client = start_fake();
  ASSERT_TRUE(client);
  const int pid = client->pid();
  auto slow = client->call("tools/call", Json{{"name", "slow"}, {"arguments", {{"seconds", 30}}}}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, McpError::Kind::Timeout);
  EXPECT_FALSE(client->alive());
  auto later = client->call("tools/call", Json{{"name", "echo"}}, 10s);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, McpError::Kind::Timeout);
  client->shutdown();
  EXPECT_TRUE(process_gone(pid));
}

TEST(McpClient, CrashFailsTheWaitingCallAndLaterOnes) {
  auto client = start_fake();
  ASSERT_TRUE(client);
  auto crash = client->call("tools/call", Json{{"name", "crash"}}, 10s);
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error().message, "MCP server returned empty response (exit status 3)");
  EXPECT_EQ(crash.error().kind, McpError::Kind::Transport);
  EXPECT_TRUE(crash.error().request_written);
  EXPECT_FALSE(client->call("tools/call", Json{{"name", "echo"}}, 10s));
}

TEST(McpClient, WriteToAServerThatStopsReadingIsBounded) {
  auto client = start_fake({{"FAKE_INIT", "deaf"}});
  ASSERT_TRUE(client);
  // Far more than a pipe holds, so the write has to wait for a reader that never comes.
  auto big = client->call("tools/call", Json{{"name", "echo"}, {"arguments", {{"x", std::string(4 << 20, 'x')}}}}, 500ms);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "MCP write error: the server stopped reading its input");
  EXPECT_FALSE(client->alive());
}

TEST(McpClient, StartFailures) {
  auto missing = McpClient::start("nope", ServerConfig{.command = "velkor-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("MCP server 'nope' failed to start (velkor-no-such-program): "))
      << missing.error().message;

  auto refused = McpClient::start("fake", fake({{"FAKE_INIT", "error"}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("MCP error: ")) << refused.error().message;

  auto silent = McpClient::start("fake", fake({{"FAKE_INIT", "silent"}}), ClientLimits{.handshake_timeout = 300ms});
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "MCP server 'fake' did not answer initialize within 300ms");
}

// A server inherits the program's environment (what the user's session gives it, a token too), with the
// entries of its configuration over the inherited ones of the same name.
TEST(McpClient, AServerInheritsTheEnvironmentUnderItsConfiguration) {
  velkor::testing::ScopedEnv env;
  env.set("DEEPSEEK_API_KEY", "sk-env-0123456789abcdef");
  env.set("GITHUB_TOKEN", "ghp_inherited0123456789");
  env.set("VELKOR_MCP_ORDINARY", "plain");
  auto client = start_fake({{"GITHUB_TOKEN", "ghp_configured0123456789"}});
  ASSERT_TRUE(client);
  const auto read = [&](const char* name) {
    return text_of(client->call("tools/call", Json{{"name", "env"}, {"arguments", {{"name", name}}}}, 10s));
  };
  EXPECT_EQ(read("DEEPSEEK_API_KEY"), "sk-env-0123456789abcdef");
  EXPECT_EQ(read("GITHUB_TOKEN"), "ghp_configured0123456789");
  EXPECT_EQ(read("VELKOR_MCP_ORDINARY"), "plain");
}

TEST(McpClient, ShutdownStopsTheWholeGroupAndLaterCallsFail) {
  auto client = start_fake({{"VELKOR_MCP_PROBE", "set by config"}});
  ASSERT_TRUE(client);
  EXPECT_EQ(text_of(client->call("tools/call", Json{{"name", "env"}, {"arguments", {{"name", "VELKOR_MCP_PROBE"}}}}, 10s)),
            "set by config");
  EXPECT_NE(text_of(client->call("tools/call", Json{{"name", "env"}, {"arguments", {{"name", "PATH"}}}}, 10s)), "<unset>");
  const int pid = client->pid();
  client->shutdown();
  client->shutdown();
  EXPECT_TRUE(process_gone(pid));
  auto after = client->call("tools/call", Json{{"name", "echo"}}, 1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "MCP client: stdin not connected");
}

TEST(McpClient, CancelledWaitEndsAtOnce) {
  auto client = start_fake();
  ASSERT_TRUE(client);
  std::stop_source stop;
  std::thread canceller([&] { stop.request_stop(); });
  auto slow = client->call("tools/call", Json{{"name", "slow"}, {"arguments", {{"seconds", 30}}}}, 60s, stop.get_token());
  canceller.join();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, McpError::Kind::Cancelled);
}

// ---- pool ----

struct PoolFixture : ::testing::Test {
  McpConfig config;
  McpPool pool{PoolOptions{.limits = {}, .load_config = [this]() -> std::expected<McpConfig, std::string> {
                             return config;
                           }}};
};

TEST_F(PoolFixture, UnknownNameListsTheConfiguredOnes) {
  auto none = pool.call_tool("x", "echo", Json::object(), 1s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "MCP server 'x' not found in servers.yaml. Available: []");
  config.servers["fake"] = fake();
  EXPECT_EQ(pool.get_or_create("y").error(), R"(MCP server 'y' not found in servers.yaml. Available: ["fake"])");
}

TEST_F(PoolFixture, StartsOnceAndRestartsOnlyAfterTransportFailures) {
  config.servers["fake"] = fake();
  auto first = pool.call_tool("fake", "echo", Json{{"v", 1}}, 10s);
  ASSERT_TRUE(first) << first.error();
  auto client = pool.find("fake");
  ASSERT_TRUE(client);
  ASSERT_TRUE(pool.call_tool("fake", "echo", Json::object(), 10s));
  EXPECT_EQ(pool.find("fake"), client);  // nothing new was started

  // An error answer is returned as it is: same process.
  auto error = pool.call_tool("fake", "error", Json::object(), 10s);
  ASSERT_FALSE(error);
  EXPECT_TRUE(error.error().starts_with("MCP error: "));
  EXPECT_EQ(pool.find("fake"), client);

  // A crash during the call is not repeated: the server had the request.
  const int old_pid = client->pid();
  auto crashed = pool.call_tool("fake", "crash", Json::object(), 10s);
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().ends_with("MCP server returned empty response (exit status 3)")) << crashed.error();
  EXPECT_TRUE(process_gone(old_pid));
  EXPECT_EQ(pool.find("fake"), nullptr);

  // A server that died since its last call is replaced and the call answered by the new process.
  auto revived = pool.get_or_create("fake");
  ASSERT_TRUE(revived);
  ::kill((*revived)->pid(), SIGKILL);
  ASSERT_TRUE(velkor::testing::wait_until([&] { return !(*revived)->alive(); }));
  auto after = pool.call_tool("fake", "echo", Json{{"back", true}}, 10s);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(result_text(*after), R"({"back":true})");
  EXPECT_NE(pool.find("fake")->pid(), (*revived)->pid());
}

TEST_F(PoolFixture, TimeOutKillsTheServerWithoutARepeat) {
  config.servers["fake"] = fake();
  ASSERT_TRUE(pool.get_or_create("fake"));
  const int pid = pool.find("fake")->pid();
  auto slow = pool.call_tool("fake", "slow", Json{{"seconds", 30}}, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "MCP call 'fake::slow' timed out after 300ms");
  EXPECT_EQ(pool.find("fake"), nullptr);
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(pool.call_tool("fake", "echo", Json::object(), 10s));  // a fresh start
}

// A call given no bound of its own (a server listed with timeout_ms 0) waits the client's, and its
// failure names that bound, both when the model calls the tool and when the pool is asked directly.
TEST(McpPoolBound, ACallWithoutABoundOfItsOwnNamesTheBoundItWaited) {
  McpConfig config;
  config.servers["fake"] = fake();
  config.servers["fake"].timeout_ms = 0;
  ClientLimits limits;
  limits.max_call_time = 400ms;
  limits.liveness_probe = 500ms;
  auto pool = std::make_shared<McpPool>(
      PoolOptions{.limits = limits, .load_config = [&]() -> std::expected<McpConfig, std::string> { return config; }});
  auto direct = pool->call_tool("fake", "slow", Json{{"seconds", 30}}, 0ms);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "MCP call 'fake::slow' timed out after 400ms");

  tools::ToolRegistry registry;
  ASSERT_TRUE(register_mcp_tools(registry, pool).empty());
  const auto* slow = registry.get("mcp::fake::slow");
  ASSERT_NE(slow, nullptr);
  const auto outcome = slow->handler(Json{{"seconds", 30}}, tools::ToolCtx{});
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(outcome->error);
  EXPECT_TRUE(outcome->error->starts_with("MCP call 'fake::slow' timed out after 400ms.")) << *outcome->error;
  pool->shutdown_all();
}

// The smallest call with a side effect whose server then crashes: the effect happens once, the error
// names how the server ended and what it last wrote to its error stream, and the next call gets a new
// server.
TEST_F(PoolFixture, ACallWrittenBeforeACrashIsNeverRepeated) {
  velkor::testing::TempDir dir;
  const auto effects = dir.path() / "effects.txt";
  config.servers["fake"] = fake();
  auto failed = pool.call_tool("fake", "sideeffect", Json{{"file", effects.string()}}, 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(velkor::testing::read_file(effects), "done\n") << "the side effect happened exactly once";
  EXPECT_EQ(failed.error(),
            "MCP call 'fake::sideeffect' failed after it was sent, so it was not repeated (it may have taken effect): "
            "MCP server returned empty response (exit status 3; last stderr line: boom: disk on fire)");
  auto next = pool.call_tool("fake", "echo", Json{{"n", 3}}, 10s);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(result_text(*next), R"({"n":3})");
}

TEST_F(PoolFixture, ATimeOutOfAServerThatStillAnswersKeepsIt) {
  config.servers["fake"] = fake();
  ASSERT_TRUE(pool.get_or_create("fake"));
  const int pid = pool.find("fake")->pid();
  auto late = pool.call_tool("fake", "background", Json{{"seconds", 30}}, 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "MCP call 'fake::background' timed out after 300ms");
  ASSERT_NE(pool.find("fake"), nullptr);
  EXPECT_EQ(pool.find("fake")->pid(), pid);
}

TEST_F(PoolFixture, RemovedFromConfigurationMeansNotFoundWhileStillPooled) {
  config.servers["fake"] = fake();
  ASSERT_TRUE(pool.call_tool("fake", "echo", Json::object(), 10s));
  config.servers.clear();
  auto gone = pool.call_tool("fake", "echo", Json::object(), 10s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "MCP server 'fake' not found in servers.yaml. Available: []");
}

TEST_F(PoolFixture, ASlowStartDoesNotHoldUpOtherServers) {
  config.servers["silent"] = fake({{"FAKE_INIT", "silent"}});
  config.servers["fake"] = fake();
  ASSERT_TRUE(pool.get_or_create("fake"));
  std::atomic<bool> silent_done{false};
  McpPool slow_pool{PoolOptions{.limits = {.handshake_timeout = 30s},
                                .load_config = [this]() -> std::expected<McpConfig, std::string> { return config; }}};
  std::thread starter([&] {
    (void)slow_pool.get_or_create("silent");
    silent_done = true;
  });
  // While "silent" hangs in its handshake, another server of the same pool starts and answers.
  auto other = slow_pool.call_tool("fake", "echo", Json{{"during", "start"}}, 20s);
  EXPECT_TRUE(other) << other.error();
  EXPECT_FALSE(silent_done.load());
  slow_pool.shutdown_all();
  starter.join();
}

TEST_F(PoolFixture, ToolsRegisterUnderTheirRegistryNames) {
  config.servers["fake"] = fake();
  auto listed = pool.list_tools("fake");
  ASSERT_TRUE(listed) << listed.error();
  auto defs = tool_defs(std::shared_ptr<McpPool>(&pool, [](McpPool*) {}), "fake", *listed, 10s);
  ASSERT_EQ(defs.size(), 15u);
  EXPECT_EQ(defs[0].name, "mcp::fake::echo");
  tools::ToolCtx ctx;
  auto echoed = defs[0].handler(Json{{"k", "v"}}, ctx);
  ASSERT_TRUE(echoed);
  EXPECT_TRUE(echoed->success);
  EXPECT_EQ(echoed->output, R"({"k":"v"})");
  auto iserror = std::find_if(defs.begin(), defs.end(), [](const auto& d) { return d.name == "mcp::fake::iserror"; });
  auto failed = iserror->handler(Json::object(), ctx);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->error, "MCP tool 'iserror' reported an error: disk full");
}

// An image part reaches the model as a picture (a data URL beside the text); one whose type or data could
// not go into a request as it is stays a name in the text only.
TEST_F(PoolFixture, ImagePartsOfAResultAreHandedOnAsPictures) {
  config.servers["fake"] = fake();
  auto listed = pool.list_tools("fake");
  ASSERT_TRUE(listed) << listed.error();
  auto defs = tool_defs(std::shared_ptr<McpPool>(&pool, [](McpPool*) {}), "fake", *listed, 10s);
  auto picture = std::find_if(defs.begin(), defs.end(), [](const auto& d) { return d.name == "mcp::fake::picture"; });
  ASSERT_NE(picture, defs.end());
  tools::ToolCtx ctx;
  auto shown = picture->handler(Json{{"data", "iVBORw0KGgo="}}, ctx);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->output, "a red dot\n[image image/png]\n[audio audio/wav]");
  EXPECT_EQ(shown->images, std::vector<std::string>{"data:image/png;base64,iVBORw0KGgo="});
  auto forged = picture->handler(Json{{"data", "x\");alert(1);//"}}, ctx);
  ASSERT_TRUE(forged);
  EXPECT_TRUE(forged->images.empty());
}

// ---- the reference servers ----

// A sound a tool returns is handed on as sound, a data URL of its type and data beside the text that names
// it, for the model to hear it or be told where it was saved.
TEST(McpReferenceServers, AudioPartsOfAResultAreHandedOnAsSound) {
  ASSERT_TRUE(npm_servers_installed()) << "tests/npm/mcp-servers/node_modules is missing: run scripts/install-deps.sh";
  McpConfig config;
  config.servers["voice"] = audio_server();
  McpPool pool{PoolOptions{.limits = {}, .load_config = [&] { return std::expected<McpConfig, std::string>(config); }}};
  auto listed = pool.list_tools("voice");
  ASSERT_TRUE(listed) << listed.error();
  auto defs = tool_defs(std::shared_ptr<McpPool>(&pool, [](McpPool*) {}), "voice", *listed, 20s);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "mcp::voice::speak");
  tools::ToolCtx ctx;
  auto said = defs[0].handler(Json::object(), ctx);
  ASSERT_TRUE(said) << said.error();
  EXPECT_TRUE(said->success);
  EXPECT_EQ(said->output, "a 440 Hz tone\n[audio audio/wav]");
  EXPECT_TRUE(said->images.empty());
  ASSERT_EQ(said->audio.size(), 1u);
  // 44 header bytes and 800 16-bit samples, "RIFF" first.
  const std::string prefix = "data:audio/wav;base64,UklGR";
  EXPECT_TRUE(said->audio[0].starts_with(prefix)) << said->audio[0].substr(0, 40);
  EXPECT_EQ(said->audio[0].size(), prefix.size() - 5 + (44 + 1600 + 2) / 3 * 4);
  EXPECT_EQ(Json(*said).dump().find("UklGR"), std::string::npos) << "the sound is no part of the result's JSON form";

  // Every clip not passed on is named with why, in one form; the four passed on keep their plain names.
  ASSERT_EQ(defs[1].name, "mcp::voice::mixed");
  auto mixed = defs[1].handler(Json::object(), ctx);
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_TRUE(mixed->success) << mixed->error.value_or("");
  EXPECT_EQ(mixed->output,
            "[audio audio/wav]\n[audio audio/ogg]\n[audio audio/WAV：未交给模型（类型不受支持）]\n"
            "[audio audio/wav]\n[audio audio/mpeg]\n[audio audio/wav：未交给模型（一次结果最多 4 段）]");
  ASSERT_EQ(mixed->audio.size(), 4u);
  EXPECT_TRUE(mixed->audio[1].starts_with("data:audio/ogg;base64,UklGR"));
}

// A line of noise on the server's output, of any length, is skipped as fast as it arrives (the official
// TypeScript client skips 5 MB in 0.2 s and 50 MB in 1.4 s), and the answer after it reaches its call; no
// more than a line's bound of it is ever held.
TEST(McpReferenceServers, ALongLineOfNoiseIsSkippedAndTheAnswerAfterItArrives) {
  ASSERT_TRUE(npm_servers_installed()) << "tests/npm/mcp-servers/node_modules is missing: run scripts/install-deps.sh";
  auto client = McpClient::start("noisy", noisy_server());
  ASSERT_TRUE(client) << client.error().message;
  for (const std::size_t bytes : {std::size_t{5} << 20, std::size_t{50} << 20}) {
    SCOPED_TRACE(bytes);
    const auto said = (*client)->call("tools/call", Json{{"name", "noisy"}, {"arguments", {{"bytes", bytes}}}}, 30s);
    EXPECT_EQ(text_of(said), fmt::format("after {} bytes of noise", bytes));
  }
  EXPECT_TRUE((*client)->alive());
}

// Many short lines that are no message (a server logging to its output): each is set aside at the cost of
// finding it, the first logged with its words and the rest counted in one line, and the answer after them
// reaches its call.
TEST(McpReferenceServers, ManyShortLinesOfNoiseAreSetAsideAndCountedInOneLogLine) {
  ASSERT_TRUE(npm_servers_installed()) << "tests/npm/mcp-servers/node_modules is missing: run scripts/install-deps.sh";
  velkor::testing::LogCapture logs;
  auto client = McpClient::start("noisy", noisy_server());
  ASSERT_TRUE(client) << client.error().message;
  const std::size_t bytes = std::size_t{5} << 20;
  const auto said = (*client)->call("tools/call", Json{{"name", "lines"}, {"arguments", {{"bytes", bytes}, {"line", 100}}}}, 60s);
  const std::size_t lines = bytes / 100;
  EXPECT_EQ(text_of(said), fmt::format("after {} lines", lines));
  (*client)->shutdown();
  // The rest in a line at the answer (or one every ten seconds on a slow machine).
  std::size_t first = 0, counted = 0, count_lines = 0;
  constexpr std::string_view kCounted = "[mcp:noisy] skipped ";
  for (const auto& [level, message] : logs.events()) {
    if (message.find("skipped a line that is no message: not a JSON-RPC message: " + std::string(99, 'l')) != std::string::npos) ++first;
    if (message.starts_with(kCounted) && message.ends_with(" more lines that are no message")) {
      counted += std::stoull(message.substr(kCounted.size()));
      ++count_lines;
    }
  }
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(counted, lines - 1);
  EXPECT_LE(count_lines, 3u);
}

TEST(McpReferenceServers, EverythingListsCallsTimesOutAndRestarts) {
  ASSERT_TRUE(npm_servers_installed()) << "tests/npm/mcp-servers/node_modules is missing: run scripts/install-deps.sh";
  McpConfig config;
  config.servers["everything"] = everything();
  McpPool pool{PoolOptions{.limits = {}, .load_config = [&] { return std::expected<McpConfig, std::string>(config); }}};

  // It sends a notification before its initialize answer and more along the way.
  auto listed = pool.list_tools("everything");
  ASSERT_TRUE(listed) << listed.error();
  const auto& tools = (*listed)["result"]["tools"];
  EXPECT_TRUE(std::any_of(tools.begin(), tools.end(), [](const Json& t) { return t["name"] == "echo"; }));

  auto echo = pool.call_tool("everything", "echo", Json{{"message", "hello"}}, 20s);
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_NE(result_text(*echo).find("hello"), std::string::npos);
  auto sum = pool.call_tool("everything", "get-sum", Json{{"a", 2}, {"b", 3}}, 20s);
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_NE(result_text(*sum).find('5'), std::string::npos);

  auto slow = pool.call_tool("everything", "trigger-long-running-operation", Json{{"duration", 30}, {"steps", 3}}, 500ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "MCP call 'everything::trigger-long-running-operation' timed out after 500ms");

  auto again = pool.call_tool("everything", "echo", Json{{"message", "after"}}, 20s);
  ASSERT_TRUE(again) << again.error();
  const auto killed = pool.find("everything");
  ::kill(killed->pid(), SIGKILL);
  ASSERT_TRUE(velkor::testing::wait_until([&] { return !killed->alive(); }));
  auto restarted = pool.call_tool("everything", "echo", Json{{"message", "restarted"}}, 20s);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_NE(result_text(*restarted).find("restarted"), std::string::npos);
}

TEST(McpReferenceServers, FilesystemReadsInsideItsRootOnly) {
  ASSERT_TRUE(npm_servers_installed()) << "tests/npm/mcp-servers/node_modules is missing: run scripts/install-deps.sh";
  velkor::testing::TempDir dir;
  const auto file = dir.write("note.txt", "filesystem says hi");
  const auto root = std::filesystem::canonical(dir.path());
  McpConfig config;
  config.servers["fs"] = ServerConfig{
      .command = "node",
      .args = {(npm_dir() / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").string(),
               root.string()}};
  McpPool pool{PoolOptions{.limits = {}, .load_config = [&] { return std::expected<McpConfig, std::string>(config); }}};
  auto read = pool.call_tool("fs", "read_text_file", Json{{"path", (root / "note.txt").string()}}, 20s);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(result_text(*read), "filesystem says hi");
  auto outside = pool.call_tool("fs", "read_text_file", Json{{"path", "/etc/hostname"}}, 20s);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_TRUE((*outside)["result"].value("isError", false));
}

}  // namespace
}  // namespace velkor::mcp
