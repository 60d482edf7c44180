#include "mcp/wire.hpp"

#include <gtest/gtest.h>

#include "support/child_peak.hpp"

#include <vector>

namespace velkor::mcp {
namespace {

TEST(McpWire, RequestLinesAreCompactOrderedAndEndInALineFeed) {
  EXPECT_EQ(request_line(0, "initialize", initialize_params()),
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
            R"("capabilities":{},"clientInfo":{"name":"velkor","version":"0.1.0"}}})"
            "\n");
  EXPECT_EQ(notification_line("notifications/initialized"),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
}

TEST(McpWire, ClassifiesEveryKindOfLine) {
  auto response = read_wire_message(R"({"jsonrpc":"2.0","id":7,"result":{"x":1}})");
  ASSERT_TRUE(std::holds_alternative<WireResponse>(response));
  EXPECT_EQ(std::get<WireResponse>(response).id, 7);
  EXPECT_FALSE(std::get<WireResponse>(response).error);

  auto null_error = read_wire_message(R"({"jsonrpc":"2.0","id":8,"error":null})");
  ASSERT_TRUE(std::holds_alternative<WireResponse>(null_error));
  EXPECT_TRUE(std::get<WireResponse>(null_error).error.has_value());

  auto ping = read_wire_message(R"({"jsonrpc":"2.0","id":"a","method":"ping"})");
  ASSERT_TRUE(std::holds_alternative<WireRequest>(ping));
  EXPECT_EQ(std::get<WireRequest>(ping).id, "a");

  EXPECT_TRUE(std::holds_alternative<WireNotification>(
      read_wire_message(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})")));

  // Only an error answer that names no request fails a waiting call; banners, log lines, text that is
  // no JSON-RPC and answers to ids we never sent are skipped.
  struct Invalid {
    std::string line;
    bool fails_call;
  };
  const Invalid invalid[] = {
      {"not json", false},
      {"Secure MCP Filesystem Server running on stdio", false},
      {std::string("{\"a\":\"\xff\"}"), false},
      {"42", false},
      {R"({"id":"x","result":1})", false},
      {R"({"method":5})", false},
      {std::string("{}\0{}", 5), false},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", true},
      {R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request"}})", true},
  };
  for (const auto& c : invalid) {
    auto message = read_wire_message(c.line);
    ASSERT_TRUE(std::holds_alternative<WireInvalid>(message)) << c.line;
    EXPECT_EQ(std::get<WireInvalid>(message).fails_call, c.fails_call) << c.line;
  }

  // Bytes that are not UTF-8 are read as U+FFFD, so the answer still reaches its call.
  auto latin1 = read_wire_message(std::string("{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":\"caf\xe9\"}"));
  ASSERT_TRUE(std::holds_alternative<WireResponse>(latin1));
  EXPECT_EQ(std::get<WireResponse>(latin1).message["result"], "caf\xEF\xBF\xBD");

  auto progress = read_wire_message(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":7,"progress":1}})");
  ASSERT_TRUE(std::holds_alternative<WireNotification>(progress));
  EXPECT_EQ(std::get<WireNotification>(progress).params["progressToken"], 7);
}

// An answer line at the client's 32 MiB bound of values as small as JSON has (zeros, empty objects, empty
// strings) once made a tree of 640-880 MB: it is refused before the tree is made, within a bound the test
// measures, and the waiting call hears of it; a message of a million values is read.
TEST(McpWire, AnswersOfMillionsOfTinyValuesAreRefusedBeforeTheirTree) {
  for (const std::string_view unit : {"0,", "{},", "\"\","}) {
    std::string line = R"({"jsonrpc":"2.0","id":1,"result":{"v":[)";
    while (line.size() < (std::size_t{32} << 20) - 8) line += unit;
    line += "0]}}";
    const auto cost = velkor::testing::cost_in_child(
        [&] {
          const auto message = read_wire_message(line);
          const auto* invalid = std::get_if<WireInvalid>(&message);
          return invalid == nullptr ? std::string("read") : (invalid->fails_call ? "fails the call: " : "skipped: ") + invalid->text;
        },
        std::chrono::seconds(60), 128 * velkor::testing::kMiB);
    ASSERT_TRUE(cost.finished) << unit << (cost.over_memory ? ": past its memory bound" : ": no answer in time");
    EXPECT_TRUE(cost.answer.starts_with("fails the call: MCP message holds more than 2097152 JSON values (raw: {\"jsonrpc\"")) << cost.answer.substr(0, 200);
  }
  std::string million = R"({"jsonrpc":"2.0","id":2,"result":{"v":[)";
  for (int i = 0; i < 1'000'000; ++i) million += "0,";
  million += "\"a,[{\\\"\"]}}";  // commas and brackets inside a string are no values
  const auto read = read_wire_message(million);
  ASSERT_TRUE(std::holds_alternative<WireResponse>(read));
  EXPECT_EQ(std::get<WireResponse>(read).message["result"]["v"].size(), 1'000'001u);
}

// The smallest lines that overflowed the stack: a response whose result or error nests far deeper than any
// message. The bounded reader refuses them as unreadable, so the waiting call hears of it.
TEST(McpWire, DeepResultOrErrorIsUnreadable) {
  const std::string open(100'000, '['), close(100'000, ']');
  for (const char* member : {"result", "error"}) {
    const std::string line = std::string(R"({"jsonrpc":"2.0","id":1,")") + member + "\":" + open + close + "}";
    auto message = read_wire_message(line);
    ASSERT_TRUE(std::holds_alternative<WireInvalid>(message)) << member;
    const auto& invalid = std::get<WireInvalid>(message);
    EXPECT_TRUE(invalid.fails_call);
    EXPECT_TRUE(invalid.text.starts_with("MCP JSON parse error: JSON nests deeper than 256 levels")) << invalid.text;
  }
}

TEST(McpWire, ParseErrorQuotesTheFirst300Characters) {
  // A line that opens an object is read, and the reader's error quotes it; one that does not is noise,
  // quoted the same way without being read.
  for (const auto& [line, prefix] : {std::pair{"{" + std::string(1000, 'z'), std::string("MCP JSON parse error: ")},
                                     std::pair{std::string(1000, 'z'), std::string("not a JSON-RPC message: ")}}) {
    auto message = read_wire_message(line);
    const auto& text = std::get<WireInvalid>(message).text;
    EXPECT_TRUE(text.starts_with(prefix)) << text.substr(0, 80);
    EXPECT_NE(text.find(std::string(299, 'z')), std::string::npos);
    EXPECT_EQ(text.find(std::string(301, 'z')), std::string::npos);
  }
}

TEST(McpWire, SplitterCutsLinesAnywhereAndDropsOverlongOnes) {
  LineSplitter splitter(8);
  std::vector<std::string> lines;
  std::vector<std::pair<std::size_t, bool>> dropped;
  auto on_line = [&](std::string_view line) { lines.emplace_back(line); };
  auto on_overflow = [&](std::size_t n, bool opens_object) { dropped.emplace_back(n, opens_object); };
  // An overlong line says whether it opened an object, whatever the pieces it came in.
  for (const auto* piece : {"ab", "c\r\nde", "f\n0123456", "789abc", "\nok\n", "  ", " {\"id\":1,", "\"x\":2}\n", "tail"}) {
    splitter.feed(piece, on_line, on_overflow);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "def", "ok"}));
  EXPECT_EQ(dropped, (std::vector<std::pair<std::size_t, bool>>{{13, false}, {17, true}}));
  EXPECT_EQ(splitter.held(), 4u);

  // Lines whole within what was read are handed on where they lie, not copied: a server's output of many
  // short lines costs its splitting.
  LineSplitter in_place(8);
  const std::string read = "one\ntwo\r\nthr";
  std::vector<const char*> starts;
  in_place.feed(read, [&](std::string_view line) { starts.push_back(line.data()); }, on_overflow);
  EXPECT_EQ(starts, (std::vector<const char*>{read.data(), read.data() + 4}));
  EXPECT_EQ(in_place.held(), 3u);
}

}  // namespace
}  // namespace velkor::mcp
