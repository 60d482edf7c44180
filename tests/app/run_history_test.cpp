// The chat-history extraction rules and the resolution of references attached to a message.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/append_queue.hpp"
#include "session/session.hpp"
#include "app/shelf/history.hpp"
#include "app/run/references.hpp"
#include "runtime/reference_lead.hpp"
#include "knowledge/commands.hpp"
#include "skill/registry.hpp"
#include "support/temp_env.hpp"
#include "../runtime/runtime_fixture.hpp"
#include "runtime/snapshot_writer.hpp"

namespace velkor::app::run {
namespace {

using session::ContentBlock;
using session::Message;
using session::MessageRole;
using shelf::append_last_turn_user;
using shelf::extract_history;
using shelf::session_info;

// Gives every message the same time, 7. The extraction cases compare roles and texts only, so time
// plays no part in them; a case that depends on time builds its messages with at() instead.
Message msg(MessageRole role, std::string text, bool internal = false) {
  Message m;
  m.role = role;
  m.content.push_back(ContentBlock::text(std::move(text)));
  m.internal = internal;
  m.timestamp = 7;
  return m;
}

// Keeps role and content only, in record order. A difference in kind, time, images or trace
// therefore goes unnoticed by the extraction cases and needs a test of its own.
std::vector<std::pair<std::string, std::string>> roles_and_contents(const std::vector<HistoryMessage>& records) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : records) out.emplace_back(r.role, r.content);
  return out;
}

// The name becomes part of the gtest name through the generator at the end of the instantiation,
// so it must be unique in its table and hold only letters, digits and underscores.
struct ExtractionCase {
  const char* name;
  std::vector<Message> messages;
  std::vector<std::pair<std::string, std::string>> expected;
};

class HistoryExtraction : public ::testing::TestWithParam<ExtractionCase> {};

// The whole lists are compared, so a hidden message is expressed by leaving it out of `expected`,
// and a case with an empty list demands that nothing at all is shown.
TEST_P(HistoryExtraction, FollowsTheRules) {
  session::Session s = session::Session::create();
  s.messages = GetParam().messages;
  EXPECT_EQ(roles_and_contents(extract_history(s)), GetParam().expected);
}

// A std::string, so that a case can append to it with +. Taking the text from the session's
// constant keeps the case in step with the marker.
const std::string kHead(session::kDistillMarker);

// A user message that opens a distillation is itself hidden and turns the reply right after it
// into a "refine" record, text untrimmed; a system message in between cancels that. The internal
// flag hides ordinary messages but not such a reply. The full head is cut and the rest trimmed,
// while the short marker stays in the text. Run-end reports are hidden only when the whole trimmed
// text matches, so the one followed by 了吗 is kept. Of the three appended instructions the blank
// one is dropped, and the line break inside the last does not split it.
INSTANTIATE_TEST_SUITE_P(
    Rules, HistoryExtraction,
    ::testing::Values(
        ExtractionCase{"plain_turns_are_kept",
                       {msg(MessageRole::User, "你好"), msg(MessageRole::Assistant, "在")},
                       {{"user", "你好"}, {"assistant", "在"}}},
        ExtractionCase{"a_distillation_reply_becomes_a_refine_record",
                       {msg(MessageRole::User, "开始进行上下文提炼：请总结"), msg(MessageRole::Assistant, "摘要内容\n")},
                       {{"refine", "摘要内容\n"}}},
        ExtractionCase{"a_message_between_clears_the_distillation_flag",
                       {msg(MessageRole::User, "开始进行上下文提炼"), msg(MessageRole::System, "别的"),
                        msg(MessageRole::Assistant, "普通回答")},
                       {{"system", "别的"}, {"assistant", "普通回答"}}},
        ExtractionCase{"internal_distillation_still_counts",
                       {msg(MessageRole::User, "开始进行上下文提炼", true), msg(MessageRole::Assistant, "内部摘要", true)},
                       {{"refine", "内部摘要"}}},
        ExtractionCase{"the_full_distill_head_is_cut",
                       {msg(MessageRole::System, kHead + "\n\n  提炼正文  ", true)},
                       {{"refine", "提炼正文"}}},
        ExtractionCase{"the_short_marker_keeps_the_whole_text",
                       {msg(MessageRole::System, "[当前 session 对话内容已触发提炼] 其余")},
                       {{"refine", "[当前 session 对话内容已触发提炼] 其余"}}},
        ExtractionCase{"appended_sections_system_brackets_and_prompts_are_hidden",
                       {msg(MessageRole::User, "[APPEND] 追加"), msg(MessageRole::System, "[提示] x"),
                        msg(MessageRole::User, "[系统提示词] y"), msg(MessageRole::User, "  ")},
                       {}},
        ExtractionCase{"internal_messages_are_hidden", {msg(MessageRole::User, "内部说明", true)}, {}},
        ExtractionCase{"appended_instructions_show_as_the_users_own_where_they_joined",
                       {msg(MessageRole::User, "写一段"), msg(MessageRole::Assistant, "第一版"),
                        msg(MessageRole::User, mobile_append::format_mobile_append_section({"短一点", " ", "加\n标题"}), true),
                        msg(MessageRole::Assistant, "第二版")},
                       {{"user", "写一段"}, {"assistant", "第一版"}, {"user", "短一点"}, {"user", "加\n标题"}, {"assistant", "第二版"}}},
        ExtractionCase{"run_end_reports_are_hidden",
                       {msg(MessageRole::Assistant, " 达到最大迭代次数 "), msg(MessageRole::Assistant, "任务完成（共执行 3 步）"),
                        msg(MessageRole::Assistant, "任务完成（共执行 3 步）了吗")},
                       {{"assistant", "任务完成（共执行 3 步）了吗"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets the time that placement depends on, replacing msg()'s fixed 7; nullopt stands for a message
// that carries no time.
Message at(MessageRole role, std::string text, std::optional<std::uint64_t> time) {
  Message m = msg(role, std::move(text));
  m.timestamp = time;
  return m;
}

// The initialisers in `records` read: kind, text, steps, time, and the number of messages the
// conversation held when the record was made. Time and that count together decide the place.
struct PlacementCase {
  const char* name;
  std::vector<Message> messages;
  std::vector<session::DisplayRecord> records;
  std::vector<std::string> expected;  // role:kind:content
};

class DisplayRecordPlacement : public ::testing::TestWithParam<PlacementCase> {};

// A display record shows where it was recorded: after the messages before it in time, and among those of
// its own millisecond (or without a time) after the ones the conversation held then.
TEST_P(DisplayRecordPlacement, StandsWhereItWasRecorded) {
  // A record without a kind is written with "-", so an ordinary message and a display record of
  // the same role and text stay distinguishable, as the refused answer needs: its text appears
  // once as the message and once as the mark.
  session::Session s = session::Session::create();
  s.messages = GetParam().messages;
  s.display_records = GetParam().records;
  std::vector<std::string> shown;
  for (const auto& r : extract_history(s)) shown.push_back(r.role + ":" + r.kind.value_or("-") + ":" + r.content);
  EXPECT_EQ(shown, GetParam().expected);
}

using Kind = session::DisplayRecord::Kind;

// Time is weighed first and the count settles ties. With messages at 10 and 10 and a record at
// time 10, count 1, the count puts it between them; with messages at 20 and 21 the same record
// comes first, whatever its count. With times 10, 30, 9, 20 and a record at 10, count 3, it
// follows the message of time 9, so the 30 before that one does not hold it back. Records also
// keep their own order: the one at time 5, count 0 would stand first alone, yet stays behind the
// record listed before it. An unrun instruction shows under the user's role, the other kinds under
// the assistant's.
INSTANTIATE_TEST_SUITE_P(
    Records, DisplayRecordPlacement,
    ::testing::Values(
        PlacementCase{"between_the_failed_turn_and_the_next",
                      {at(MessageRole::User, "问一", 10), at(MessageRole::User, "问二", 20), at(MessageRole::Assistant, "答二", 21)},
                      {{Kind::TurnError, "失败了", 0, 10, 1}},
                      {"user:-:问一", "assistant:turn_error:失败了", "user:-:问二", "assistant:-:答二"}},
        PlacementCase{"the_next_question_in_the_same_millisecond",
                      {at(MessageRole::User, "问一", 10), at(MessageRole::User, "问二", 10)},
                      {{Kind::TurnError, "失败了", 0, 10, 1}},
                      {"user:-:问一", "assistant:turn_error:失败了", "user:-:问二"}},
        PlacementCase{"the_failed_question_asked_again_replaced_its_copy",
                      {at(MessageRole::User, "问一", 20), at(MessageRole::Assistant, "答一", 21)},
                      {{Kind::TurnError, "失败了", 0, 10, 1}},
                      {"assistant:turn_error:失败了", "user:-:问一", "assistant:-:答一"}},
        PlacementCase{"unrun_instructions_after_the_stopped_answer_in_their_order",
                      {at(MessageRole::User, "写长文", 10), at(MessageRole::Assistant, "写到一半", 12)},
                      {{Kind::AppendNotRun, "指令一", 0, 13, 2}, {Kind::AppendNotRun, "指令二", 0, 13, 2}},
                      {"user:-:写长文", "assistant:-:写到一半", "user:append_not_run:指令一", "user:append_not_run:指令二"}},
        PlacementCase{"a_message_put_in_among_older_ones_later_does_not_pull_it_up",
                      {at(MessageRole::User, "问一", 10), at(MessageRole::User, "后来补进的", 30),
                       at(MessageRole::Assistant, "旧答", 9), at(MessageRole::User, "问二", 20)},
                      {{Kind::TurnError, "失败了", 0, 10, 3}},
                      {"user:-:问一", "user:-:后来补进的", "assistant:-:旧答", "assistant:turn_error:失败了", "user:-:问二"}},
        PlacementCase{"a_later_record_never_before_an_earlier_one",
                      {at(MessageRole::User, "问一", 10), at(MessageRole::User, "问二", 30)},
                      {{Kind::TurnError, "先", 0, 20, 1}, {Kind::AppendNotRun, "后", 0, 5, 0}},
                      {"user:-:问一", "assistant:turn_error:先", "user:append_not_run:后", "user:-:问二"}},
        PlacementCase{"the_marks_of_a_cut_and_a_refused_answer_follow_them",
                      {at(MessageRole::User, "写长文", 10), at(MessageRole::Assistant, "写到一半", 12),
                       at(MessageRole::User, "说个坏话", 20), at(MessageRole::Assistant, "模型拒绝了这个请求", 21)},
                      {{Kind::AnswerCut, "回答因长度上限被截断", 0, 12, 2}, {Kind::AnswerRefused, "模型拒绝了这个请求", 0, 21, 4}},
                      {"user:-:写长文", "assistant:-:写到一半", "assistant:answer_cut:回答因长度上限被截断", "user:-:说个坏话",
                       "assistant:-:模型拒绝了这个请求", "assistant:answer_refused:模型拒绝了这个请求"}},
        PlacementCase{"messages_without_a_time_by_count",
                      {at(MessageRole::User, "问一", std::nullopt), at(MessageRole::User, "问二", std::nullopt)},
                      {{Kind::TurnError, "失败了", 0, 10, 1}},
                      {"user:-:问一", "assistant:turn_error:失败了", "user:-:问二"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the fixture's name here, because gtest registers the parameterised suite
// under its prefix, as Records/DisplayRecordPlacement.
TEST(DisplayRecordPlacement, AFailedTurnsRecordCarriesItsStepsAndTime) {
  session::Session s = session::Session::create();
  s.messages = std::vector<Message>{at(MessageRole::User, "问", 10)};
  s.display_records = {{Kind::TurnError, "失败了", 3, 11, 1}, {Kind::AppendNotRun, "指令", 0, 12, 1}};
  const auto records = extract_history(s);
  // Stops the test on a wrong size, since the checks below index into the list. Index 0 is the
  // question itself; the two display records follow it at 1 and 2.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].steps_count, 3u);
  EXPECT_EQ(records[1].timestamp, 11u);
  // The instruction that never ran was stored with 0 steps and comes out with no step count at
  // all, not with a count of zero.
  EXPECT_EQ(records[2].steps_count, std::nullopt);
}

// Covers the three states a call can end in: c1 has one good result, c2 a good one followed by a
// failure, and c3 none. The later result decides for c2, and a call without a result counts as
// still running.
TEST(HistoryTrace, ToolCallsShowTheirLatestResult) {
  session::Session s = session::Session::create();
  Message a;
  a.role = MessageRole::Assistant;
  a.content = {ContentBlock::text("看看", std::string(" 先想想 ")), ContentBlock::tool_use("c1", "echo", Json{{"a", 1}}),
               ContentBlock::tool_use("c2", "echo", Json::object()), ContentBlock::tool_use("c3", "echo", Json::object())};
  s.messages.push_back(a);
  s.push_tool_result("c1", "ok", false);
  s.push_tool_result("c2", "x", false);
  s.push_tool_result("c2", "boom", true);

  const auto records = extract_history(s);
  // The three tool results add no records of their own; they only set the status of the calls in
  // the assistant's record.
  ASSERT_EQ(records.size(), 1u);
  const auto& items = records[0].trace_items;
  // Four content blocks give five items, because the text block also carries thinking, which
  // becomes an item of its own, trimmed and placed before the text.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].kind, "thinking");
  EXPECT_EQ(items[0].text, "先想想");
  EXPECT_EQ(items[1].kind, "text");
  EXPECT_EQ(items[2].status, "ok");
  // The parameters are kept as compact JSON text, so this is a string comparison in which spacing
  // counts.
  EXPECT_EQ(items[2].params, R"({"a":1})");
  EXPECT_EQ(items[3].status, "fail");
  EXPECT_EQ(items[4].status, "running");
}

// The question is compared after trimming, so "  问题 " matches the last user record and adds
// nothing, and a blank one is never added. A new question is stored trimmed, together with its
// images.
TEST(HistoryLastTurn, IsAddedOnlyWhenMissing) {
  std::vector<HistoryMessage> records{{.role = "user", .content = "问题"}};
  EXPECT_EQ(append_last_turn_user(records, "  问题 ", {}).size(), 1u);
  EXPECT_EQ(append_last_turn_user(records, "  ", {}).size(), 1u);
  const auto added = append_last_turn_user(records, " 新问题 ", {"data:image/png;base64,AA"});
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[1].content, "新问题");
  EXPECT_EQ(added[1].images.size(), 1u);
}

TEST(SessionInfo, AnswersTheSameThreeKeys) {
  const Json info(session_info());
  std::vector<std::string> keys;
  // Alphabetical order would be description, name, version, so the check holds only while Json
  // keeps the order of insertion. The dump further down pins the exact text as well.
  for (const auto& [k, _] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "name", "description"}));
  EXPECT_EQ(info["name"], "Velkor");
  EXPECT_EQ(info.dump(), R"({"version":"1.0.0","name":"Velkor","description":"桌面上的 AI 助手"})");
}

class References : public ::testing::Test {
 protected:
  // Lays out one skill and a knowledge folder under the plugin root, with a file holding 机密
  // outside that root. Each ofstream is a temporary that closes at the end of its statement, so
  // the text is on disk before a test reads it.
  References() {
    std::filesystem::create_directories(root / "skills/write");
    std::ofstream(root / "skills/write/SKILL.md") << "写作技能";
    std::filesystem::create_directories(root / "knowledge");
    // Placed so that "../../secret" counted from the knowledge folder, with .md added, lands
    // exactly on this file. The link below reaches the same file from inside the folder. The text
    // 机密 in a result thus shows that an id led out of the folder.
    std::ofstream(home.root() / "secret.md") << "机密";
    std::filesystem::create_symlink(home.root() / "secret.md", root / "knowledge/leak.md");
  }
  // Must stay declared before `root`: members are initialised in declaration order, and `root` is
  // computed from home.root().
  velkor::testing::TempHome home;
  std::filesystem::path root = home.root() / "plugin";
};

TEST_F(References, ResolveEachKindInOrder) {
  // The fields are type, id and title. For a quote the title is the quoted text itself, and for a
  // capture the id is the image's path, which is only written into the text: no such file is
  // created here. Types are matched by case, so "Quote" is unknown.
  const std::vector<ChatReference> refs{{"quote", "q", "引用的话"},
                                        {"capture", "/tmp/c.png", "截图"},
                                        {"skill", "write", "写作"},
                                        {"workflow", "none", "流程"},
                                        {"Quote", "x", "大写"}};
  // Sections follow the order of the list with a blank line between them. A reference that cannot
  // be resolved still gets its section, with a notice in place of the content, so the others are
  // unaffected.
  EXPECT_EQ(resolve_references(refs, root),
            "[quote]\n引用的话\n\n[capture] 截图:\n[📷 用户附带图片，已保存至: /tmp/c.png]\n\n[skill] 写作:\n写作技能\n\n"
            "[workflow] 流程:\n[Workflow not found: none]\n\n[Quote] 大写:\n[Unknown reference type: Quote]");
  // A quote with empty text yields no section, and with no sections at all the message goes out
  // unchanged, without the rule that otherwise separates the two.
  EXPECT_EQ(message_with_references("正文", {{"quote", "q", ""}}, root), "正文");
  EXPECT_EQ(message_with_references("正文", {{"quote", "q", "引"}}, root), "[quote]\n引\n\n---\n\n正文");
}

// What the user is shown of a turn: the message after its references' text, whatever that text holds and
// also when the message holds a rule of its own; any other text as it is.
TEST_F(References, TheMessageOfATurnIsWhatFollowsItsReferences) {
  std::filesystem::create_directories(root / "knowledge");
  // Both documents contain the same rule that separates references from the message, so the first
  // rule in a turn need not be the end of the references. The second document also ends in a line
  // break, which then stands right before the separator.
  std::ofstream(root / "knowledge/rules.md") << "# 规则\n\n---\n\n第二节";
  std::ofstream(root / "knowledge/notes.md") << "# 笔记\n\n---\n\n末行\n";
  // A message with a rule of its own, so cutting at the last rule would lose 开头. In the case whose
  // quote holds a rule too, the turn has three of them, and only the middle one is the boundary.
  const std::string ruled = "开头\n\n---\n\n结尾";
  const struct {
    std::vector<ChatReference> refs;
    std::string message;
  } sent[] = {{{{"quote", "q", "引用"}}, "问题"},
              {{{"knowledge", "rules", "规则"}, {"capture", "/tmp/c.png", "c.png (1×1)"}}, "照规则办\n第二行"},
              {{{"Quote", "x", "大写"}}, "未知的类型"},
              {{{"skill", "none", "缺"}}, ""},
              {{{"knowledge", "rules", "规则"}}, "照规则办"},
              {{{"quote", "q", "引用"}}, ruled},
              {{{"quote", "q", "先合并\n\n---\n\n再发布"}, {"capture", "/tmp/c.png", "c.png (1×1)"}}, ruled},
              {{{"capture", "/tmp/c.png", "c.png (1×1)"}}, ruled},
              {{{"knowledge", "rules", "规则"}, {"quote", "q", "引用"}}, ruled},
              {{{"knowledge", "notes", "笔记"}}, ruled},
              {{{"skill", "write", "写作"}, {"skill", "none", "缺"}}, ruled},
              {{{"Quote", "x", "大写"}}, ruled}};
  for (const auto& c : sent) {
    const std::string turn = message_with_references(c.message, c.refs, root);
    // Makes sure the references really added text; otherwise the next check would pass without
    // anything having been removed.
    ASSERT_NE(turn, c.message);
    EXPECT_EQ(runtime::without_reference_lead(turn), c.message) << turn;
  }
  // Texts the user could type that resemble a reference section or contain the rule. A resolved
  // quote has a line break right after "[quote]", which the third text lacks, so it must come back
  // whole, its rule included.
  for (const std::string text : {"普通的问题", "[草稿] 标题:\n正文", "[quote] 不是引用\n\n---\n\n尾", "a\n\n---\n\nb", ""}) {
    EXPECT_EQ(runtime::without_reference_lead(text), text);
  }
}

// The composer's knowledge picker sends each document's `rel_path` from list_knowledge as the id: the
// document the user chose reaches the model, at the top of the folder and below it alike.
TEST_F(References, KnowledgeDocumentsChosenFromTheListReachTheMessage) {
  std::filesystem::create_directories(root / "knowledge/项目");
  std::ofstream(root / "knowledge/plan.md") << "# 计划\n第一步";
  std::ofstream(root / "knowledge/项目/notes.md") << "# 笔记\n要点";
  knowledge::KnowledgeCommands commands(root / "knowledge", home.root() / "index");
  auto listed = commands.list_knowledge();
  ASSERT_TRUE(listed) << listed.error();
  std::map<std::string, std::string> by_title;
  for (const auto& hit : *listed) by_title[hit.title] = hit.rel_path;
  // Titles are the file names without extension, not the headings inside the documents. The check
  // must come before the loop below, because operator[] on a missing title would quietly insert an
  // empty id.
  ASSERT_TRUE(by_title.contains("plan") && by_title.contains("notes"));
  const struct {
    std::string title, body;
  } cases[] = {{"plan", "第一步"}, {"notes", "要点"}};
  for (const auto& c : cases) {
    const std::string text = resolve_references({{"knowledge", by_title[c.title], c.title}}, root);
    EXPECT_NE(text.find(c.body), std::string::npos) << by_title[c.title] << ": " << text;
    EXPECT_EQ(text.find("not found"), std::string::npos) << text;
  }
  // A bare document name keeps meaning the document of that name at the top.
  EXPECT_EQ(resolve_references({{"knowledge", "plan", "计划"}}, root), "[knowledge] 计划:\n# 计划\n第一步");
}

// The composer's skill picker sends each skill's `name` from the skill list as the id: the instructions of
// the skill the user chose reach the model, a built-in one and an installed one alike.
TEST_F(References, SkillsChosenFromTheListReachTheMessage) {
  // Pastes the name into the JSON unescaped, so a name must not contain quotes or backslashes. The
  // display name is set equal to the name.
  const auto write_skill = [&](const std::string& where, const std::string& name, const std::string& text) {
    const auto dir = root / "skills" / where / name;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "skill.json") << R"({"name":")" << name << R"(","version":"1.0.0","display_name":")" << name
                                      << R"(","description":"d","author":"a","keywords":[],"triggers":{"auto_suggest":false,"context_hints":[]},)"
                                      << R"("data_sources":[],"requires_tools":[],"conflicts":[]})";
    std::ofstream(dir / "SKILL.md") << text;
  };
  write_skill("builtin", "review", "代码审查步骤");
  write_skill("community", "colour-notes", "记下喜欢的颜色");
  const std::map<std::string, std::string> want = {{"review", "代码审查步骤"}, {"colour-notes", "记下喜欢的颜色"}};
  std::size_t listed = 0;
  for (const auto& entry : skill::SkillRegistry(skill::default_skill_folders(root)).list()) {
    // The list may hold entries other than the two written here; those are passed over.
    if (!want.contains(entry.name)) continue;
    ++listed;
    EXPECT_EQ(resolve_references({{"skill", entry.name, entry.display_name}}, root),
              "[skill] " + entry.display_name + ":\n" + want.at(entry.name));
  }
  // Without this count an empty list, or one lacking either skill, would pass, since the loop
  // would simply have nothing to compare.
  EXPECT_EQ(listed, want.size());
}

TEST_F(References, IdsThatLeaveTheirFolderAreRefused) {
  // The length 3 is needed for the last id: built from the literal alone, the string would end at
  // the NUL and be just "a". "a/../b" is refused although it would stay inside the folder, so a
  // ".." part is enough for refusal wherever it leads.
  for (const std::string& id : std::vector<std::string>{"../../secret", "/etc/passwd", "a/../b", "..", "x\\y", std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_reference_id(id)) << id;
    const std::string text = resolve_references({{"knowledge", id, "k"}}, root);
    EXPECT_EQ(text.find("机密"), std::string::npos) << id;
    EXPECT_NE(text.find("[Knowledge not found: "), std::string::npos) << id;
  }
  // A link inside the folder that points out of it is not followed.
  EXPECT_EQ(resolve_references({{"knowledge", "leak", "k"}}, root), "[knowledge] k:\n[Knowledge not found: leak]");
  // The same link named with its extension, then behind a ".." part and behind an empty one, and
  // last an id that ends in a slash and so names no document.
  for (const std::string id : {"leak.md", "项目/../leak.md", "项目//leak.md", "项目/"}) {
    EXPECT_NE(resolve_references({{"knowledge", id, "k"}}, root).find("[Knowledge not found: "), std::string::npos) << id;
  }
  // The counterpart to the loop above, which a check that refused every id would also satisfy.
  EXPECT_TRUE(is_safe_reference_id("write"));
}

}  // namespace
}  // namespace velkor::app::run

namespace velkor::runtime::testing {
namespace {

// A conversation of a provider that numbers every reply's calls from the same id (call_0), listed as the
// conversation list shows it after a switch: from the copy the program holds, and read back from its snapshot
// after a restart. Each call's step shows its own outcome.
std::vector<std::pair<std::string, std::string>> tool_steps(const session::Session& session) {
  std::vector<std::pair<std::string, std::string>> steps;
  for (const auto& record : app::shelf::extract_history(session)) {
    for (const auto& item : record.trace_items) {
      // Thinking and text items are left out, and a missing name or status becomes an empty
      // string, so it shows up as a mismatch.
      if (item.kind == "tool") steps.emplace_back(item.name.value_or(""), item.status.value_or(""));
    }
  }
  return steps;
}

// All three calls share the id call_0, with outcomes ok, fail, ok. Taking the latest result for an
// id across the whole conversation would show ok three times, so each call has to be matched with
// the result of its own turn. The first run uses up three of the scripted answers and the second
// the remaining two.
TEST_F(RuntimeTest, CallsUnderOneIdShowTheirOwnOutcomeInTheHistory) {
  registry.register_tool(tool("lookup", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
    return ToolResult::failure("lookup: no such entry");
  }));
  push(tool_answer({call("call_0", "echo", R"({"text":"a"})")}));
  push(tool_answer({call("call_0", "lookup", R"({"key":"k"})")}));
  push(text_answer("查不到这一项。"));
  push(tool_answer({call("call_0", "echo", R"({"text":"b"})")}));
  push(text_answer("好了。"));
  const std::filesystem::path db_path = home.root() / "velkor.db";
  const std::vector<std::pair<std::string, std::string>> expected{{"echo", "ok"}, {"lookup", "fail"}, {"echo", "ok"}};
  // Declared outside the block because it has to outlive the runtime. At the end of the block the
  // runtime and the first database handle are gone, so what is read afterwards comes from the
  // file.
  std::string id;
  {
    auto db = std::make_shared<store::Database>(store::DatabaseOptions{.path = db_path});
    auto rt = build();
    ASSERT_TRUE(rt->run("说 a 再查一项", std::nullopt, cancel.begin_run()));
    ASSERT_TRUE(rt->run("再说 b", std::nullopt, cancel.begin_run()));
    EXPECT_EQ(tool_steps(session::Session(rt->session())), expected) << "the copy the program holds";
    ASSERT_TRUE(SnapshotWriter{}.write(*db, rt->session(), "leader"));
    id = rt->session().id;
  }
  store::Database db(store::DatabaseOptions{.path = db_path});
  auto read_back = stored_session(db, id);
  // An ASSERT, since the next check dereferences the result.
  ASSERT_TRUE(read_back) << read_back.error().to_string();
  EXPECT_EQ(tool_steps(*read_back), expected) << "read back after a restart";
}

}  // namespace
}  // namespace velkor::runtime::testing
