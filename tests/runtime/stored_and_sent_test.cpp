// What a conversation leaves behind, byte for byte: the request bodies the model server received and the
// snapshot stored in a real database, over a few turns with an attached picture, tool calls and their
// results, and a restart that reads the conversation back from its snapshot and goes on with it. The
// goldens (tests/fixtures/runtime/stored_and_sent/) hold the bytes with what differs between runs (the
// conversation's id, the messages' times) and the system prompt's text named by placeholders;
// VELKOR_UPDATE_GOLDEN=1 rewrites them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "runtime/snapshot_writer.hpp"
#include "runtime_fixture.hpp"
#include "store/db.hpp"
#include "store/session.hpp"

namespace velkor::runtime::testing {
namespace {

// A 1×1 PNG, as the window attaches a picture.
constexpr std::string_view kPicture =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// The text with what differs between runs replaced (the conversation's id, the messages' times), and the
// system prompt's text, which follows the prompt's own sources and has tests of its own.
std::string steady_form(std::string text, const std::string& id) {
  constexpr std::string_view kSystem = R"({"role":"system","content":")";
  if (const std::size_t begin = text.find(kSystem); begin != std::string::npos) {
    const std::size_t from = begin + kSystem.size();
    std::size_t end = from;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    text.replace(from, end - from, "<system prompt>");
  }
  for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id, at)) text.replace(at, id.size(), "<session>");
  static const std::regex millis("\"timestamp\":[0-9]+");
  return std::regex_replace(text, millis, "\"timestamp\":<ms>");
}

void expect_golden(const std::string& name, const std::string& text) {
  const std::filesystem::path path = velkor::testing::fixture("runtime/stored_and_sent") / name;
  if (std::getenv("VELKOR_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  const std::string golden = velkor::testing::read_file(path);
  EXPECT_TRUE(text == golden) << name << " differs from its golden (" << text.size() << " bytes, golden " << golden.size()
                              << "):\n" << text;
}

TEST_F(RuntimeTest, TheBodiesSentAndTheSnapshotStoredStayByteForByte) {
  // The tools of both runs: the same definitions go out in every request.
  const auto add_note = [this] {
    registry.register_tool(tool("note", [](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
      return ok("记下：" + args.value("text", std::string()) + " \"引号\" \\ 和换行\n第二行");
    }));
  };
  add_note();
  // Turn 1: a picture, one call, the answer. Turn 2: two calls in one reply, an answer with reasoning.
  // After the restart, turn 3: a plain question and answer.
  push(tool_answer({call("call_1", "echo", R"({"text":"图里是什么"})")}, "先看一下"));
  push(text_answer("一个像素的图。"));
  MockAnswer both = tool_answer({call("call_2", "echo", R"({"text":"a"})"), call("call_3", "note", R"({"text":"b","n":[1,2.5,null]})")});
  push(both);
  MockAnswer reasoned = text_answer("两件都做完了。");
  reasoned.reasoning = {"想一想"};
  push(reasoned);
  push(text_answer("接着上次的说。"));

  const std::filesystem::path db_path = home.root() / "velkor.db";
  const auto services_with = [&](std::shared_ptr<store::Database> db) {
    RuntimeServices services;
    services.database = std::move(db);
    return services;
  };
  std::string id;
  {
    auto db = std::make_shared<store::Database>(store::DatabaseOptions{.path = db_path});
    auto rt = build(services_with(db));
    rt->agent().config.supports_vision = true;
    ASSERT_TRUE(rt->run("这张图里有什么？", std::vector<std::string>{std::string(kPicture)}, cancel.begin_run()));
    ASSERT_TRUE(SnapshotWriter{}.write(*db, rt->session(), "leader"));
    ASSERT_TRUE(rt->run("做两件事", std::nullopt, cancel.begin_run()));
    ASSERT_TRUE(SnapshotWriter{}.write(*db, rt->session(), "leader"));
    id = rt->session().id;
  }

  // The restart: a new database handle and runtime, the conversation read back from its snapshot.
  auto db = std::make_shared<store::Database>(store::DatabaseOptions{.path = db_path});
  auto resumed = stored_session(*db, id);
  ASSERT_TRUE(resumed) << resumed.error().to_string();
  registry = tools::ToolRegistry{};
  registry.register_tool(tool("echo", [](const Json& args, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ok("echo:" + args.value("text", std::string()));
  }));
  add_note();
  auto rt = build(services_with(db));
  rt->agent().config.supports_vision = true;
  rt->set_session(std::move(*resumed));
  ASSERT_TRUE(rt->run("还记得吗？", std::nullopt, cancel.begin_run()));
  ASSERT_TRUE(SnapshotWriter{}.write(*db, rt->session(), "leader"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    expect_golden("request_" + std::to_string(i + 1) + ".json", steady_form(requests[i].body, id));
  }
  auto final_snapshot = store::get_snapshot(*db, id);
  ASSERT_TRUE(final_snapshot && *final_snapshot);
  EXPECT_TRUE((*final_snapshot)->snapshot == rt->session().to_json_text()) << "the stored snapshot reads back as the session";
  expect_golden("snapshot.json", steady_form((*final_snapshot)->snapshot, id));
}

}  // namespace
}  // namespace velkor::runtime::testing
