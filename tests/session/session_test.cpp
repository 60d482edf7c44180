#include "session/session.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "../support/temp_env.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"

namespace velkor::session {
namespace {

using velkor::testing::fixture;
using velkor::testing::read_file;

std::string text_of(const Message& m) { return m.text_content(); }

TEST(Session, NewSessionIsWrittenWithEveryKeyInOrder) {
  Session s = Session::create();
  ASSERT_EQ(s.id.size(), 36u);
  for (std::size_t i = 0; i < s.id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? s.id[i] == '-' : std::string_view("0123456789abcdef").find(s.id[i]) != std::string_view::npos)
        << s.id;
  }
  EXPECT_EQ(s.id[14], '4') << s.id;
  EXPECT_NE(Session::create().id, s.id);
  EXPECT_FALSE(s.prompt_snapshot.has_value());
  s.id = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(s.to_json_text(), read_file(fixture("session/new_session.golden.json")));
}

// The text form keeps the forms of the messages it wrote and writes again only those added or changed
// since: it stays the tree's compact dump as the session grows, after every kind of change to earlier
// messages, and in a copy and a moved session, invalid UTF-8 replaced as the dump does.
TEST(Session, TheTextFormIsTheTreesCompactDumpAsItGrowsAndChanges) {
  auto s = Session::from_json_text(read_file(fixture("session/stored_session.json")));
  ASSERT_TRUE(s) << s.error().to_string();
  s->parent_id = "p";
  s->child_ids = {"c1", "c2"};
  for (int i = 0; i < 40; ++i) {
    s->push_user("第 " + std::to_string(i) + " 问 \xff\"quoted\"\n");
    s->push_assistant({ContentBlock::text("答", "想"), ContentBlock::tool_use("t" + std::to_string(i), "echo", Json{{"k", i}})});
    s->push_tool_result("t" + std::to_string(i), std::string(static_cast<std::size_t>(i) * 37, 'x'), i % 2 == 0);
    if (i % 10 == 0) s->pending_refine_msgs.push_back(s->messages.back());
    ASSERT_EQ(s->to_json_text(), dump_compact(s->to_json())) << "after turn " << i;
  }
  const Session copy = *s;
  EXPECT_EQ(copy.to_json_text(), dump_compact(s->to_json()));

  const struct {
    const char* what;
    std::function<void(Session&)> change;
  } changes[] = {
      {"a message replaced", [](Session& t) { t.messages.replace(3, Message::user_text("换掉")); }},
      {"the last one dropped", [](Session& t) { t.messages.pop_back(); }},
      {"cut to five", [](Session& t) { t.messages.truncate(5); }},
      {"one inserted first", [](Session& t) { t.messages.insert(t.messages.begin(), Message::user_text("最前")); }},
      {"one erased", [](Session& t) { t.messages.erase(t.messages.begin() + 1); }},
      {"all edited in place", [](Session& t) { t.messages.edit_all().front().internal = true; }},
      {"a source given", [](Session& t) { t.messages.edit(2).set_source("plugin:日历"); }},
      {"a source taken away", [](Session& t) { t.messages.edit(2).set_source(std::nullopt); }},
      {"a timestamp taken away", [](Session& t) { t.messages.edit(1).timestamp = std::nullopt; }},
      {"a reasoning given", [](Session& t) {
         t.messages.edit(t.messages.size() - 1).content[0].get_if<ContentBlock::Text>()->reasoning = "想";
       }},
      {"a block put before the one", [](Session& t) {
         auto& blocks = t.messages.edit(t.messages.size() - 1).content;
         blocks.insert(blocks.begin(), ContentBlock::image("data:,"));
       }},
      {"blocks removed down to one", [](Session& t) {
         t.push_assistant({ContentBlock::text("一"), ContentBlock::text("二"), ContentBlock::text("三")});
         (void)t.to_json_text();
         auto& blocks = t.messages.edit(t.messages.size() - 1).content;
         while (blocks.size() > 1) blocks.erase(blocks.begin());
       }},
      {"a list assigned", [](Session& t) { t.messages = std::vector<Message>{Message::user_text("新")}; }},
      {"all cleared", [](Session& t) { t.messages.clear(); }},
      {"sealed", [](Session& t) {
         t.push_assistant({ContentBlock::tool_use("open", "echo", Json::object())});
         t.seal_interrupted_tools();
       }},
  };
  for (const auto& c : changes) {
    ASSERT_FALSE(s->to_json_text().empty());
    c.change(*s);
    EXPECT_EQ(s->to_json_text(), dump_compact(s->to_json())) << c.what;
    s->push_user("之后");
    EXPECT_EQ(s->to_json_text(), dump_compact(s->to_json())) << c.what << ", then one more";
  }
  Session moved = std::move(*s);
  moved.push_user("搬走之后");
  EXPECT_EQ(moved.to_json_text(), dump_compact(moved.to_json()));
}

// What a writer that stores a session by its additions is handed: the parts join into the text form, the
// bytes it is told are kept are those it had at the previous call, and a plain turn is an addition.
TEST(Session, TheTextAdditionsJoinIntoTheTextFormWhateverChanged) {
  Session s = Session::create();
  std::string kept;  // the messages' text as the writer holds it
  std::size_t previous = 0;
  auto take = [&](const std::string& what, bool appended) {
    const Session::TextAddition a = s.take_text_addition();
    const std::string text = s.to_json_text();
    ASSERT_LE(a.kept, kept.size()) << what;
    if (appended) {
      EXPECT_EQ(a.kept, previous) << what << ": all that was there is kept";
    } else {
      EXPECT_LT(a.kept, std::max<std::size_t>(previous, 1)) << what;
    }
    kept = a.kept == 0 ? text.substr(a.head.size(), text.size() - a.head.size() - a.tail.size())
                       : kept.substr(0, a.kept) + a.added;
    EXPECT_EQ(a.head + kept + a.tail, text) << what;
    EXPECT_EQ(kept.size(), a.messages_size) << what;
    previous = a.messages_size;
  };
  s.push_user("第一问");
  take("the first", false);
  for (int i = 0; i < 5; ++i) {
    s.push_assistant({ContentBlock::text("答 " + std::to_string(i))});
    s.push_user("再问 " + std::to_string(i));
    take("turn " + std::to_string(i), true);
  }
  const struct {
    const char* what;
    std::function<void(Session&)> change;
  } changes[] = {
      {"the last one dropped", [](Session& t) { t.messages.pop_back(); }},
      {"one in the middle edited", [](Session& t) { t.messages.edit(2).internal = true; }},
      {"cut to two", [](Session& t) { t.messages.truncate(2); }},
  };
  for (const auto& c : changes) {
    c.change(s);
    take(c.what, false);
    s.push_user("之后");
    take(std::string(c.what) + ", then one more", true);
  }
  Session copy = s;
  const Session::TextAddition first = copy.take_text_addition();
  EXPECT_EQ(first.kept, 0u) << "a copy has stored nothing";
}

// A text taken of the session (the run's backup) is the text form as it stood then, whatever the session
// does after: appends into the piece it shares, a change inside an earlier piece, a cut, a clear, a copy
// and a move. Taking it again shares the pieces instead of copying the history.
TEST(Session, ATakenTextStaysTheTextFormOfItsMoment) {
  Session s = Session::create();
  int n = 0;
  // Messages of a few KiB, so the text lies in several pieces and a change can land inside any of them.
  auto grow = [&](Session& t, int count) {
    for (int i = 0; i < count; ++i, ++n) {
      t.push_user("问 " + std::to_string(n) + " " + std::string(static_cast<std::size_t>(n % 7) * 500, 'q'));
      t.push_assistant({ContentBlock::text("答", "想"), ContentBlock::tool_use("t" + std::to_string(n), "echo", Json{{"k", n}})});
      t.push_tool_result("t" + std::to_string(n), std::string(static_cast<std::size_t>(n % 5) * 900, 'r'), false);
    }
  };
  grow(s, 30);
  std::vector<std::pair<SessionText, std::string>> taken;
  auto take = [&](const Session& t) {
    SessionText text = t.text_form();
    taken.emplace_back(text, dump_compact(t.to_json()));
  };
  take(s);
  {
    const SessionText again = s.text_form();
    const auto a = taken.back().first.pieces();
    const auto b = again.pieces();
    ASSERT_GE(a.size(), 4u) << "a few pieces";
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a[1].data(), b[1].data()) << "the messages' bytes are shared, not copied";
  }
  const struct {
    const char* what;
    std::function<void(Session&)> change;
  } changes[] = {
      {"appended", [&](Session& t) { grow(t, 3); }},
      {"the last one replaced", [](Session& t) { t.messages.replace(t.messages.size() - 1, Message::user_text("换")); }},
      {"one early in the middle edited", [](Session& t) { t.messages.edit(4).internal = true; }},
      {"cut inside an early piece", [](Session& t) { t.messages.truncate(10); }},
      {"grown again", [&](Session& t) { grow(t, 20); }},
      {"all cleared", [](Session& t) { t.messages.clear(); }},
      {"grown from nothing", [&](Session& t) { grow(t, 12); }},
      {"members changed", [](Session& t) {
         t.refined = true;
         t.turn_count += 3;
       }},
  };
  for (const auto& c : changes) {
    c.change(s);
    take(s);
    ASSERT_EQ(s.to_json_text(), taken.back().second) << c.what;
  }
  Session copy = s;
  grow(copy, 2);
  take(copy);
  Session moved = std::move(copy);
  moved.messages.truncate(3);
  take(moved);
  grow(s, 1);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const auto& [text, expected] = taken[i];
    EXPECT_EQ(text.size(), expected.size()) << "text " << i;
    EXPECT_EQ(text.str(), expected) << "text " << i;
    EXPECT_TRUE(text == expected) << "text " << i;
    std::string joined;
    for (const std::string_view piece : text.pieces()) joined += piece;
    EXPECT_EQ(joined, expected) << "text " << i;
    auto read = Session::from_json_text(text);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->to_json_text(), expected) << "text " << i;
  }
  EXPECT_EQ(SessionText("{\"a\":1}").str(), "{\"a\":1}");
  EXPECT_TRUE(SessionText().empty());
}

TEST(Session, StoredSessionRoundTripsToTheGoldenForm) {
  // The input has keys in another order, unknown keys, and leaves out every key that has a default.
  auto s = Session::from_json_text(read_file(fixture("session/stored_session.json")));
  ASSERT_TRUE(s) << s.error().to_string();
  const std::string golden = read_file(fixture("session/stored_session.golden.json"));
  EXPECT_EQ(s->to_json_text(), golden);

  auto again = Session::from_json_text(golden);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->to_json_text(), golden);
  EXPECT_EQ(again->messages, s->messages);
  EXPECT_EQ(again->last_refine_strategy, RefineStrategy::SemanticSummary);
  EXPECT_EQ(again->messages.back().timestamp, std::numeric_limits<std::uint64_t>::max());
}

// Stored while every answer numbered the calls it wrote in its text from "text-call-1": the last answer's
// call, which the user stopped, shares its id with the first answer's. Read back, each call has an id of its
// own and each result still answers the call it answered, so the stopped call is sealed as interrupted and
// every request pairs each call with its result.
TEST(Session, AStoredCallRepeatingAnEarlierCallsIdIsReadUnderAnIdOfItsOwn) {
  const std::string stored = read_file(fixture("session/repeated_text_call_ids.json"));
  auto s = Session::from_json_text(stored);
  ASSERT_TRUE(s) << s.error().to_string();

  // (message, block) -> id, and each result's id beside the input of the call it answered.
  std::vector<std::string> uses;
  std::map<std::string, std::string> path_of;
  std::vector<std::pair<std::string, std::string>> results;  // id, content
  for (const auto& m : s->messages) {
    for (const auto& b : m.content) {
      if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
        uses.push_back(u->id);
        path_of[u->id] = u->input.value().at("path").get<std::string>();
      } else if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
        results.emplace_back(r->tool_call_id, r->content);
      }
    }
  }
  EXPECT_EQ(uses, (std::vector<std::string>{"text-call-1", "text-call-1-2", "text-call-2", "text-call-1-3"}));
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [id, content] : results) EXPECT_EQ(std::string(3, path_of[id][0]), content) << id;

  // Every read gives the same ids, and what is written reads back unchanged.
  auto again = Session::from_json_text(stored);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->messages, s->messages);
  auto rewritten = Session::from_json_text(s->to_json_text());
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(rewritten->messages, s->messages);

  // What the loop does before its next request.
  s->seal_interrupted_tools();
  const ApiMessages api = s->to_api_messages(false);
  std::vector<Json> list(api.begin(), api.end());
  std::size_t calls = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].contains("tool_calls")) continue;
    const Json& tool_calls = list[i]["tool_calls"];
    for (std::size_t k = 0; k < tool_calls.size(); ++k, ++calls) {
      ASSERT_LT(i + 1 + k, list.size());
      const Json& answer = list[i + 1 + k];
      EXPECT_EQ(answer["role"], "tool");
      EXPECT_EQ(answer["tool_call_id"], tool_calls[k]["id"]) << "message " << i << " call " << k;
    }
  }
  EXPECT_EQ(calls, 4u);
  EXPECT_EQ(list[11]["tool_call_id"], "text-call-1-3");
  EXPECT_EQ(list[11]["content"],
            "[中断] 用户强制中断了本次执行，该工具调用未产生任何结果。请等待用户的下一步指令，不要假设此调用已成功。");
}

TEST(Session, ReaderAppliesTheDefaultsAndRefusalsOfEachKey) {
  const Json base = Json::parse(read_file(fixture("session/new_session.golden.json")));
  struct Case {
    const char* key;
    bool accepted;  // when the key is left out
  };
  // The input token figure is required while the output figure and turn count default to 0.
  const Case cases[] = {{"id", false},         {"parent_id", true},         {"child_ids", false},
                        {"depth", false},      {"messages", false},         {"refined", false},
                        {"pending_refine_msgs", false}, {"last_refine_strategy", true}, {"api_input_tokens", false},
                        {"api_output_tokens", true},    {"turn_count", true}};
  for (const auto& c : cases) {
    Json j = base;
    j["turn_count"] = 5;
    j["api_output_tokens"] = 9;
    j.erase(c.key);
    auto s = Session::from_json(j);
    EXPECT_EQ(s.has_value(), c.accepted) << c.key;
    if (s) {
      if (std::string_view(c.key) == "turn_count") {
        EXPECT_EQ(s->turn_count, 0u);
      }
      if (std::string_view(c.key) == "api_output_tokens") {
        EXPECT_EQ(s->api_output_tokens, 0u);
      }
    } else {
      EXPECT_NE(s.error().detail().find(std::string("missing key \"") + c.key + "\""), std::string::npos)
          << s.error().detail();
    }
  }
}

TEST(Session, ReaderRefusesBadValuesAndRepeatedKeys) {
  const std::string golden = read_file(fixture("session/new_session.golden.json"));
  const std::pair<std::string, std::string> edits[] = {
      {R"("depth":0)", R"("depth":4294967296)"},
      {R"("turn_count":0)", R"("turn_count":-1)"},
      {R"("refined":false)", R"("refined":"no")"},
      {R"("last_refine_strategy":null)", R"("last_refine_strategy":"none")"},
      {R"("child_ids":[])", R"("child_ids":[1])"},
      {R"("messages":[])", R"("messages":[{"role":"user","content":[],"role":"tool"}])"},
      {R"("depth":0)", R"("depth":0,"depth":1)"},
      {R"("turn_count":0})", R"("turn_count":0)"},
      {R"("turn_count":0})", std::string(R"("turn_count":0})") + '\0' + "junk"},
  };
  for (const auto& [from, to] : edits) {
    std::string text = golden;
    text.replace(text.find(from), from.size(), to);
    EXPECT_FALSE(Session::from_json_text(text)) << text;
  }
}

TEST(Session, TurnIdsCountFromZero) {
  Session s = Session::create();
  EXPECT_EQ(s.current_turn_id(), "t0");
  EXPECT_EQ(s.advance_turn(), "t1");
  EXPECT_EQ(s.turn_count, 1u);
  EXPECT_EQ(s.advance_turn(), "t2");
  EXPECT_EQ(s.current_turn_id(), "t2");
}

TEST(Session, PushesSetRoleInternalFlagAndTimestamp) {
  Session s = Session::create();
  s.push_user("u");
  s.push_user_internal("ui");
  s.push_user_blocks({ContentBlock::text("look"), ContentBlock::image("data:image/png;base64,AA==")});
  s.push_system("sys");
  s.push_assistant({ContentBlock::text("a"), ContentBlock::tool_use("c1", "t", Json::object())});
  s.push_assistant_internal({ContentBlock::text("ai")});
  s.push_tool_result("c1", "out", false);

  struct Expect {
    MessageRole role;
    bool internal;
  };
  const Expect expected[] = {{MessageRole::User, false},      {MessageRole::User, true},
                             {MessageRole::User, false},      {MessageRole::System, true},
                             {MessageRole::Assistant, false}, {MessageRole::Assistant, true},
                             {MessageRole::Tool, false}};
  ASSERT_EQ(s.messages.size(), std::size(expected));
  for (std::size_t i = 0; i < s.messages.size(); ++i) {
    EXPECT_EQ(s.messages[i].role, expected[i].role) << i;
    EXPECT_EQ(s.messages[i].internal, expected[i].internal) << i;
    EXPECT_TRUE(s.messages[i].timestamp.has_value() && *s.messages[i].timestamp > 0) << i;
  }
  EXPECT_EQ(s.messages[2].content.size(), 2u);
  EXPECT_EQ(s.messages[6].content[0], ContentBlock::tool_result("c1", "out", false));
}

TEST(Session, FromHistoryKeepsOnlyExactRoleNames) {
  velkor::testing::LogCapture logs;
  auto s = Session::from_history({{"user", "a"}, {"tool", "b"}, {"System", "c"}, {"assistant", "d"}, {"system", "e"}, {"", "f"}});
  ASSERT_EQ(s.messages.size(), 6u);
  const MessageRole roles[] = {MessageRole::User, MessageRole::User, MessageRole::User,
                               MessageRole::Assistant, MessageRole::System, MessageRole::User};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(s.messages[i].role, roles[i]) << i;
    EXPECT_FALSE(s.messages[i].internal);
    EXPECT_FALSE(s.messages[i].timestamp.has_value());
    ASSERT_EQ(s.messages[i].content.size(), 1u);
  }
  EXPECT_EQ(text_of(s.messages[3]), "d");
  EXPECT_EQ(s.turn_count, 0u);
  EXPECT_FALSE(s.id.empty());
  EXPECT_EQ(logs.matching("[SESSION]"),
            std::vector<std::string>{"WARN [SESSION] from_history called with 6 messages - text-only session "
                                     "(ToolUse/ToolResult discarded). This is a degraded recovery path; prefer "
                                     "backup_session clone."});
}

TEST(Session, NullNoneAndSemanticSummaryAreThreeStrategies) {
  const std::string golden = read_file(fixture("session/new_session.golden.json"));
  const std::string null_key = R"("last_refine_strategy":null)";
  const std::pair<std::string, std::optional<RefineStrategy>> cases[] = {
      {"null", std::nullopt},
      {R"("None")", RefineStrategy::None},
      {R"("SemanticSummary")", RefineStrategy::SemanticSummary},
  };
  for (const auto& [value, expected] : cases) {
    std::string text = golden;
    text.replace(text.find(null_key), null_key.size(), R"("last_refine_strategy":)" + value);
    auto s = Session::from_json_text(text);
    ASSERT_TRUE(s) << value;
    EXPECT_EQ(s->last_refine_strategy, expected) << value;
    EXPECT_EQ(s->to_json_text(), text);
  }
}

TEST(Session, PopLastUserIfOrphanRemovesOneTrailingUserMessage) {
  Session s = Session::create();
  s.pop_last_user_if_orphan();  // empty: nothing happens
  EXPECT_TRUE(s.messages.empty());

  s.push_user("first");
  s.push_user_internal("second");
  s.pop_last_user_if_orphan();
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(text_of(s.messages[0]), "first");

  s.push_assistant({ContentBlock::text("answer")});
  s.pop_last_user_if_orphan();
  EXPECT_EQ(s.messages.size(), 2u);
  s.push_tool_result("c", "r", false);
  s.pop_last_user_if_orphan();
  EXPECT_EQ(s.messages.size(), 3u);
}

// The question of a failed turn leaves what the model reads before the next one and stays shown where it
// was; the system's own trailing notice goes, and so does the question when the user asks it again.
TEST(Session, DropUnansweredUserKeepsAFailedQuestionShownButUnsent) {
  struct Case {
    const char* name;
    bool internal;
    const char* last;
    const char* next;
    std::size_t kept;
    std::size_t shown;
  };
  for (const Case& c : {Case{"failed_question_then_another", false, "第三问", "第四问", 2u, 2u},
                        Case{"failed_question_asked_again", false, " 第三问 ", "第三问", 2u, 1u},
                        Case{"system_notice_at_the_end", true, "[暂停]", "第四问", 2u, 1u}}) {
    Session s = Session::create();
    s.push_user("第一问");
    s.push_assistant({ContentBlock::text("答")});
    if (c.internal) {
      s.push_user_internal(c.last);
    } else {
      s.push_user(c.last);
    }
    s.record_for_display(DisplayRecord::Kind::TurnError, "失败了");
    s.drop_unanswered_user(c.next);
    EXPECT_EQ(s.messages.size(), c.kept) << c.name;
    EXPECT_EQ(text_of(s.messages[1]), "答") << c.name;
    // The question shows before its turn's failure, both after the answer before them.
    ASSERT_EQ(s.display_records.size(), c.shown) << c.name;
    if (c.shown == 2) {
      EXPECT_EQ(s.display_records[0].kind, DisplayRecord::Kind::UnansweredQuestion);
      EXPECT_EQ(s.display_records[0].text, "第三问");
      EXPECT_EQ(s.display_records[0].after, 2u);
      EXPECT_EQ(s.display_records[1].after, 2u);
    }
  }
  Session answered = Session::create();
  answered.push_user("问");
  answered.push_assistant({ContentBlock::text("问")});
  answered.drop_unanswered_user("问");
  EXPECT_EQ(answered.messages.size(), 2u);
}

// Where a user's message came from is kept with it, and records written before sources were kept read as
// they did, with none.
TEST(Session, TheSourceOfAMessageIsKeptAndOlderRecordsReadWithout) {
  Session s = Session::create();
  s.push_user("从手机问的");
  s.messages.edit(0).set_source("mobile");
  s.push_assistant({ContentBlock::text("答")});
  const std::string text = s.to_json_text();
  auto read = Session::from_json_text(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->messages[0].source(), std::optional<std::string>("mobile"));
  EXPECT_EQ(read->messages[1].source(), std::nullopt);
  EXPECT_EQ(read->to_json_text(), text);
  EXPECT_EQ(Json::parse(text)["messages"][1].count("source"), 0u) << "written only when present";
  Json bad = Json::parse(text);
  bad["messages"][0]["source"] = 7;
  EXPECT_FALSE(Session::from_json_text(bad.dump()));
}

// What the window showed and the model is never sent lies beside the messages: recorded after the messages
// held then (never before the last one's time, should the clock have gone back), written only when there
// is any, so a conversation without it reads and writes as before; a record of a kind a later program made
// is left out, a bad one fails the conversation as any bad value does.
TEST(Session, DisplayRecordsAreWrittenBesideTheMessagesAndOlderFormsReadWithout) {
  Session s = Session::create();
  s.push_user("问");
  s.messages.edit(0).timestamp = 2'000'000'000'000;
  const std::string before = s.to_json_text();
  EXPECT_EQ(Json::parse(before).count("display_records"), 0u);

  velkor::testing::FakeClock earlier;  // 2023, before the question's time
  s.record_for_display(DisplayRecord::Kind::TurnError, "LLM请求失败：x", 2, &earlier);
  s.push_assistant({ContentBlock::text("答")});
  s.record_for_display(DisplayRecord::Kind::AppendNotRun, "没来得及的指令");
  s.record_for_display(DisplayRecord::Kind::AnswerCut, "回答因长度上限被截断");
  s.record_for_display(DisplayRecord::Kind::AnswerRefused, "模型拒绝了这个请求");
  ASSERT_EQ(s.display_records.size(), 4u);
  EXPECT_EQ(s.display_records[0], (DisplayRecord{DisplayRecord::Kind::TurnError, "LLM请求失败：x", 2, 2'000'000'000'000, 1}));
  EXPECT_EQ(s.display_records[1].after, 2u);
  EXPECT_GE(s.display_records[1].at, *s.messages[1].timestamp);
  EXPECT_EQ(s.messages.size(), 2u) << "no message of their own";

  const std::string text = s.to_json_text();
  EXPECT_EQ(text, dump_compact(s.to_json()));
  EXPECT_EQ(Json::parse(text)["display_records"][0],
            Json::parse(R"({"kind":"turn_error","text":"LLM请求失败：x","steps":2,"at":2000000000000,"after":1})"));
  auto read = Session::from_json_text(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->display_records, s.display_records);
  EXPECT_EQ(read->to_json_text(), text);

  const Json written = Json::parse(text);
  const struct {
    const char* what;
    Json records;
    std::optional<std::size_t> kept;  // nothing: the conversation is refused
  } cases[] = {
      {"a later program's kind", Json::parse(R"([{"kind":"later","text":"t","at":1,"after":0},)"
                                             R"({"kind":"append_not_run","text":"t","at":1,"after":0}])"), 1},
      {"no steps (an append's)", Json::parse(R"([{"kind":"append_not_run","text":"t","at":1,"after":0}])"), 1},
      {"not a list", Json::object(), std::nullopt},
      {"a record not an object", Json::parse(R"([7])"), std::nullopt},
      {"no text", Json::parse(R"([{"kind":"turn_error","at":1,"after":0}])"), std::nullopt},
      {"a time below zero", Json::parse(R"([{"kind":"turn_error","text":"t","at":-1,"after":0}])"), std::nullopt},
      {"no place", Json::parse(R"([{"kind":"turn_error","text":"t","at":1}])"), std::nullopt},
      {"a kind not text", Json::parse(R"([{"kind":1,"text":"t","at":1,"after":0}])"), std::nullopt},
  };
  for (const auto& c : cases) {
    Json j = written;
    j["display_records"] = c.records;
    auto got = Session::from_json(j);
    ASSERT_EQ(got.has_value(), c.kept.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->display_records.size(), *c.kept) << c.what;
    }
  }

  // A summary takes what was shown of the conversation it condenses along, the first and the later ones.
  Session later = *read;
  later.accumulate_distill("摘要");
  EXPECT_TRUE(later.display_records.empty());
  read->replace_with_distill("摘要");
  EXPECT_TRUE(read->display_records.empty());
}

TEST(Session, ALaterSummaryFollowsTheEarlierOnesInPlaceOfTheConversationAfterThem) {
  Session s = Session::create();
  s.api_input_tokens = 5000;
  s.api_output_tokens = 300;
  s.turn_count = 4;
  s.push_user("q");
  s.push_assistant({ContentBlock::text("a")});
  s.replace_with_distill("S1");
  // Marker later in a system text, and a user message starting with it: neither is a summary.
  s.push_system("note " + std::string(kDistillMarker));
  s.push_user(std::string(kDistillMarker) + "\n\nuser-typed");
  s.push_user("q2");
  s.push_assistant({ContentBlock::text("a2")});
  s.api_input_tokens = 7000;
  s.accumulate_distill("S2");

  EXPECT_TRUE(s.refined);
  EXPECT_EQ(s.api_input_tokens, 0u);
  EXPECT_EQ(s.api_output_tokens, 0u);
  EXPECT_EQ(s.turn_count, 4u);
  ASSERT_EQ(s.messages.size(), 2u);
  for (const Message& summary : s.messages.items()) {
    EXPECT_EQ(summary.role, MessageRole::System);
    EXPECT_TRUE(summary.internal);
  }
  EXPECT_EQ(text_of(s.messages[0]), std::string(kDistillMarker) + "\n\nS1");
  EXPECT_EQ(text_of(s.messages[1]), std::string(kDistillMarker) + "\n\nS2");
  EXPECT_EQ(kDistillMarker.size(), 89u);

  // Summaries read back from JSON are still found by their stored text.
  auto restored = Session::from_json_text(s.to_json_text());
  ASSERT_TRUE(restored);
  restored->push_user("q3");
  restored->accumulate_distill("S3");
  ASSERT_EQ(restored->messages.size(), 3u);
  EXPECT_EQ(text_of(restored->messages[1]), std::string(kDistillMarker) + "\n\nS2");
  EXPECT_EQ(text_of(restored->messages.back()), std::string(kDistillMarker) + "\n\nS3");
  EXPECT_EQ(restored->to_json_text(), dump_compact(restored->to_json())) << "the text form follows the cut";
}

TEST(Session, ReplaceWithDistillLeavesOnlyTheSummary) {
  Session s = Session::create();
  s.push_user("q");
  s.push_assistant({ContentBlock::text("a")});
  s.api_input_tokens = 10;
  s.turn_count = 2;
  s.last_refine_strategy = RefineStrategy::None;
  s.replace_with_distill("总结");
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(text_of(s.messages[0]), std::string(kDistillMarker) + "\n\n总结");
  EXPECT_TRUE(s.refined);
  EXPECT_EQ(s.api_input_tokens, 0u);
  EXPECT_EQ(s.turn_count, 2u);
  EXPECT_EQ(s.last_refine_strategy, RefineStrategy::None);
}

TEST(Session, CopiesAreDeepAndCarryThePromptSnapshot) {
  Session s = Session::create();
  s.push_assistant({ContentBlock::tool_use("c", "t", Json{{"k", "v"}})});
  s.prompt_snapshot = PromptSnapshot{.system_prompt = "sys", .provider = "openai", .model = "m", .mode = "leader"};
  Session copy = s;
  copy.messages.edit(0).content[0].get_if<ContentBlock::ToolUse>()->input = Json{{"k", "changed"}};
  copy.prompt_snapshot->system_prompt = "other";
  EXPECT_EQ(s.messages[0].content[0].get_if<ContentBlock::ToolUse>()->input, (Json{{"k", "v"}}));
  EXPECT_EQ(s.prompt_snapshot->system_prompt, "sys");
  // Never part of the JSON form.
  EXPECT_EQ(s.to_json_text().find("sys"), std::string::npos);
  EXPECT_FALSE(Session::from_json_text(s.to_json_text())->prompt_snapshot.has_value());
}

}  // namespace
}  // namespace velkor::session
