/*
 * Runs workflow steps that call tools on MCP servers, and checks the outputs, captures, saved
 * pictures and failures they leave. Most tests start a small Python server through a pool; the
 * step bodies use that pool, and a run helper executes the steps and collects their results. The
 * server's call log is the second source of evidence: it tells a call that was delivered from one
 * that never arrived, which the step's result alone cannot show. Two further tests check the
 * helper functions directly and run a published server through the real dispatcher and executor.
 */
#include "wfengine/mcp_step.hpp"

#include <gtest/gtest.h>

#include "chat_mcp_test_runs.hpp"
#include "mcp/pool.hpp"
#include "session/media.hpp"
#include "support/log_capture.hpp"
#include "utils/fs.hpp"
#include "wfengine/step_bodies.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/events.hpp"
#include "workflow/executor.hpp"
#include "workflow/store.hpp"

namespace velkor::wfengine {
namespace {

namespace fs = std::filesystem;
using workflow::Step;

// An MCP server on standard streams that writes every tools/call it receives to $CALL_LOG before it
// answers, so a test sees how often a call was delivered.
constexpr std::string_view kServer = R"PY(
import json, os, sys, time
def send(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
def result(mid, r):
    send({"jsonrpc": "2.0", "id": mid, "result": r})
def texts(*items):
    return {"content": list(items)}
PIXEL = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="
for raw in sys.stdin:
    m = json.loads(raw)
    mid, method = m.get("id"), m.get("method")
    if mid is None:
        continue
    if method == "initialize":
        result(mid, {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}}, "serverInfo": {"name": "t", "version": "1"}})
        continue
    if method != "tools/call":
        result(mid, {})
        continue
    name, args = m["params"]["name"], m["params"].get("arguments")
    with open(os.environ["CALL_LOG"], "a") as f:
        given = json.dumps(args, separators=(",", ":")) if "arguments" in m["params"] else "(none)"
        f.write(name + " " + given + "\n")
    if name == "echo":
        result(mid, texts({"type": "text", "text": json.dumps(args, separators=(",", ":"))}))
    elif name == "mixed":
        result(mid, texts({"type": "image", "data": "AA=="}, {"type": "text", "text": "a"}, {"type": "text"}, {"type": "text", "text": "b"}))
    elif name == "pictures":
        result(mid, texts({"type": "text", "text": "a red dot"}, {"type": "image", "mimeType": "image/png", "data": PIXEL},
                          {"type": "image", "mimeType": "image/svg+xml", "data": "PHN2Zy8+"},
                          {"type": "audio", "mimeType": "audio/wav", "data": "UklGRg=="}))
    elif name == "picture":
        result(mid, texts({"type": "image", "mimeType": "image/png", "data": PIXEL}))
    elif name == "unsaved":
        result(mid, texts({"type": "image", "mimeType": "image/png", "data": "not base64"}))
    elif name == "empty":
        result(mid, texts())
    elif name == "nocontent":
        result(mid, {"structured": 1})
    elif name == "iserror":
        result(mid, {"content": [{"type": "text", "text": "disk full"}], "isError": True})
    elif name == "drop":
        os._exit(3)
    elif name == "deaf":
        os.close(0)  # before the answer: the next call finds the pipe closed
        result(mid, texts({"type": "text", "text": "heard once"}))
        time.sleep(120)
        os._exit(0)
    elif name == "slow":
        time.sleep(float(args.get("seconds", 30)))
        result(mid, texts({"type": "text", "text": "slept"}))
)PY";

// A null `with` stands for no arguments at all, which the server logs as "(none)"; an empty object
// is sent and logged as "{}". The step's name, "Call " and the id, comes back in the error
// messages the tests compare.
Step mcp_step(std::string id, std::string server, std::string tool, Json with = nullptr) {
  Step s;
  s.id = id;
  s.name = "Call " + id;
  s.action = workflow::action::Mcp{workflow::McpDef{std::move(server), std::move(tool), std::move(with)}};
  return s;
}

class McpStepTest : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it, and so that the folder outlives
  // the pool, the bodies and the runs.
  velkor::testing::TempDir tmp;
  fs::path log = tmp / "calls.log";
  fs::path media_dir = tmp / "media-temp";
  std::shared_ptr<mcp::McpPool> pool;
  std::unique_ptr<StepBodies> bodies;
  std::unique_ptr<chat_testing::WorkflowRuns> runs;

  void SetUp() override { use_limits({}); }

  // The pool (and the steps' engine) made anew, its clients bound by `limits`.
  void use_limits(mcp::ClientLimits limits) {
    // The runs are built on the bodies and the bodies on the pool, so they are dropped in that
    // order before the old pool is shut down. On the first call, from SetUp, all three are still
    // empty and nothing happens.
    runs.reset();
    bodies.reset();
    if (pool) pool->shutdown_all();
    const fs::path script = tmp.write("server.py", kServer);
    mcp::McpConfig config;
    // The log's path reaches the server through its environment. The path stays the same across
    // calls of this method, and the server appends, so a replaced server adds to the same log.
    config.servers["tools"] = mcp::ServerConfig{.command = "python3", .args = {script.string()}, .env = {{"CALL_LOG", log.string()}}};
    pool = std::make_shared<mcp::McpPool>(mcp::PoolOptions{
        .limits = limits, .load_config = [config] { return std::expected<mcp::McpConfig, std::string>(config); }});
    bodies = std::make_unique<StepBodies>(ChatStepDeps{}, pool, std::make_shared<session::MediaFolder>(media_dir));
    runs = std::make_unique<chat_testing::WorkflowRuns>(*bodies);
  }

  // Returns one entry for each finished line of the log, in order of arrival. Before the first
  // call there is no file, and the list is empty.
  std::vector<std::string> delivered() const {
    auto text = read_file_bytes(log);
    std::vector<std::string> lines;
    if (!text) return lines;
    std::size_t start = 0;
    // Each line runs from `start` to the next newline, and the search resumes just after it. Text
    // without a closing newline is left out.
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text->substr(start, end - start));
    }
    return lines;
  }

  // The run's own result is dropped because the tests look at single steps, many of which are
  // meant to fail. Steps after a failed one still run, and several tests depend on that.
  void run(std::vector<Step> steps) { (void)runs->run("m", std::move(steps)); }
};

TEST_F(McpStepTest, CallsTheToolWithTemplatedArgumentsAndCapturesTheText) {
  // The echo of 7 is captured as the number 7.
  Step seed = mcp_step("seed", "tools", "echo", 7);
  seed.capture = "count";
  // {{count}} stands alone in `n` and inside a sentence in `msg`, so one call shows both ways a
  // placeholder is filled.
  Step echo = mcp_step("e", "tools", "echo", Json{{"n", "{{count}}"}, {"msg", "count is {{count}}"}});
  echo.capture = "echoed";
  Step mixed = mcp_step("x", "tools", "mixed");
  // Placeholders are not filled in the server's name: the pool is asked for "{{server}}" as
  // written, and the step fails.
  Step untemplated = mcp_step("u", "{{server}}", "echo");
  run({seed, echo, mixed, untemplated});

  const auto e = runs->steps.only("e");
  ASSERT_TRUE(e.ok) << e.text;
  EXPECT_EQ(e.text, R"({"n":7,"msg":"count is 7"})") << "a lone placeholder keeps the number's type";
  // The output was text, but the capture holds the parsed object, so later steps can use its
  // members.
  EXPECT_EQ(runs->steps.variables_at_end["echoed"], (Json{{"n", 7}, {"msg", "count is 7"}}));
  // Four items give three lines: the picture has no type and is named "unknown", and the text item
  // without a text is skipped.
  EXPECT_EQ(runs->steps.only("x").text, "[image unknown：未保存（类型不受支持）]\na\nb") << "a picture is named where it stood";
  EXPECT_NE(runs->steps.only("u").text.find("MCP server '{{server}}' not found in servers.yaml. Available: "), std::string::npos)
      << runs->steps.only("u").text;
  EXPECT_TRUE(runs->steps.only("u").text.starts_with("Agent error: MCP step 'Call u' ({{server}}::echo): "));
  // The step after this one named a server that does not exist, so nothing of it was delivered and
  // "mixed" remains the last line.
  EXPECT_EQ(delivered().back(), "mixed (none)") << "a step without `with` sends no arguments";
}

// An environment value the arguments name (an account, a host) reaches the server, and stays out of
// everything the run stores or shows, though the tool echoes it back.
TEST_F(McpStepTest, EnvironmentValuesInTheArgumentsAreMaskedInRecordsEventsAndTraces) {
  velkor::testing::ScopedEnv env;
  env.set("VELKOR_TEST_ACCOUNT", "acct-mcp-5150");
  Step echo = mcp_step("e", "tools", "echo", Json{{"user", "{{ENV:VELKOR_TEST_ACCOUNT}}"}});
  echo.capture = "echoed";
  for (const bool traced : {true, false}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    // These runs share the fixture's bodies and pool but collect for themselves, so each pass
    // examines just what it left behind.
    chat_testing::TracedRuns runs_here(*bodies);
    const auto left = runs_here.run_and_collect("sec", {echo}, {}, std::nullopt, traced);
    // The server received the real value, so the masking affects the records and not the call.
    EXPECT_EQ(delivered().back(), R"(echo {"user":"acct-mcp-5150"})");
    // Without at least two collected texts the loop below could pass having examined next to
    // nothing.
    ASSERT_GE(left.size(), 2u);
    bool echoed = false;
    for (const auto& [where, text] : left) {
      EXPECT_EQ(text.find("acct-mcp-5150"), std::string::npos) << where << ": " << text;
      // The output is JSON kept inside a JSON string, hence the escaped quotes in the pattern. The
      // bracket is the first character of the mask that replaced the value.
      echoed = echoed || text.find(R"("user\":\"[)") != std::string::npos;
    }
    EXPECT_TRUE(echoed) << "the echoed output is kept, masked";
  }
}

// The pictures a tool returns are saved as files, as a screenshot step keeps its capture, and named in the
// output where they stood, so a later step or the run's reader finds them; one that cannot be kept is named
// with why. A picture alone is an output; a picture that could not be kept, alone, is none.
TEST_F(McpStepTest, PicturesAreSavedAndNamedInTheOutput) {
  Step pictures = mcp_step("p", "tools", "pictures");
  pictures.capture = "seen";
  run({pictures, mcp_step("one", "tools", "picture"), mcp_step("bad", "tools", "unsaved")});

  const auto p = runs->steps.only("p");
  ASSERT_TRUE(p.ok) << p.text;
  // The expected output is split around the file's path, which the test cannot know beforehand.
  // The tool also returns a sound, but the text has to end with the svg picture's line, so the
  // sound leaves no trace.
  const std::string lead = "a red dot\n[image image/png：已保存至 ";
  const std::string tail = "]\n[image image/svg+xml：未保存（类型不受支持）]";
  ASSERT_TRUE(p.text.starts_with(lead) && p.text.ends_with(tail)) << p.text;
  // What remains between the two known ends is the path of the saved picture.
  const fs::path saved = p.text.substr(lead.size(), p.text.size() - lead.size() - tail.size());
  EXPECT_EQ(saved.parent_path(), media_dir);
  const auto bytes = read_file_bytes(saved);
  ASSERT_TRUE(bytes) << saved;
  // A PNG file begins with these eight bytes, so the Base64 text was decoded before it was
  // written.
  EXPECT_TRUE(bytes->starts_with("\x89PNG\r\n\x1a\n")) << saved;
  EXPECT_EQ(runs->steps.variables_at_end["seen"], p.text) << "the capture holds the output as it reads";

  const auto one = runs->steps.only("one");
  ASSERT_TRUE(one.ok) << one.text;
  // Both tools return the same picture data, and the second step has to name the path saved by the
  // first.
  EXPECT_EQ(one.text, "[image image/png：已保存至 " + saved.string() + "]") << "the same picture is one file";
  EXPECT_EQ(runs->steps.only("bad").text, "Agent error: MCP 响应无文本内容，图片未能保存：[image image/png：未保存（数据不是 Base64）]");
}

TEST_F(McpStepTest, ResultsWithoutTextAndToolErrorsFailTheStep) {
  run({mcp_step("empty", "tools", "empty"), mcp_step("none", "tools", "nocontent"), mcp_step("err", "tools", "iserror"),
       mcp_step("after", "tools", "echo", Json{{"ok", true}})});
  // An empty content array and a response with no such array are told apart by their messages.
  EXPECT_EQ(runs->steps.only("empty").text, "Agent error: MCP 响应无文本内容");
  EXPECT_EQ(runs->steps.only("none").text, "Agent error: MCP 响应不含 content 数组");
  const auto err = runs->steps.only("err");
  EXPECT_FALSE(err.ok);
  // The tool did answer, with text, but its isError flag turns that text into the reason for the
  // step's failure.
  EXPECT_EQ(err.text, "Agent error: MCP step 'Call err' (tools::iserror): the tool reported an error: disk full");
  EXPECT_TRUE(runs->steps.only("after").ok) << "a tool error leaves the server in service";
}

TEST_F(McpStepTest, DroppedConnectionIsNotResentAndTheServerIsReplacedOnNextUse) {
  // The server logs the call and then exits without an answer. The call may already have had its
  // effect, so sending it again could repeat that effect.
  run({mcp_step("d", "tools", "drop", Json{{"id", 1}}), mcp_step("next", "tools", "echo", Json{{"id", 2}})});
  const auto d = runs->steps.only("d");
  ASSERT_FALSE(d.ok);
  EXPECT_TRUE(d.text.starts_with("Agent error: MCP step 'Call d' (tools::drop): ")) << d.text;
  EXPECT_NE(d.text.find("not sent again"), std::string::npos) << d.text;
  EXPECT_TRUE(runs->steps.only("next").ok) << runs->steps.only("next").text;
  // One "drop" line proves that the call was not resent; the "echo" line was written by the server
  // started in its place.
  EXPECT_EQ(delivered(), (std::vector<std::string>{R"(drop {"id":1})", R"(echo {"id":2})"}));
}

// A server that stops reading its input while it still runs: the next call cannot be written to it, so it
// never reached the server and is made on a new one.
TEST_F(McpStepTest, ACallThatNeverReachedTheServerIsMadeOnANewOne) {
  velkor::testing::LogCapture logs;
  // "deaf" closes its input before it answers but keeps running, so the process looks alive while
  // the next write to it fails. Unlike "drop", that next call was not delivered, and a second
  // attempt cannot repeat anything.
  run({mcp_step("d", "tools", "deaf"), mcp_step("next", "tools", "echo", Json{{"id", 2}})});
  EXPECT_EQ(runs->steps.only("d").text, "heard once");
  const auto next = runs->steps.only("next");
  EXPECT_TRUE(next.ok) << next.text;
  EXPECT_EQ(next.text, R"({"id":2})");
  EXPECT_EQ(delivered(), (std::vector<std::string>{"deaf (none)", R"(echo {"id":2})"}));
  // The failed first attempt shows in the log alone, since the step itself succeeds.
  EXPECT_FALSE(logs.matching("[mcp] Call 'tools::echo' failed: ").empty());
}

TEST_F(McpStepTest, TimedOutCallIsNotResent) {
  Step slow = mcp_step("s", "tools", "slow", Json{{"seconds", 60}});
  // The tool would sleep for 60 seconds, so the step's bound ends the wait; one second appears as
  // 1000ms in the message.
  slow.timeout_secs = 1;
  run({slow, mcp_step("next", "tools", "echo", Json::object())});
  const auto s = runs->steps.only("s");
  ASSERT_FALSE(s.ok);
  EXPECT_NE(s.text.find("MCP call 'tools::slow' timed out after 1000ms"), std::string::npos) << s.text;
  EXPECT_TRUE(runs->steps.only("next").ok);
  // The slow call was delivered once, although it got no answer in time.
  EXPECT_EQ(delivered(), (std::vector<std::string>{R"(slow {"seconds":60})", "echo {}"}));
}

// timeout_secs 0 leaves the call to the client's own bound, and the failure names that bound, not 0 ms.
TEST_F(McpStepTest, AStepWithoutABoundOfItsOwnNamesTheBoundItWaited) {
  mcp::ClientLimits limits;
  // The limits belong to the pool's clients, so the pool made in SetUp has to be replaced for them
  // to apply. This is the bound the message has to name: 700ms.
  limits.max_call_time = std::chrono::milliseconds(700);
  limits.liveness_probe = std::chrono::milliseconds(500);
  use_limits(limits);
  Step slow = mcp_step("s", "tools", "slow", Json{{"seconds", 60}});
  slow.timeout_secs = 0;
  run({slow});
  const auto s = runs->steps.only("s");
  ASSERT_FALSE(s.ok);
  EXPECT_NE(s.text.find("MCP call 'tools::slow' timed out after 700ms"), std::string::npos) << s.text;
}

TEST(McpStepParts, TimeoutAndContentTable) {
  Step s;
  // A step that sets no timeout gets 30 seconds.
  EXPECT_EQ(mcp_step_timeout(s), std::chrono::milliseconds(30000));
  s.timeout_secs = 5;
  EXPECT_EQ(mcp_step_timeout(s), std::chrono::milliseconds(5000));
  s.timeout_secs = 0;
  // Zero is passed on as zero and not replaced by the default of 30 seconds; the client's bound
  // then applies.
  EXPECT_EQ(mcp_step_timeout(s), std::chrono::milliseconds(0));

  struct Case {
    const char* response;
    const char* out;  // null: fails with `error`
    const char* error;
  };
  // In the second row both items are skipped, one because its text is a number and one because
  // "TEXT" is not "text", so the array is present but holds no text. The last three rows have no
  // content array: an object in its place, an error response, and a response that is not an
  // object.
  const Case cases[] = {
      {R"({"result":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})", "a\nb", nullptr},
      {R"({"result":{"content":[{"type":"text","text":5},{"type":"TEXT","text":"x"}]}})", nullptr, "MCP 响应无文本内容"},
      {R"({"result":{"content":{}}})", nullptr, "MCP 响应不含 content 数组"},
      {R"({"error":{"code":1}})", nullptr, "MCP 响应不含 content 数组"},
      {R"([1])", nullptr, "MCP 响应不含 content 数组"},
  };
  for (const auto& c : cases) {
    auto r = extract_mcp_content(Json::parse(c.response));
    if (c.out != nullptr) {
      ASSERT_TRUE(r) << c.response;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.response;
      EXPECT_EQ(r.error().to_string(), std::string("Agent error: ") + c.error);
    }
  }
}

// The reference server from npm, reached by a workflow run through the program's own dispatcher.
TEST(McpStepReferenceServer, AWorkflowCallsTheEverythingServersTools) {
  const fs::path npm = velkor::testing::source_dir() / "tests/npm/mcp-servers";
  // An absent install fails the test with a hint and does not skip it.
  ASSERT_TRUE(fs::exists(npm / "node_modules/@modelcontextprotocol"))
      << "tests/npm/mcp-servers/node_modules is missing: run scripts/install-deps.sh";
  mcp::McpConfig config;
  config.servers["everything"] = mcp::ServerConfig{
      .command = "node",
      .args = {(npm / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(), "stdio"}};
  auto pool = std::make_shared<mcp::McpPool>(mcp::PoolOptions{
      .limits = {}, .load_config = [config] { return std::expected<mcp::McpConfig, std::string>(config); }});
  StepBodies bodies(ChatStepDeps{}, pool);
  // The dispatcher keeps a pointer to the bodies, and the executor is built on the dispatcher, so
  // they are declared in that order and destroyed in reverse.
  workflow::StepDispatcher dispatcher(workflow::DispatchOptions{.external = &bodies});

  velkor::testing::TempDir tmp;
  workflow::WorkflowStore store(tmp / "workflows");
  workflow::EventBus events;
  workflow::Executor executor(dispatcher);
  // 2 and 3 give 5, which is captured as `total` and placed in the echo step's message, so the
  // second call depends on the first one's output.
  Step sum = mcp_step("sum", "everything", "get-sum", Json{{"a", 2}, {"b", 3}});
  sum.capture = "total";
  Step echo = mcp_step("echo", "everything", "echo", Json{{"message", "sum said {{total}}"}});
  echo.capture = "echoed";
  workflow::Workflow wf;
  wf.id = "npm";
  wf.name = "npm";
  wf.steps = {sum, echo};
  // The request names the workflow by id, so it has to be in the store before the run.
  ASSERT_TRUE(store.save(wf));

  workflow::RunRequest request;
  request.workflow_id = "npm";
  request.store = &store;
  request.events = &events;
  // Ordinary tool calls are refused here, so the echoed sum cannot have come from this callback.
  request.tools = [](const std::string&, const Json&, std::stop_token) -> std::expected<std::string, std::string> {
    return std::unexpected("no tools here");
  };
  auto result = executor.execute_v2(std::move(request));
  ASSERT_TRUE(result) << result.error().to_string();
  // The run is judged by what it stored, so the workflow is read again. The history is checked for
  // entries before its first one is used.
  const auto stored = store.get("npm");
  ASSERT_TRUE(stored && !stored->run_history.empty());
  // If no record has the echo step's id, this text appears in the failure message.
  std::string echoed = "<no record of the echo step>";
  for (const auto& record : stored->run_history.front().steps) {
    if (record.step_id == "echo") echoed = record.output_summary.value_or("");
  }
  EXPECT_NE(echoed.find("sum said"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find('5'), std::string::npos) << "the sum reached the second call: " << echoed;
}

}  // namespace
}  // namespace velkor::wfengine
