// The web and memory tools inside a leader run: the model's call goes through the real handlers (pages and
// a search source on a loopback HTTP server, memory in a real SQLite file), and what the handler answered
// arrives field by field in the next model request and in the tool events the window reads.

#include <gtest/gtest.h>

#include "../../runtime/runtime_fixture.hpp"
#include "agent_tools/register.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/memory.hpp"
#include "support/http_server.hpp"
#include "web_tools/http_request.hpp"
#include "web_tools/web_extract.hpp"
#include "web_tools/web_search.hpp"

namespace velkor::runtime::testing {
namespace {

namespace ev = agent::events;
using velkor::testing::HttpServer;

// The constructor registers the web and memory tools on the inherited registry, so a test only
// adds its pages and entries, pushes the model's answers and calls build(). The run then goes from
// the pushed tool calls through the handlers and back into the recorded request bodies, which
// tool_message reads.
class ToolResultsInTheLoop : public RuntimeTest {
 protected:
  ToolResultsInTheLoop() {
    web::FetchServices fetch;
    // One client serves all three web tools: fetch is copied into the extract and search services,
    // and the copies share this pointer.
    fetch.client = std::make_shared<const net::HttpClient>();
    // Loopback has to be open because the pages are served there. Private ranges stay closed,
    // which the refusal in case c5 depends on.
    fetch.guard = web::GuardOptions{.allow_private = false, .allow_loopback = true};
    // Returning true reports a wait that ran to its end, so a retry would follow at once and cost
    // the test no time.
    fetch.pause = [](std::chrono::milliseconds, std::stop_token) { return true; };

    auto extract = std::make_shared<web::ExtractServices>();
    extract->fetch = fetch;
    extract->search_binding = [] { return std::optional<config::SearchSourceBinding>(); };
    // A request to the reader would also stay on the loopback server.
    extract->reader_proxy = pages.url("/reader");
    web::register_web_extract_tool(registry, extract);

    auto search = std::make_shared<web::WebSearchServices>();
    search->search.fetch = fetch;
    // The base carries no path of its own; the GitHub search adds /search/repositories, the route
    // the first test answers.
    search->search.endpoints.github = pages.url("");
    // No variable is ever found, so the environment of the machine running the tests cannot change
    // the search.
    search->search.env = [](const char*) { return std::optional<std::string>(); };
    search->search_binding = [] { return std::optional<config::SearchSourceBinding>(); };
    web::register_web_search_tool(registry, search);

    web::HttpRequestServices http;
    // This tool is handed the client but not the guard options above, so calls to the loopback
    // pages pass allow_private in their arguments.
    http.client = fetch.client;
    http.download_dir = home.root() / "downloads";
    web::register_http_request_tool(registry, std::move(http));

    store::DatabaseOptions options;
    options.path = home.root() / "velkor.db";
    auto tools = std::make_shared<agent_tools::AgentToolServices>();
    tools->memory.database = std::make_shared<store::Database>(std::move(options));
    // The test and memory_search share this one database, so an entry inserted before the run is
    // there for the tool to find.
    database = tools->memory.database;
    agent_tools::register_agent_tools(registry, tools, agent_tools::AgentKind::Exec);
  }

  // The tool message of that call in the last model request, as the model reads it.
  Json tool_message(std::string_view call_id) const {
    const auto requests = bodies();
    EXPECT_FALSE(requests.empty());
    // EXPECT_FALSE only records the failure and goes on, and back() on an empty list is undefined.
    // The ASSERT macros cannot be used here because the function returns a value.
    if (requests.empty()) return Json();
    for (const auto& m : requests.back()["messages"]) {
      // The content is a string that itself holds JSON, so it takes a second parse to get at
      // success, output and error.
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) return Json::parse(m["content"].get<std::string>());
    }
    ADD_FAILURE() << "no tool message for " << call_id;
    return Json();
  }

  // Members are constructed before the constructor body runs, so pages.url() can already be called
  // there.
  HttpServer pages;
  std::shared_ptr<store::Database> database;
};

TEST_F(ToolResultsInTheLoop, EachHandlersAnswerReachesTheModelAndTheEventsWhole) {
  // Long enough for the direct fetch to be the chain's answer.
  std::string text = "The river";
  while (text.size() < 2400) text += " runs on";
  // The text starts at 9 bytes and grows by 8 a round: 299 rounds give 2401, and the full stop
  // makes 2402.
  text += '.';
  pages.reply("GET", "/article", 200, "<html><body><article><p>" + text + "</p></article></body></html>",
              {{"Content-Type", "text/html; charset=utf-8"}});
  pages.reply("GET", "/status", 200, "{\"state\":\"ok\"}", {{"Content-Type", "application/json"}});
  pages.reply("GET", "/search/repositories", 200,
              R"({"items":[{"full_name":"acme/river","html_url":"https://github.com/acme/river",)"
              R"("description":"river tools","language":"C++","stargazers_count":7}]})",
              {{"Content-Type", "application/json"}});
  memory::MemoryEntry entry;
  entry.id = "m1";
  entry.session_id = "s9";
  entry.turn_id = "t3";
  // The month and day of this stamp come back as 05-06 in the memory_search line, behind the
  // session and turn ids.
  entry.created_at = "2024-05-06T07:08:09+00:00";
  entry.wall_clock_ms = 1;
  entry.kind = memory::MemoryKind::Conversation;
  entry.summary = "deployed the river service";
  entry.intent = "deploy";
  entry.success = true;
  ASSERT_TRUE(store::insert_entry(*database, entry).has_value());

  const std::string article_url = pages.url("/article");
  const std::string status_url = pages.url("/status");
  // The empty text of c4 is never compared; that output is checked by its start, its summary and
  // its end. In c6 a query of two spaces counts as empty.
  const struct Case {
    std::string id, tool;
    Json arguments;
    bool success;
    std::string expected;  // the whole output, or the error of a refusal
  } cases[] = {
      {"c1", "web_extract", {{"url", article_url}}, true, "Fetched " + article_url + "\n\n" + text},
      {"c2", "http_request", {{"url", status_url}, {"allow_private", true}}, true,
       "HTTP 200 (Content-Type: application/json)\n\n{\"state\":\"ok\"}"},
      {"c3", "web_search", {{"query", "river"}, {"source", "github"}, {"count", 3}}, true,
       web::build_tool_result_body("river", {{"acme/river", "https://github.com/acme/river", "river tools [C++] ⭐7"}})},
      {"c4", "memory_search", {{"query", "river"}, {"all_projects", true}}, true, ""},
      {"c5", "web_extract", {{"url", "http://169.254.169.254/latest/meta-data"}}, false,
       "SSRF blocked: 169.254.169.254 is a restricted address (allow_private=false)"},
      {"c6", "web_search", {{"query", "  "}}, false, "query cannot be empty"},
  };
  std::vector<MockToolCall> calls;
  for (const auto& c : cases) calls.push_back(call(c.id, c.tool, c.arguments.dump()));
  // All six calls travel in a single model answer, which is why every start event is expected in
  // iteration 0.
  push(tool_answer(std::move(calls)));
  // An answer without tool calls ends the run, so the last request recorded is the one carrying
  // all six results.
  push(text_answer("好"));
  auto rt = build();

  Result<AgentOutput> out = rt->run("查一下", std::nullopt, cancel.begin_run());
  ASSERT_TRUE(out.has_value()) << out.error().to_string();

  const auto starts = emitter->of<ev::ToolCallStart>();
  const auto ends = emitter->of<ev::ToolCallEnd>();
  ASSERT_EQ(starts.size(), std::size(cases));
  ASSERT_EQ(ends.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.tool);
    const Json message = tool_message(c.id);
    ASSERT_TRUE(message.is_object()) << message.dump();
    EXPECT_EQ(message["success"], c.success);
    // A refused call may have no output string, and get would throw on another type, so the empty
    // string stands in.
    std::string output = message["output"].is_string() ? message["output"].get<std::string>() : std::string();
    if (c.tool == "memory_search") {
      EXPECT_TRUE(output.starts_with("[s9]#t3 05-06 ")) << output;
      EXPECT_NE(output.find("deployed the river service"), std::string::npos) << output;
      EXPECT_TRUE(output.ends_with("(1 entry)")) << output;
    } else if (c.success) {
      EXPECT_EQ(output, c.expected);
      EXPECT_TRUE(message["error"].is_null()) << message.dump();
      EXPECT_EQ(message["exit_code"], 0);
    } else {
      EXPECT_EQ(message["error"], c.expected);
      EXPECT_FALSE(message.contains("exit_code")) << message.dump();
    }

    // Events are looked up by call id, so the test does not depend on the order in which the six
    // calls run.
    const auto start = std::ranges::find(starts, c.id, &ev::ToolCallStart::call_id);
    ASSERT_NE(start, starts.end());
    EXPECT_EQ(start->tool_name, c.tool);
    EXPECT_EQ(start->params, c.arguments);
    EXPECT_EQ(start->iteration, 0u);
    const auto end = std::ranges::find(ends, c.id, &ev::ToolCallEnd::call_id);
    ASSERT_NE(end, ends.end());
    EXPECT_EQ(end->tool_name, c.tool);
    EXPECT_EQ(end->success, c.success);
    if (c.success) {
      EXPECT_EQ(end->output_full_size, output.size());
      EXPECT_TRUE(output.starts_with(end->output_preview)) << end->output_preview;
      // The flag must agree with the preview: c2 answers with 57 bytes, which fit whole, while c1
      // runs past 2400 and is cut.
      EXPECT_EQ(end->is_truncated, end->output_preview.size() < output.size());
      EXPECT_FALSE(end->error.has_value());
    } else {
      // An empty optional never equals a string, so this also checks that an error is present.
      EXPECT_EQ(end->error, c.expected);
    }
  }
  // The pages were fetched once each, by the handlers and not by a stand-in.
  std::size_t article_fetches = 0;
  for (const auto& r : pages.requests()) article_fetches += r.path == "/article";
  EXPECT_EQ(article_fetches, 1u);
}


// A long answer: the model reads its head and how long it was, the window's event keeps the whole size.
TEST_F(ToolResultsInTheLoop, ALongAnswerIsCutForTheModelAndItsSizeKept) {
  const std::string body(20'000, 'x');
  pages.reply("GET", "/long", 200, body, {{"Content-Type", "text/plain"}});
  // The status line and blank line take 37 bytes, so the full answer is 20037 bytes long.
  const std::string full = "HTTP 200 (Content-Type: text/plain)\n\n" + body;
  push(tool_answer({call("c1", "http_request", Json{{"url", pages.url("/long")}, {"allow_private", true}}.dump())}));
  push(text_answer("好"));
  auto rt = build();

  ASSERT_TRUE(rt->run("取", std::nullopt, cancel.begin_run()).has_value());

  const Json message = tool_message("c1");
  ASSERT_TRUE(message["output"].is_string()) << message.dump();
  const std::string output = message["output"].get<std::string>();
  // The model keeps the first 8000 bytes, here the 37 of the heading and 7963 of the body,
  // followed by the dots and a closing note with the length 20037.
  EXPECT_TRUE(output.starts_with(full.substr(0, 8000) + "...")) << output.substr(0, 100);
  EXPECT_TRUE(output.ends_with("原始长度 " + std::to_string(full.size()) + " 字符]")) << output.substr(output.size() - 80);
  const auto end = emitter->of<ev::ToolCallEnd>().at(0);
  EXPECT_EQ(end.output_full_size, full.size());
  EXPECT_TRUE(end.is_truncated);
  // The event's preview is cut separately and much shorter: 200 bytes, of which 163 are body.
  EXPECT_EQ(end.output_preview, full.substr(0, 200));
}

}  // namespace
}  // namespace velkor::runtime::testing
