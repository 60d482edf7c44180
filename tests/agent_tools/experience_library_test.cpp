/*
 * Exercises saving, querying, listing and deleting experience entries, which live as one JSON file
 * each under plugin/experiences/<domain>/<category>/. The fixture points the tools at a temporary
 * plugin folder and a fake clock, so the files saved earlier in a test are the state its later
 * calls work on. Some tests go behind the tools and write or read those files directly to pin the
 * format on disk. The closing tests check the entry parser and the name rule without the fixture.
 */
#include "agent_tools/experience_library.hpp"

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "tool_test_support.hpp"

namespace velkor::agent_tools {
namespace {

namespace fs = std::filesystem;
using testing::refused;
using testing::succeeded;
using velkor::testing::read_file;

class ExperienceTest : public ::testing::Test {
 protected:
  ExperienceTest() {
    services.plugin_root = [this] { return dir.path() / "plugin"; };
    services.clock = &clock;
  }
  fs::path root() const { return dir.path() / "plugin" / "experiences"; }
  // Goes through the save tool itself, so entries set up this way have passed its checks and name
  // rewriting.
  void save(const std::string& domain, const std::string& category, const std::string& name, Json keywords,
            const std::string& content, Json tags = Json::array()) {
    succeeded(experience_save(services, {{"domain", domain}, {"category", category}, {"name", name},
                                         {"keywords", std::move(keywords)}, {"tags", std::move(tags)}, {"content", content}}));
  }
  // A query without matches answers with a plain sentence that is not JSON, so it is turned into a
  // null value before parsing. Tests that must tell that sentence from an empty list call the tool
  // directly.
  Json query(Json arguments) {
    const std::string out = succeeded(experience_query(services, arguments));
    return out == "无匹配经验" ? Json() : Json::parse(out);
  }

  // The services hold a pointer to the clock and a callback that reads dir, so both are declared
  // first and outlive them.
  velkor::testing::TempDir dir;
  velkor::testing::FakeClock clock;
  ExperienceServices services;
};

TEST_F(ExperienceTest, SaveWritesTheEntryFileAndKeepsItsCreationTime) {
  // Both kinds of separator in the name become underscores, in the file name as well as in the
  // stored name, and the answer shows the path relative to the plugin's parent.
  EXPECT_EQ(succeeded(experience_save(services, {{"domain", "desktop"}, {"category", "technique"}, {"name", "excel/vba\\macro"},
                                                 {"keywords", {"excel"}}, {"content", "内容"}})),
            "经验已保存: plugin/experiences/desktop/technique/excel_vba_macro.json");
  const fs::path file = root() / "desktop" / "technique" / "excel_vba_macro.json";
  const auto first = parse_experience_entry(read_file(file));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "excel_vba_macro");
  EXPECT_EQ(first->created, first->updated);
  EXPECT_TRUE(first->created.ends_with("+00:00"));
  // Tags were left out of the call, yet the file still carries the key with an empty list.
  EXPECT_NE(read_file(file).find("\"tags\": []"), std::string::npos);
  EXPECT_FALSE(read_file(file).ends_with("\n"));

  // Time has to move between the saves, or the new update time could not differ from the first
  // one.
  clock.advance(std::chrono::milliseconds(1500));
  save("desktop", "technique", "excel_vba_macro", {"vba"}, "new content", {"t"});
  const auto second = parse_experience_entry(read_file(file));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->created, first->created);
  EXPECT_NE(second->updated, first->updated);
  // The second save replaces the keywords instead of merging them: "excel" from the first save is
  // gone.
  EXPECT_EQ(second->keywords, std::vector<std::string>{"vba"});
  EXPECT_EQ(second->content, "new content");
}

TEST_F(ExperienceTest, SaveRefusals) {
  struct Case {
    Json arguments;
    const char* refusal;
  };
  // The first case also lacks keywords but is refused for its name, so names are checked first.
  // Keywords that are not texts count as none, and blank content counts as empty. The NUL case
  // passes a length of 3 because a plain literal would end at the NUL and leave a valid "c".
  const Case cases[] = {
      {{{"domain", "d"}, {"category", "c"}, {"name", ""}, {"content", "x"}}, "domain / category / name 不能为空"},
      {{{"domain", "d"}, {"category", "c"}, {"name", "n"}, {"keywords", {1, 2}}, {"content", "x"}}, "keywords 不能为空"},
      {{{"domain", "d"}, {"category", "c"}, {"name", "n"}, {"keywords", {"k"}}, {"content", "  "}}, "content 不能为空"},
      {{{"domain", ".."}, {"category", "c"}, {"name", "n"}, {"keywords", {"k"}}, {"content", "x"}},
       "domain 只能是一级目录名（不能含 / 或 \\，也不能是 . 或 ..）: .."},
      {{{"domain", "d"}, {"category", "a\\b"}, {"name", "n"}, {"keywords", {"k"}}, {"content", "x"}},
       "category 只能是一级目录名（不能含 / 或 \\，也不能是 . 或 ..）: a\\b"},
      {{{"domain", "d"}, {"category", std::string("c\0d", 3)}, {"name", "n"}, {"keywords", {"k"}}, {"content", "x"}},
       "domain / category / name 不能包含 NUL 字符"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused(experience_save(services, c.arguments)), c.refusal) << c.arguments.dump();
  // A keywords list holding one empty text passes the check.
  succeeded(experience_save(services, {{"domain", "d"}, {"category", "c"}, {"name", "n"}, {"keywords", {""}}, {"content", "x"}}));
  // A domain with a separator names no folder level: nothing is written anywhere, and reading it finds nothing.
  EXPECT_TRUE(refused(experience_save(services, {{"domain", "../up"}, {"category", "c"}, {"name", "n"}, {"keywords", {"k"}},
                                                 {"content", "x"}}))
                  .starts_with("domain 只能是一级目录名"));
  // Unlike a name, a bad domain is not rewritten with underscores; it is refused, and no folder
  // appears inside the root or next to it.
  EXPECT_FALSE(fs::exists(root() / ".._up"));
  EXPECT_FALSE(fs::exists(root().parent_path() / "up"));
  // A matching entry is stored first, so the empty answers below come from the malformed folder
  // names and not from an empty library.
  save("d", "c", "n", {"k"}, "x");
  EXPECT_EQ(succeeded(experience_query(services, {{"query", "k"}, {"domain", "d/"}})), "无匹配经验");
  EXPECT_EQ(succeeded(experience_list(services, {{"domain", "d"}, {"category", "../c"}})), "[]");
}

TEST_F(ExperienceTest, AnUnreadableEntryIsKeptAsideBeforeASaveReplacesIt) {
  dir.write("plugin/experiences/d/c/n.json", "{ not json");
  save("d", "c", "n", {"k"}, "fresh");
  EXPECT_EQ(read_file(root() / "d" / "c" / "n.json.unreadable"), "{ not json");
  EXPECT_TRUE(parse_experience_entry(read_file(root() / "d" / "c" / "n.json")).has_value());
}

TEST_F(ExperienceTest, QueryScoresKeywordsAndTagsAndMatchesEveryTerm) {
  save("desktop", "technique", "a-content-only", {"other"}, "uses Excel and VBA");
  save("desktop", "technique", "b-keyword-tag", {"ExcelMacro"}, "body", {"vba"});
  save("desktop", "technique", "c-partial", {"excel"}, "nothing else");
  save("browser", "pattern", "d-other-domain", {"excel", "vba"}, "x");
  // Each term must match somewhere, in any letter case, so the entry with "excel" alone drops out.
  // The names are chosen so that alphabetical order would put the content match first; the keyword
  // and tag match wins on score.
  const Json hits = query({{"query", "Excel  VBA"}, {"domain", "desktop"}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["name"], "b-keyword-tag");
  EXPECT_EQ(hits[1]["name"], "a-content-only");
  EXPECT_EQ(hits[0].size(), 6u);
  const Json all = query({{"query", "excel vba"}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["name"], "d-other-domain");  // 3 + 3
  EXPECT_EQ(query({{"query", "excel vba"}, {"limit", 1}}).size(), 1u);
  EXPECT_EQ(query({{"query", "excel vba"}, {"limit", "3"}}).size(), 3u);
  // A limit of 0 still finds matches and then cuts them all, which gives an empty list and not the
  // no-match sentence.
  EXPECT_EQ(succeeded(experience_query(services, {{"query", "excel vba"}, {"limit", 0}})), "[]");
  EXPECT_EQ(succeeded(experience_query(services, {{"query", "zebra"}})), "无匹配经验");
  EXPECT_EQ(refused(experience_query(services, {{"query", " "}})), "query 不能为空");
}

TEST_F(ExperienceTest, SummariesCutAtThreeHundredCharacters) {
  std::string chinese;
  // 150 characters of three UTF-8 bytes each make 450 bytes, so a limit counted in bytes would
  // wrongly shorten this text.
  for (int i = 0; i < 150; ++i) chinese += "字";
  save("d", "c", "exact", {"k"}, std::string(300, 'a'));
  save("d", "c", "longer", {"k"}, std::string(301, 'b'));
  save("d", "c", "wide", {"k"}, chinese);
  std::map<std::string, std::string> summaries;
  for (const Json& hit : query({{"query", "k"}, {"limit", 10}})) summaries[hit["name"]] = hit["summary"];
  EXPECT_EQ(summaries["exact"], std::string(300, 'a'));
  EXPECT_EQ(summaries["longer"], std::string(300, 'b') + "...");
  EXPECT_EQ(summaries["wide"], chinese);
}

TEST_F(ExperienceTest, ListFiltersByTagAndStopsAtTheLimit) {
  save("d", "c1", "one", {"k"}, std::string(150, 'x'), {"Excel"});
  save("d", "c2", "two", {"k"}, "y", {"word"});
  save("e", "c1", "three", {"k"}, "z", {"excel-vba"});
  // The tag filter matches part of a tag in any letter case: "exc" finds both "Excel" and
  // "excel-vba". It is not trimmed, so the same filter with a leading space finds nothing.
  const Json excel = Json::parse(succeeded(experience_list(services, {{"tag", "exc"}})));
  ASSERT_EQ(excel.size(), 2u);
  for (const Json& item : excel) {
    EXPECT_EQ(item.size(), 7u);
    if (item["name"] == "one") {
      EXPECT_EQ(item["preview"].get<std::string>().size(), 100u);
    }
  }
  EXPECT_EQ(succeeded(experience_list(services, {{"tag", " exc"}})), "[]");
  EXPECT_EQ(Json::parse(succeeded(experience_list(services, {{"domain", "d"}, {"category", "c2"}}))).size(), 1u);
  EXPECT_EQ(Json::parse(succeeded(experience_list(services, {{"limit", 1}}))).size(), 1u);
  EXPECT_EQ(succeeded(experience_list(services, {{"domain", "missing"}})), "[]");

  // Neither an upper-case extension holding a list nor a file one folder deeper adds to the three
  // saved entries.
  dir.write("plugin/experiences/d/c1/UPPER.JSON", succeeded(experience_list(services, Json::object())));
  dir.write("plugin/experiences/d/c1/deeper/x.json", "{}");
  EXPECT_EQ(Json::parse(succeeded(experience_list(services, Json::object()))).size(), 3u);
}

TEST_F(ExperienceTest, DeleteFindsTheSanitisedName) {
  save("d", "c", "a/b", {"k"}, "x");
  EXPECT_EQ(succeeded(experience_delete(services, {{"domain", "d"}, {"category", "c"}, {"name", "a_b"}})),
            "经验已删除: plugin/experiences/d/c/a_b.json");
  EXPECT_EQ(refused(experience_delete(services, {{"domain", "d"}, {"category", "c"}, {"name", "a_b"}})),
            "经验条目未找到: plugin/experiences/d/c/a_b.json");
  EXPECT_EQ(refused(experience_delete(services, {{"domain", "d"}, {"category", "."}, {"name", "a"}})),
            "category 只能是一级目录名（不能含 / 或 \\，也不能是 . 或 ..）: .");
  // A folder with an entry's file name must be reported as an error and not removed. The expected
  // text comes from the standard library because its wording differs between platforms.
  fs::create_directories(root() / "d" / "c" / "folder.json");
  EXPECT_EQ(refused(experience_delete(services, {{"domain", "d"}, {"category", "c"}, {"name", "folder"}})),
            "删除失败: " + std::make_error_code(std::errc::is_a_directory).message());
}

TEST(ExperienceRecords, ReadingRules) {
  const char* full = R"({"name":"n","domain":"d","category":"c","keywords":["k"],"content":"x","created":"t","updated":"t","extra":1})";
  EXPECT_TRUE(parse_experience_entry(full).has_value());
  EXPECT_TRUE(parse_experience_entry(full).value().tags.empty());
  // In order: a missing update time, a repeated key, a keyword that is a number, a name that is a
  // number, a list at the top level, and empty text.
  for (const char* bad : {R"({"name":"n","domain":"d","category":"c","keywords":["k"],"content":"x","created":"t"})",
                          R"({"name":"n","name":"m","domain":"d","category":"c","keywords":["k"],"content":"x","created":"t","updated":"t"})",
                          R"({"name":"n","domain":"d","category":"c","keywords":[1],"content":"x","created":"t","updated":"t"})",
                          R"({"name":1,"domain":"d","category":"c","keywords":["k"],"content":"x","created":"t","updated":"t"})",
                          "[]", ""}) {
    EXPECT_FALSE(parse_experience_entry(bad).has_value()) << bad;
  }
  // Separators alone are replaced; spaces and dots stay.
  EXPECT_EQ(sanitize_name("a/b\\c d.e"), "a_b_c d.e");
}

TEST(ExperienceRecords, SeededEntryReads) {
  const std::string text = read_file(velkor::testing::source_dir() / "src/core/plugin_assets/experiences/desktop/troubleshooting/chatagent-tooluse-event-fix.json");
  ASSERT_FALSE(text.empty());
  EXPECT_TRUE(parse_experience_entry(text).has_value());
}

}  // namespace
}  // namespace velkor::agent_tools
