/*
 * Covers the tools through which a model asks the user for something or leaves notes: proposing
 * tenets, requesting input, and adding, finding and removing annotations. The first two file a
 * pending request in the context's shared signals and answer with an action id, which the tests
 * read back out of the text to look the request up. Annotation tools work on a file in a temporary
 * folder, and tests reopen that file to see what was really stored. The last test pins how the
 * length limits appear in the declared schema.
 */
#include "agent_tools/interaction_tools.hpp"

#include <gtest/gtest.h>

#include "../store/store_fixture.hpp"
#include "agent/pending_requests.hpp"
#include "agent/tool_routing.hpp"
#include "store/memory.hpp"
#include "support/temp_env.hpp"
#include "tools/definitions/tool_specs.hpp"
#include "tool_test_support.hpp"

namespace velkor::agent_tools {
namespace {

using testing::refused;
using testing::succeeded;

class InteractionToolsTest : public ::testing::Test {
 protected:
  InteractionToolsTest() {
    // Read through this on each call, so a test can change project_dir midway and the next tool
    // call sees it. The annotation callback likewise opens a new store over the same file every
    // time, which leaves the file as the state that calls share.
    services.project_dir = [this] { return project_dir; };
    services.annotations = [this] { return annotation::AnnotationStore(annotations); };
    ctx.signals = new_shared_signals();
  }
  // The id the agent loops read back out of a tool's answer.
  static std::string action_id(const std::string& output) {
    // The check is EXPECT because an ASSERT can't be used in a function that returns a value. On
    // failure the empty id goes back to the caller.
    auto id = agent::extract_action_id(output);
    EXPECT_TRUE(id.has_value()) << output;
    return id.value_or("");
  }

  velkor::testing::TempDir dir;
  std::string project_dir = "/work/proj";
  // Built from dir's path, so it has to stay declared after dir.
  annotation::AnnotationFile annotations{dir.path() / "annotations.json"};
  InteractionServices services;
  tools::ToolCtx ctx;
};

TEST_F(InteractionToolsTest, TenetProposalsAreCheckedAndFiled) {
  const std::string twenty(20 * 3, 'x');
  // Twenty characters but 60 bytes in UTF-8, which shows that the title limit counts characters.
  std::string twenty_chars;
  for (int i = 0; i < 20; ++i) twenty_chars += "字";
  struct Case {
    Json arguments;
    const char* refusal;  // null: filed
  };
  // The first case breaks both rules and is refused for its title, so that check comes first. A
  // title that is a number counts as missing. Exactly 20 and 200 characters are still accepted,
  // and a title of blanks is not treated as empty.
  const Case cases[] = {
      {{{"title", ""}, {"content", std::string(300, 'c')}}, "title 不能为空"},
      {{{"title", 5}, {"content", "c"}}, "title 不能为空"},
      {{{"title", "t"}}, "content 不能为空"},
      {{{"title", twenty_chars + "字"}, {"content", "c"}}, "title 超长：21 字，上限 20 字。请压缩为简短概括。"},
      {{{"title", "t"}, {"content", std::string(201, 'c')}},
       "content 超长：201 字，上限 200 字。教导原则会进入每轮系统提示词，请只保留可执行的规则陈述，删除理由、背景与示例。"},
      {{{"title", twenty_chars}, {"content", std::string(200, 'c')}}, nullptr},
      {{{"title", "   "}, {"content", "c"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto outcome = tenet_add(services, c.arguments, ctx);
    if (c.refusal) {
      EXPECT_EQ(refused(outcome), c.refusal);
    } else {
      const std::string out = succeeded(outcome);
      EXPECT_TRUE(out.starts_with("已提交用户审批。action_id=")) << out;
      // The id in the answer must lead to a request that is really pending, not just look right.
      EXPECT_TRUE(agent::approval::get(ctx.signals, action_id(out)).has_value());
    }
  }
}

TEST_F(InteractionToolsTest, TenetScopeDecidesTheProject) {
  struct Case {
    Json arguments;
    Json project_path;
    const char* priority;
  };
  // Scope is compared with its letter case: "GLOBAL" keeps the current project, and "global" is
  // what clears the path. The priority is passed on unchecked, with "medium" when absent.
  const Case cases[] = {
      {{{"title", "t"}, {"content", "c"}}, "/work/proj", "medium"},
      {{{"title", "t"}, {"content", "c"}, {"scope", "GLOBAL"}, {"priority", "urgent"}}, "/work/proj", "urgent"},
      {{{"title", "t"}, {"content", "c"}, {"scope", "global"}}, nullptr, "medium"},
  };
  for (const Case& c : cases) {
    const auto filed = agent::approval::get(ctx.signals, action_id(succeeded(tenet_add(services, c.arguments, ctx))));
    ASSERT_TRUE(filed.has_value());
    EXPECT_EQ(filed->kind, "tenet");
    EXPECT_EQ(filed->content, "c");
    // Comparing the whole object as text also fails on an extra or missing metadata key.
    EXPECT_EQ(filed->metadata.dump(), Json({{"priority", c.priority}, {"project_path", c.project_path}}).dump());
  }
  // A project folder of blanks counts as no project, so the path is filed as null.
  project_dir = "  ";
  const auto none = agent::approval::get(ctx.signals, action_id(succeeded(tenet_add(services, {{"title", "t"}, {"content", "c"}}, ctx))));
  EXPECT_TRUE(none->metadata["project_path"].is_null());
}

TEST_F(InteractionToolsTest, UserInputRequestsAreSensitiveUnlessSaidOtherwise) {
  struct Case {
    Json arguments;
    bool sensitive;
    const char* input_type;
    std::optional<std::int32_t> rel_x;
  };
  // A request stays sensitive unless the argument is the boolean false; a text in its place keeps
  // the default. The input type is passed on as given, even an unknown one. A negative offset is
  // kept, while 12.5 is dropped and not rounded.
  const Case cases[] = {
      {{{"title", "Key"}, {"prompt", "p"}}, true, "text", std::nullopt},
      {{{"title", "Key"}, {"prompt", "p"}, {"sensitive", "true"}}, true, "text", std::nullopt},
      {{{"title", "Key"}, {"prompt", "p"}, {"sensitive", false}, {"input_type", "odd"}, {"rel_x", -3}}, false, "odd", -3},
      {{{"title", " "}, {"prompt", "p"}, {"rel_x", 12.5}}, true, "text", std::nullopt},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const std::string out = succeeded(request_user_input(c.arguments, ctx));
    EXPECT_TRUE(out.starts_with("已向用户请求输入。action_id=") && out.ends_with("。等待用户提交后继续。")) << out;
    const std::string id = action_id(out);
    // Insertion fails on a repeated id, so this proves that each request gets its own.
    EXPECT_TRUE(ids.insert(id).second);
    const auto request = agent::user_input::get(ctx.signals, id);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->sensitive, c.sensitive);
    EXPECT_EQ(request->input_type, c.input_type);
    EXPECT_EQ(request->rel_x, c.rel_x);
  }
  // With both fields empty, the title is the one reported.
  EXPECT_EQ(refused(request_user_input({{"title", ""}, {"prompt", ""}}, ctx)), "title 不能为空");
  EXPECT_EQ(refused(request_user_input({{"title", "t"}}, ctx)), "prompt 不能为空");
}

TEST_F(InteractionToolsTest, AnnotationLimitsAndAuthorship) {
  const std::string long_keyword(60, 'k');
  // Overlong values are cut, not refused: the keyword to 50 and the description to 400. In the
  // extra keywords the number is dropped, while the 60-character text is stored whole. A path list
  // of the wrong type becomes empty, and a fractional priority becomes 0.
  const std::string out = succeeded(annotation_add(
      services, {{"keyword", long_keyword}, {"description", std::string(500, 'd')}, {"keywords", {std::string(60, 'e'), 3}},
                 {"paths", "not a list"}, {"priority", 2.5}}));
  EXPECT_TRUE(out.starts_with("Annotation '" + std::string(50, 'k') + "' saved (id=")) << out;
  // The search uses the shortened keyword on a newly opened store, so it sees what reached the
  // file.
  const auto stored = annotation::AnnotationStore(annotations).search(std::string(50, 'k'));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].description.size(), 400u);
  EXPECT_EQ(stored[0].keywords, std::vector<std::string>{std::string(60, 'e')});
  EXPECT_TRUE(stored[0].paths.empty());
  EXPECT_EQ(stored[0].priority, 0);
  EXPECT_EQ(stored[0].tags, std::vector<std::string>{"model-authored"});

  // The reserved name is recognised after trimming and lower-casing, so " System " can't slip past
  // the check.
  EXPECT_EQ(refused(annotation_add(services, {{"keyword", "k"}, {"description", "d"}, {"group", " System "}})),
            "group \"system\" is reserved for built-in annotations; use \"custom\" or leave group out");
  EXPECT_EQ(refused(annotation_add(services, {{"keyword", ""}, {"description", "d"}})), "keyword and description are required");
  // 1 << 40 doesn't fit a 32-bit priority and is held at the maximum instead of losing its upper
  // bits.
  succeeded(annotation_add(services, {{"keyword", "big"}, {"description", "d"}, {"priority", 1LL << 40}}));
  EXPECT_EQ(annotation::AnnotationStore(annotations).search("big").at(0).priority, INT32_MAX);
}

// The model picks a group from the ones the declaration names; each of them is one the tool files.
TEST_F(InteractionToolsTest, EveryAnnotationGroupTheDeclarationOffersIsAccepted) {
  const tools::ToolSpec* spec = tools::find_tool_spec("annotation_add");
  ASSERT_NE(spec, nullptr);
  const std::string offered = spec->parameters.at("properties").at("group").value("description", std::string());
  ASSERT_TRUE(offered.starts_with("Group: ")) << offered;
  // "Group: " takes 7 characters, so the names run from there to the next space, or to the end if
  // there is none.
  const std::string names = offered.substr(7, offered.find(' ', 7) - 7);
  std::vector<std::string> groups;
  // Splits at each slash. For "a/custom", the first pass takes "a" and moves to 2; the second
  // finds no slash, takes "custom" up to the size of 8 and sets the position to 9, which ends the
  // loop.
  for (std::size_t at = 0; at <= names.size();) {
    const std::size_t end = std::min(names.find('/', at), names.size());
    groups.push_back(names.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(groups.back(), "custom") << offered;
  for (const std::string& group : groups) {
    SCOPED_TRACE(group);
    succeeded(annotation_add(services, {{"keyword", "k-" + group}, {"description", "d"}, {"group", group}}));
    EXPECT_EQ(annotation::AnnotationStore(annotations).search("k-" + group).at(0).group, group);
  }
}

TEST_F(InteractionToolsTest, AnnotationRemoveAndSearch) {
  succeeded(annotation_add(services, {{"keyword", "Deploy"}, {"description", "blue pipeline"}, {"tags", {"ops"}}, {"memory_entry_id", "missing"}}));
  succeeded(annotation_add(services, {{"keyword", "deploy to staging now"}, {"description", "x"}}));
  succeeded(annotation_add(services, {{"keyword", "staging env"}, {"description", "y"}}));
  // Matching works in both directions and ignores case: "Deploy" is contained in the query, and
  // the query is contained in "deploy to staging now". "staging env" satisfies neither, although
  // they share a word.
  const std::string found = succeeded(annotation_search(services, {{"keyword", "deploy to staging"}}));
  EXPECT_NE(found.find("- **Deploy**: blue pipeline\n  - tags: ops, model-authored\n  - group: custom | priority: 0\n  - memory_entry: missing\n"),
            std::string::npos)
      << found;
  EXPECT_NE(found.find("- **deploy to staging now**"), std::string::npos);
  EXPECT_EQ(found.find("staging env"), std::string::npos);
  // No database is set in this test, so the linked id is printed without a summary line under it.
  EXPECT_EQ(found.find("→"), std::string::npos);
  EXPECT_EQ(refused(annotation_search(services, Json::object())), "keyword is required");
  EXPECT_EQ(succeeded(annotation_search(services, {{"keyword", "zzz-none"}})), "No annotations matching 'zzz-none'.");

  // Removal, unlike search, needs the keyword in its exact letter case.
  EXPECT_EQ(refused(annotation_remove(services, {{"keyword", "deploy"}})), "Annotation 'deploy' not found or is built-in");
  EXPECT_EQ(succeeded(annotation_remove(services, {{"keyword", "Deploy"}})), "Annotation 'Deploy' removed");
  EXPECT_EQ(refused(annotation_remove(services, Json::object())), "Annotation '' not found or is built-in");
}

// An annotation linked to a stored memory entry shows the entry's summary, cut to 80 characters, under the
// link; the database is a real one, read as the search runs.
TEST_F(InteractionToolsTest, ALinkedMemoryEntryIsShownByItsSummary) {
  store::DatabaseOptions options;
  options.path = dir.path() / "velkor.db";
  auto fake = std::make_shared<store::testing::FakeServices>();
  options.hooks = store::testing::hooks_for(fake);
  services.database = std::make_shared<store::Database>(std::move(options));
  memory::MemoryEntry entry =
      memory::MemoryEntry::create("m-1", "s", "t", memory::AgentType::Leader, memory::MemoryKind::Conversation);
  std::string summary;
  // Alternating three-byte and one-byte characters give 180 bytes for 90 characters. The expected
  // 80 characters take 160 bytes, so a cut at 80 bytes would stop after 40 characters and fail.
  for (int i = 0; i < 90; ++i) summary += (i % 2 == 0) ? "部" : "x";
  entry.summary = summary;
  ASSERT_TRUE(store::insert_entry(*services.database, entry));

  succeeded(annotation_add(services, {{"keyword", "release"}, {"description", "d"}, {"memory_entry_id", "m-1"},
                                      {"paths", {"/a", 7, "/b"}}, {"priority", 3}}));
  // Counted as absent: a priority that is a text or beyond the 64-bit range leaves the stored one.
  succeeded(annotation_add(services, {{"keyword", "release"}, {"description", "d2"}, {"memory_entry_id", "m-1"},
                                      {"paths", {"/a", 7, "/b"}}, {"priority", "9"}}));
  // Adding the same keyword again updates the one annotation: the search below reports a total of
  // 1 and the description "d3", while the priority is still 3 from the first call.
  succeeded(annotation_add(services, {{"keyword", "release"}, {"description", "d3"}, {"memory_entry_id", "m-1"},
                                      {"paths", {"/a", 7, "/b"}}, {"priority", 18446744073709551615ULL}}));
  std::string cut;
  for (int i = 0; i < 80; ++i) cut += (i % 2 == 0) ? "部" : "x";
  EXPECT_EQ(succeeded(annotation_search(services, {{"keyword", "RELEASE"}})),
            "## Annotations matching 'RELEASE' (total: 1, builtin: 0)\n\n"
            "- **release**: d3\n  - paths: /a, /b\n  - tags: model-authored\n  - group: custom | priority: 3\n"
            "  - memory_entry: m-1\n    → " + cut + "\n");
}

TEST_F(InteractionToolsTest, BuiltInAnnotationsCannotBeReplacedByTheModel) {
  const auto all = annotation::AnnotationStore(annotations).list();
  const auto builtin = std::find_if(all.begin(), all.end(), [](const auto& a) { return a.builtin; });
  // Without a built-in annotation there is nothing to protect, so the test is skipped and does not
  // count as passed.
  if (builtin == all.end()) GTEST_SKIP() << "no built-in annotation is seeded";
  const std::string before = builtin->description;
  EXPECT_NE(refused(annotation_add(services, {{"keyword", builtin->keyword}, {"description", "overwritten"}})).find("built-in"),
            std::string::npos);
  // The refusal alone isn't enough; the stored description must also be unchanged.
  EXPECT_EQ(annotation::AnnotationStore(annotations).search(builtin->keyword).at(0).description, before);
}

// The bounds stand right after the type, as the model is shown them.
TEST(InteractionSchemas, MaxLengthFollowsTheType) {
  const tools::ToolSpec* annotation = tools::find_tool_spec("annotation_add");
  ASSERT_NE(annotation, nullptr);
  const Json& properties = annotation->parameters.at("properties");
  // The dumped text is compared because the order of the keys is what matters here. The raw
  // strings need their js delimiter, since the description ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  EXPECT_EQ(properties.at("keyword").dump(),
            R"js({"type":"string","maxLength":50,"description":"Trigger keyword (primary, case-insensitive substring match)"})js");
  // For a list the bound belongs to the items, so it stands inside them and limits each keyword,
  // not the number of keywords.
  EXPECT_EQ(properties.at("keywords").dump(), R"js({"type":"array","items":{"type":"string","maxLength":50},)js"
                                              R"js("description":"Additional trigger keywords (optional)"})js");
  EXPECT_EQ(properties.at("description").dump(),
            R"js({"type":"string","maxLength":400,"description":"Annotation description (≤400 chars)"})js");
}

}  // namespace
}  // namespace velkor::agent_tools
