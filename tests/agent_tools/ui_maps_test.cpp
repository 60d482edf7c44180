/*
 * Checks that application screen layouts and operation experiences are saved as one JSON map per
 * application and found again by search. Most tests call save_screen, save_experience and search
 * directly, judge the answer text through succeeded or refused, and then look at the file on disk,
 * often read back with parse_ui_map. Two tests go through the tool registry instead, to cover the
 * path from registered tool to file to search answer. The tests that save do so under the
 * fixture's temporary directory, which starts without a plugin folder, so a refused save can be
 * recognised by nothing having appeared there.
 */
#include "agent_tools/ui_maps.hpp"

#include "agent_tools/register.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "tool_test_support.hpp"

namespace velkor::agent_tools::ui_maps {
namespace {

namespace fs = std::filesystem;
using testing::refused;
using testing::succeeded;
using velkor::testing::read_file;

// The description is derived from the name, so region("r1") reads "desc r1" in an expected answer.
// Passing another rect lets a case supply a rectangle that cannot be read, such as an x of 10.5.
Json region(const std::string& name, Json rect = {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}) {
  return {{"name", name}, {"rect", std::move(rect)}, {"description", "desc " + name}};
}

// Keywords come as Json so that a braced {"k"} arrives as the array ["k"] and an empty list can be
// given as Json::array(). The workflow id is fixed and there is no tool_chain, which the saves
// accept.
Json experience(const std::string& id, const std::string& name, Json keywords, const std::string& summary,
                const std::string& screen_ref) {
  return {{"id", id}, {"name", name}, {"keywords", std::move(keywords)}, {"summary", summary}, {"screen_ref", screen_ref},
          {"workflow_id", "wf"}};
}

// GoogleTest builds a new fixture object for each test, so no map carries over from one to the
// next. The services hold a function that captures this and a pointer to the clock, so they may be
// used only while the fixture lives.
class UiMapsTest : public ::testing::Test {
 protected:
  // The root is a function that joins a path and creates nothing. The first search can therefore
  // meet a missing directory, and the refusal tests can check that no folder was made.
  UiMapsTest() {
    services.plugin_root = [this] { return dir.path() / "plugin"; };
    services.clock = &clock;
  }
  fs::path root() const { return dir.path() / "plugin" / "ui-maps"; }
  // Finds the file through file_path, so an application name is turned into a file name by the
  // same rule the tests pin below. The category must be one file_path accepts, since value()
  // throws on an empty optional. A map that does not parse records a failure and yields an empty
  // one, so the caller's size checks must be ASSERTs before it indexes.
  UiMapsFile stored(const std::string& category, const std::string& app) {
    auto map = parse_ui_map(read_file(file_path(root(), category, app).value()));
    EXPECT_TRUE(map.has_value()) << (map ? "" : map.error().to_string());
    return map.value_or(UiMapsFile{});
  }
  // Only for searches that answer JSON: the no-match answers are plain sentences, on which
  // Json::parse would throw.
  Json search_json(Json arguments) { return Json::parse(succeeded(search(services, std::move(arguments)))); }
  // The workflow designer's registered tools over this test's maps.
  void register_tools() {
    auto shared = std::make_shared<AgentToolServices>();
    // The slot needs two path functions, but the tests that register tools call only the ui_maps
    // ones, so a path that does not exist is enough.
    shared->knowledge = std::make_shared<KnowledgeEngineSlot>([] { return std::filesystem::path("/nonexistent"); },
                                                              [] { return std::filesystem::path("/nonexistent"); });
    // Hands the tools the same plugin root and clock the direct calls use, so files written
    // through the registry are found under root().
    shared->ui_maps = services;
    register_agent_tools(registry, shared, AgentKind::WorkflowDesign);
  }
  // A registered tool's call that must succeed, as the model makes it.
  std::string call(const char* tool, const Json& arguments) { return succeeded(registry.execute(tool, arguments, {})); }

  velkor::testing::TempDir dir;
  velkor::testing::FakeClock clock;
  UiMapServices services;
  tools::ToolRegistry registry;
};

// The middle region of the first save has no description. It must not make the whole save fail,
// because two readable regions stand beside it; the refusal test below shows the other side, where
// no readable region is left.
TEST_F(UiMapsTest, SaveScreenKeepsOtherScreensAndDropsUnreadableRegions) {
  const Json first = {{"app_category", "im"}, {"app_name", "a/b:c"}, {"screen_name", "chat-list"},
                      {"regions", {region("one"), {{"name", "no description"}, {"rect", {{"x", 1}, {"y", 1}, {"width", 1}, {"height", 1}}}},
                                   region("three")}},
                      {"anchors", {{{"type", "text"}, {"value", "v"}, {"rel_x", 1}, {"rel_y", 2}}}}};
  // The answer shows the application name as it was given, while the file name has each / and :
  // replaced, so "a/b:c" is stored as a_b_c.json.
  EXPECT_EQ(succeeded(save_screen(services, first)), "屏幕「chat-list」布局已保存: plugin/ui-maps/im/a/b:c.json");
  EXPECT_TRUE(fs::exists(root() / "im" / "a_b_c.json"));
  succeeded(save_screen(services, {{"app_category", "im"}, {"app_name", "a/b:c"}, {"screen_name", "login"}, {"regions", {region("l")}}}));
  // Without this step all the saves would carry the same time, and the updated_at comparison below
  // would hold even if the replaced screen had kept its old stamp.
  clock.advance(std::chrono::seconds(1));
  succeeded(save_screen(services, {{"app_category", "im"}, {"app_name", "a/b:c"}, {"screen_name", "chat-list"}, {"regions", {region("new")}}}));
  const UiMapsFile map = stored("im", "a/b:c");
  EXPECT_EQ(map.app_name, "a/b:c");
  ASSERT_EQ(map.screens.size(), 2u);
  // Saving chat-list again replaces it where it stood, so it stays ahead of login, which was saved
  // in between.
  EXPECT_EQ(map.screens[0].first, "chat-list");
  // The new save replaces the screen whole instead of merging: the earlier regions are gone, and
  // the anchors are empty because the second call gave none.
  ASSERT_EQ(map.screens[0].second.regions.size(), 1u);
  EXPECT_EQ(map.screens[0].second.regions[0].name, "new");
  EXPECT_TRUE(map.screens[0].second.anchors.empty());
  EXPECT_EQ(map.screens[0].second.updated_at, map.updated_at);
  EXPECT_EQ(map.screens[1].first, "login");
  // The file-name form of the name reaches the same file, which keeps the name it was created with.
  succeeded(save_screen(services, {{"app_category", "im"}, {"app_name", "a_b_c"}, {"screen_name", "third"}, {"regions", {region("t")}}}));
  EXPECT_EQ(stored("im", "a/b:c").app_name, "a/b:c");
  // chat-list, login and third: the third save added to the existing file and did not start a new
  // one.
  EXPECT_EQ(stored("im", "a/b:c").screens.size(), 3u);
  const std::string text = read_file(root() / "im" / "a_b_c.json");
  // Empty lists are written out, while an absent anchor is left out altogether. The closing quote
  // in the text searched for on the next line keeps a member called "anchors" from matching.
  EXPECT_NE(text.find("\"elements\": []"), std::string::npos);
  EXPECT_EQ(text.find("\"anchor\""), std::string::npos);
  EXPECT_NE(text.find("\"experiences\": []"), std::string::npos);
}

TEST_F(UiMapsTest, SaveScreenRefusals) {
  struct Case {
    Json arguments;
    const char* refusal;
  };
  // The second case passes the region object itself where a list is needed, and the third an empty
  // list. In the fourth the only region has x 10.5, which is no integer; once it is dropped
  // nothing remains, so the refusal is the same as for an empty list. The last category needs the
  // explicit length 3, since a string built from the bare literal would end at the NUL and become
  // a valid "i".
  const Case cases[] = {
      {{{"app_category", "im"}, {"app_name", ""}, {"screen_name", "s"}, {"regions", {region("r")}}},
       "app_category / app_name / screen_name 不能为空"},
      {{{"app_category", "im"}, {"app_name", "a"}, {"screen_name", "s"}, {"regions", region("r")}}, "regions 不能为空"},
      {{{"app_category", "im"}, {"app_name", "a"}, {"screen_name", "s"}, {"regions", Json::array()}}, "regions 不能为空"},
      {{{"app_category", "im"}, {"app_name", "a"}, {"screen_name", "s"},
        {"regions", {region("r", {{"x", 10.5}, {"y", 1}, {"width", 1}, {"height", 1}})}}},
       "regions 不能为空"},
      {{{"app_category", std::string("i\0m", 3)}, {"app_name", "a"}, {"screen_name", "s"}, {"regions", {region("r")}}},
       "app_category / app_name 不能包含 NUL 字符"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(save_screen(services, c.arguments)), c.refusal);
  // Checked after the loop, so it covers all the cases: a refusal comes before any folder is
  // created.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(UiMapsTest, CategoryIsOneFolderLevel) {
  // Spaces and letter case survive; the colon and the bar each become one underscore.
  EXPECT_EQ(file_path(root(), "Im Apps", "Editor: Main | test"), root() / "Im Apps" / "Editor_ Main _ test.json");
  // Nine characters that are replaced give nine underscores. They are neither dropped nor run
  // together, so the name keeps its length.
  EXPECT_EQ(file_path(root(), "im", "|<>\"/?\\*:"), root() / "im" / "_________.json");
  // Three dots are an ordinary folder name; only "." and ".." have a meaning of their own in a
  // path.
  EXPECT_EQ(file_path(root(), "...", "a"), root() / "..." / "a.json");
  // A category that is no single folder name is refused by both saves before anything is written.
  const Json exp = experience("e", "E", {"k"}, "s", "x");
  // The backslash is refused along with the slash, although some platforms allow it inside a name,
  // so a category means one folder level everywhere. Unlike an application name, a bad category is
  // not rewritten with underscores but refused.
  for (const std::string& category : std::vector<std::string>{"..", ".", "a/b", "a\\b", "../up", "/abs"}) {
    SCOPED_TRACE(category);
    EXPECT_EQ(file_path(root(), category, "a"), std::nullopt);
    // The refusal ends with the category exactly as it was sent.
    const std::string refusal = "app_category 只能是一级目录名（不能含 / 或 \\，也不能是 . 或 ..）: " + category;
    EXPECT_EQ(refused(save_screen(services, {{"app_category", category}, {"app_name", "a"}, {"screen_name", "s"},
                                             {"regions", {region("r")}}})),
              refusal);
    EXPECT_EQ(refused(save_experience(services, {{"app_category", category}, {"app_name", "a"}, {"experience", exp}})),
              refusal);
  }
  // Looks at the whole plugin folder and not just root(), because "../up" taken from ui-maps would
  // land in plugin/up.
  EXPECT_FALSE(fs::exists(dir.path() / "plugin"));

  // A map edited by hand to name such a category is not written to where that name points.
  dir.write("plugin/ui-maps/im/Chat.json", R"({"app_name":"Chat","app_category":"../up","updated_at":"t"})");
  // The category in the call is valid and leads to the existing file; the refusal names the one
  // stored inside that map. So the category read from a map has to pass the same rule before the
  // map is written.
  EXPECT_EQ(refused(save_screen(services, {{"app_category", "im"}, {"app_name", "Chat"}, {"screen_name", "s"},
                                           {"regions", {region("r")}}})),
            "app_category 只能是一级目录名（不能含 / 或 \\，也不能是 . 或 ..）: ../up");
  EXPECT_FALSE(fs::exists(dir.path() / "plugin" / "up"));
  // Nor may the stored category be turned into a folder name by replacing its slash.
  EXPECT_FALSE(fs::exists(root() / ".._up"));
}

TEST_F(UiMapsTest, SaveExperienceReplacesByIdInPlace) {
  const Json base = {{"app_category", "im"}, {"app_name", "Chat"}};
  // Copies base for each call, so one experience never leaks into the arguments of the next.
  auto with = [&](Json exp) {
    Json a = base;
    a["experience"] = std::move(exp);
    return a;
  };
  EXPECT_EQ(succeeded(save_experience(services, with(experience("send-text-message", "发文字消息", {"send"}, "s", "chat")))),
            "操作经验「发文字消息」已保存: plugin/ui-maps/im/Chat.json");
  // An empty keyword list is accepted.
  succeeded(save_experience(services, with(experience("other", "Other", Json::array(), "s", "x"))));
  succeeded(save_experience(services, with(experience("send-text-message", "v2", {"k"}, "s2", "chat"))));
  succeeded(save_experience(services, with(experience("Send-Text-Message", "caps", {"k"}, "s", "chat"))));
  const UiMapsFile map = stored("im", "Chat");
  // Four saves leave three entries. The repeated "send-text-message" takes over index 0 with the
  // name v2, "other" stays at 1, and "Send-Text-Message" is appended because ids are compared with
  // their letter case.
  ASSERT_EQ(map.experiences.size(), 3u);
  EXPECT_EQ(map.experiences[0].name, "v2");
  EXPECT_EQ(map.experiences[2].id, "Send-Text-Message");
  // An experience may be saved before any screen exists; the new map then simply has no screens.
  EXPECT_TRUE(map.screens.empty());

  // A field that is absent and a field that is empty are refused with different texts: the first
  // names the missing member, the second covers id and name together.
  Json missing = experience("x", "X", {"k"}, "s", "c");
  missing.erase("summary");
  EXPECT_EQ(refused(save_experience(services, with(missing))), "experience 格式错误: missing field `summary`");
  EXPECT_EQ(refused(save_experience(services, with(experience("", "X", {"k"}, "s", "c")))),
            "experience.id 和 experience.name 不能为空");
  // A JSON string that holds an object's text is not decoded; the experience has to be an object
  // itself.
  EXPECT_EQ(refused(save_experience(services, with(Json("{\"id\":\"x\"}")))), "experience 参数无效或缺失");
}

TEST_F(UiMapsTest, AnUnreadableMapIsKeptAsideBeforeASaveReplacesIt) {
  // The x of 1.5 makes the stored map unreadable as a whole. This is stricter than for a region in
  // a save's arguments, where only that region is dropped, so the old file needs a copy before it
  // is replaced.
  dir.write("plugin/ui-maps/im/Chat.json", R"({"app_name":"Chat","app_category":"im","updated_at":"t","screens":{"s":{"regions":[{"name":"r","rect":{"x":1.5,"y":0,"width":0,"height":0},"description":"d"}],"updated_at":"t"}}})");
  const std::string before = read_file(root() / "im" / "Chat.json");
  succeeded(save_screen(services, {{"app_category", "im"}, {"app_name", "Chat"}, {"screen_name", "s2"}, {"regions", {region("r")}}}));
  // The copy has the old content unchanged, under the full file name with .unreadable appended.
  EXPECT_EQ(read_file(root() / "im" / "Chat.json.unreadable"), before);
  // Only s2 is there: nothing is rescued from the unreadable map into the new one.
  EXPECT_EQ(stored("im", "Chat").screens.size(), 1u);
}

TEST_F(UiMapsTest, ReadingRules) {
  // Left open on purpose, so that each case can append its members and close the object.
  const std::string head = R"({"app_name":"A","app_category":"c","updated_at":"t")";
  // Screens and experiences may both be absent, but the next line shows that updated_at may not.
  EXPECT_TRUE(parse_ui_map(head + "}").has_value());
  EXPECT_FALSE(parse_ui_map(R"({"app_name":"A","app_category":"c"})").has_value());
  // The summary is what is missing here. The keywords are absent too, but a later test reads a map
  // whose experience has none.
  EXPECT_FALSE(parse_ui_map(head + R"(,"experiences":[{"id":"i","name":"n","screen_ref":"s","workflow_id":"w"}]})").has_value());
  // 2147483648 is one more than a signed 32-bit integer can hold. It must make the map unreadable,
  // not wrap round to a negative offset.
  EXPECT_FALSE(parse_ui_map(head + R"(,"screens":{"s":{"updated_at":"t","regions":[{"name":"r","description":"d","rect":{"x":0,"y":0,"width":0,"height":0},"elements":[{"name":"e","type":"t","rel_x":2147483648,"rel_y":0}]}]}}})").has_value());
  // The readable counterpart: a negative offset is fine, and an anchor given as null counts as
  // absent.
  const auto ok = parse_ui_map(head + R"(,"screens":{"s":{"updated_at":"t","regions":[{"name":"r","description":"d","anchor":null,"rect":{"x":0,"y":0,"width":0,"height":0},"elements":[{"name":"e","type":"t","rel_x":-5,"rel_y":0}]}]}}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(ok->screens[0].second.regions[0].anchor.has_value());
  EXPECT_EQ(ok->screens[0].second.regions[0].elements[0].rel_x, -5);

  // A map that names one screen twice reads; the later entry counts.
  const auto twice = parse_ui_map(head + R"(,"screens":{"s":{"updated_at":"first","regions":[]},"s":{"updated_at":"second","regions":[]}}})");
  ASSERT_TRUE(twice.has_value()) << twice.error().to_string();
  ASSERT_EQ(twice->screens.size(), 1u);
  EXPECT_EQ(twice->screens[0].second.updated_at, "second");
  // Any other member given twice makes the whole map unreadable.
  for (const std::string& repeated : {
           // The explicit std::string gives this element the type of the others, which the braced
           // list needs. The cases repeat a member at each level: the map itself, a screen, a
           // region, an experience, and lastly the screens object, whose repetition is not excused
           // by the rule for screen names.
           std::string(R"({"app_name":"A","app_name":"B","app_category":"c","updated_at":"t"})"),
           head + R"(,"screens":{"s":{"updated_at":"t","updated_at":"u"}}})",
           head + R"(,"screens":{"s":{"updated_at":"t","regions":[{"name":"r","name":"q","description":"d","rect":{"x":0,"y":0,"width":0,"height":0}}]}}})",
           head + R"(,"experiences":[{"id":"i","name":"n","summary":"s","screen_ref":"s","workflow_id":"w","id":"j"}]})",
           head + R"(,"screens":{},"screens":{}})",
       }) {
    SCOPED_TRACE(repeated);
    EXPECT_FALSE(parse_ui_map(repeated).has_value());
  }
}

// A screen named twice in a map is no fault, so a save changes that map in place rather than putting it
// aside as unreadable.
TEST_F(UiMapsTest, ASaveReadsAMapThatNamesAScreenTwice) {
  // Three entries under two names, plus an experience without keywords or tool_chain, both of
  // which may be absent.
  dir.write("plugin/ui-maps/im/Chat.json",
            R"({"app_name":"Chat","app_category":"im","updated_at":"t","screens":{)"
            R"("login":{"updated_at":"first","regions":[]},"login":{"updated_at":"second","regions":[]},)"
            R"("list":{"updated_at":"t","regions":[]}},"experiences":[{"id":"e","name":"E","summary":"s","screen_ref":"login","workflow_id":"w"}]})");
  succeeded(save_screen(services, {{"app_category", "im"}, {"app_name", "Chat"}, {"screen_name", "chat"}, {"regions", {region("r")}}}));
  EXPECT_FALSE(fs::exists(root() / "im" / "Chat.json.unreadable"));
  const UiMapsFile map = stored("im", "Chat");
  // login and list from the file plus the new chat. The repeated login keeps its first position
  // but carries the second entry's content, and the new screen goes to the end.
  ASSERT_EQ(map.screens.size(), 3u);
  EXPECT_EQ(map.screens[0].first, "login");
  EXPECT_EQ(map.screens[0].second.updated_at, "second");
  EXPECT_EQ(map.screens[1].first, "list");
  EXPECT_EQ(map.screens[2].first, "chat");
  // Saving a screen leaves the experiences of the map untouched.
  ASSERT_EQ(map.experiences.size(), 1u);
  EXPECT_EQ(map.experiences[0].id, "e");
}

TEST_F(UiMapsTest, SearchScoresExperiencesAndOrdersApplications) {
  // A missing directory has its own answer; once the folder exists but is empty, the plain
  // no-match text is returned.
  EXPECT_EQ(succeeded(search(services, {{"query", "x"}})), "无匹配结果（目录不存在）");
  fs::create_directories(root());
  EXPECT_EQ(succeeded(search(services, {{"query", "x"}})), "无匹配结果");
  EXPECT_EQ(refused(search(services, {{"query", "  "}})), "query 不能为空");

  auto save_exp = [&](const std::string& cat, const std::string& app, Json exp) {
    succeeded(save_experience(services, {{"app_category", cat}, {"app_name", app}, {"experience", std::move(exp)}}));
  };
  save_exp("im", "Chat", experience("e1", "Send text", {"send message"}, "send a text", "other"));
  save_exp("mail", "MailBox", experience("m1", "Archive", {"archive"}, "nothing", "inbox"));
  save_exp("mail", "MailBox", experience("m2", "Fold", {"fold"}, "nothing", "inbox"));
  succeeded(save_screen(services, {{"app_category", "im"}, {"app_name", "Chat"}, {"screen_name", "chat-list"},
                                   {"regions", {region("r1"), region("r2")}}}));
  // Neither this file, which lies outside a category folder, nor the next holds the members a map
  // requires. The searches below must still answer from the good maps.
  dir.write("plugin/ui-maps/OpenCode.json", R"({"app":"OpenCode","version":"1"})");
  dir.write("plugin/ui-maps/im/UPPER.JSON", "{}");

  // send text: 4 (send in the keyword) + 2 + 2 (summary) + 3 (name) = 11.
  const Json skeleton = search_json({{"query", "send text"}});
  ASSERT_EQ(skeleton.size(), 1u);
  EXPECT_EQ(skeleton[0]["app_name"], "Chat");
  // Without a screen name the answer is a skeleton: id, name and keywords show what exists, while
  // the summary and the screen reference are left out.
  EXPECT_EQ(skeleton[0]["matched_experiences"].dump(), R"([{"id":"e1","name":"Send text","keywords":["send message"]}])");
  EXPECT_EQ(succeeded(search(services, {{"query", "send text"}})).find("match_score"), std::string::npos);

  // The app name matches: every experience of MailBox scores at least 3.
  const Json mail = search_json({{"query", "mail"}});
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0]["matched_experiences"].size(), 2u);
  // Letter case does not matter for the query, and in a skeleton a screen shows only how many
  // regions it has.
  EXPECT_EQ(search_json({{"query", "chat"}})[0]["matched_screens"].dump(), R"([{"screen_name":"chat-list","region_count":2}])");

  // Naming a screen selects it even though the query matches nothing, and its regions then come in
  // full. The category filter ignores letter case, so "IM" finds "im".
  const Json screen = search_json({{"query", "anything"}, {"screen_name", "chat-list"}, {"app_category", "IM"}});
  ASSERT_EQ(screen.size(), 1u);
  EXPECT_EQ(screen[0]["matched_screens"][0]["regions"][0].dump(),
            R"({"name":"r1","description":"desc r1","rect":{"x":1,"y":2,"width":3,"height":4},"elements":[]})");
  // The only experience saved for Chat so far refers to the screen "other", not to chat-list.
  EXPECT_TRUE(screen[0]["matched_experiences"].empty());

  // For "mail archive" MailBox sums 4 (archive in a keyword) and Chat 3 (both words in a name).
  save_exp("im", "Chat", experience("e2", "Mail to archive", {"x"}, "", "none"));
  // The three points for a name need all the query's words but not side by side: "Mail to archive"
  // earns them, while "Archive" does not, which leaves MailBox with the 4 from its keyword.
  const Json ordered = search_json({{"query", "mail archive"}});
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0]["app_name"], "MailBox");
  EXPECT_EQ(search_json({{"query", "mail archive"}, {"limit", 1}}).size(), 1u);
  // A limit of 0 gives an empty list and not the no-match text, because something did match.
  EXPECT_EQ(succeeded(search(services, {{"query", "mail"}, {"limit", 0}})), "[]");
  // Unlike the category, the application filter respects letter case: "mailbox" does not find
  // MailBox.
  EXPECT_EQ(succeeded(search(services, {{"query", "mail"}, {"app_name", "mailbox"}})), "无匹配结果");
}

// What a save is given reaches the search answer whole: the registered tools write the file and the
// registered search reads it back, field by field (members absent when given absent).
TEST_F(UiMapsTest, SavedScreensAndExperiencesReachTheSearchWhole) {
  register_tools();

  // Holds the values most easily lost on the way: negative numbers, the largest signed 32-bit
  // height, one element with an activation and one without, and an unknown member that must not be
  // stored.
  const Json anchored = {{"name", "输入框"}, {"rect", {{"x", -3}, {"y", 40}, {"width", 800}, {"height", 2147483647}}},
                         {"description", "消息输入"}, {"anchor", {{"type", "text"}, {"value", "发送"}, {"rel_x", 5}, {"rel_y", -6}}},
                         {"elements", {{{"name", "send"}, {"type", "button"}, {"rel_x", 1}, {"rel_y", 2}, {"activation", "double_click"}},
                                       {{"name", "emoji"}, {"type", "icon"}, {"rel_x", 3}, {"rel_y", 4}}}},
                         {"ignored", true}};
  // An empty description is allowed; only a missing one makes a region unreadable.
  const Json bare = {{"name", "bare"}, {"rect", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}, {"description", ""},
                     {"anchor", nullptr}};
  call("ui_maps_save_screen", {{"app_category", "im"}, {"app_name", "微信"}, {"screen_name", "chat-window"},
                               {"regions", {anchored, bare}},
                               {"anchors", {{{"type", "image"}, {"value", "logo.png"}, {"rel_x", 0}, {"rel_y", 0}}}}});
  const Json exp = {{"id", "send-text-message"}, {"name", "发文字消息"}, {"keywords", {"发送", "消息"}},
                    {"tool_chain", {"desktop_window_activate", "desktop_mouse", "desktop_input"}},
                    {"summary", "先激活窗口再输入"}, {"screen_ref", "chat-window"}, {"workflow_id", "wf-7"}};
  call("ui_maps_save_experience", {{"app_category", "im"}, {"app_name", "微信"}, {"experience", exp}});

  const Json screen = Json::parse(call("ui_maps_search", {{"query", "任意"}, {"screen_name", "chat-window"}}));
  ASSERT_EQ(screen.size(), 1u);
  // Comparing the dumped text pins the order of members as well as their values. The order is the
  // record's own and not the caller's: description comes before rect, and elements before anchor.
  // Elements appear even when empty, but an absent anchor or activation does not. The screen's own
  // anchors are not part of the answer.
  EXPECT_EQ(screen[0].dump(),
            R"({"app_name":"微信","app_category":"im","matched_screens":[{"screen_name":"chat-window","regions":[)"
            R"({"name":"输入框","description":"消息输入","rect":{"x":-3,"y":40,"width":800,"height":2147483647},)"
            R"("elements":[{"name":"send","type":"button","rel_x":1,"rel_y":2,"activation":"double_click"},)"
            R"({"name":"emoji","type":"icon","rel_x":3,"rel_y":4}],"anchor":{"type":"text","value":"发送","rel_x":5,"rel_y":-6}},)"
            R"({"name":"bare","description":"","rect":{"x":0,"y":0,"width":1,"height":1},"elements":[]}]}],)"
            R"("matched_experiences":[{"id":"send-text-message","name":"发文字消息","keywords":["发送","消息"],)"
            R"("tool_chain":["desktop_window_activate","desktop_mouse","desktop_input"],"summary":"先激活窗口再输入",)"
            R"("screen_ref":"chat-window","workflow_id":"wf-7"}]})");
  const Json skeleton = Json::parse(call("ui_maps_search", {{"query", "Chat"}}));
  ASSERT_EQ(skeleton.size(), 1u);
  EXPECT_EQ(skeleton[0]["matched_screens"].dump(), R"([{"screen_name":"chat-window","region_count":2}])");
  // chat-window holds the query, so the experience on it scores 2 and is named in the skeleton.
  EXPECT_EQ(skeleton[0]["matched_experiences"].dump(),
            R"([{"id":"send-text-message","name":"发文字消息","keywords":["发送","消息"]}])");

  // The file keeps the text as given (no escapes for non-ASCII) and the stored members in their order.
  const std::string text = read_file(root() / "im" / "微信.json");
  // The line breaks and the two-space indent are part of the text searched for, so this checks the
  // layout of the file too.
  EXPECT_NE(text.find("\"app_name\": \"微信\",\n  \"app_category\": \"im\",\n  \"updated_at\": "), std::string::npos) << text;
  EXPECT_NE(text.find("\"activation\": \"double_click\""), std::string::npos);
  EXPECT_EQ(text.find("ignored"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

// The search's application filter takes the name a save was given: one with a character a file name cannot
// hold finds the map saved under it, and only that one.
TEST_F(UiMapsTest, TheSearchFindsAnApplicationByTheNameItWasSavedUnder) {
  register_tools();
  // The first two names differ only by the colon. Because it becomes an underscore and is not
  // dropped, they get separate files.
  for (const char* app : {"Outlook: Mail", "Outlook Mail", "Notes"}) {
    call("ui_maps_save_screen", {{"app_category", "mail"}, {"app_name", app}, {"screen_name", "inbox"}, {"regions", {region("list")}}});
  }

  const std::string answer = call("ui_maps_search", {{"query", "inbox"}, {"app_name", "Outlook: Mail"}});
  // Must come before the parse, which would throw on the plain no-match text.
  ASSERT_NE(answer, "无匹配结果");
  const Json found = Json::parse(answer);
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["app_name"], "Outlook: Mail");
  EXPECT_EQ(found[0]["matched_screens"].dump(), R"([{"screen_name":"inbox","region_count":1}])");
  EXPECT_EQ(Json::parse(call("ui_maps_search", {{"query", "inbox"}, {"app_name", "Outlook Mail"}}))[0]["app_name"], "Outlook Mail");
  EXPECT_EQ(call("ui_maps_search", {{"query", "inbox"}, {"app_name", "outlook: mail"}}), "无匹配结果");
}

TEST(UiMapRecords, SeededMapsRead) {
  std::vector<fs::path> files;
  collect_json_files(velkor::testing::source_dir() / "src/core/plugin_assets/ui-maps", "", files);
  // Without this an empty or moved folder would let the loop pass without reading a single map.
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    const auto map = parse_ui_map(read_file(file));
    EXPECT_TRUE(map.has_value()) << file << ": " << (map ? "" : map.error().to_string());
  }
}

}  // namespace
}  // namespace velkor::agent_tools::ui_maps
