/*
 * Pins how skill manifests are parsed and written back as JSON, which skill names pass, and how a
 * registry lists, reads and searches skill folders on disk. The manifest and name tests call free
 * functions on plain strings. The registry tests write folders under a temporary directory, then
 * ask SkillRegistry or the two tool functions. Those folders are written after the registry is
 * built, so its answers must come from the disk at call time.
 */
#include <gtest/gtest.h>

#include "../support/temp_env.hpp"
#include "skill/registry.hpp"
#include "skill/tools.hpp"

namespace velkor::skill {
namespace {

TEST(Manifest, ReadingRulesTable) {
  auto only_name = parse_manifest(R"({"name":"x","extra":1})");
  ASSERT_TRUE(only_name.has_value());
  // The unknown key is dropped and absent fields get empty defaults, down to the nested triggers
  // object. The comparison is on text, so key order counts too.
  EXPECT_EQ(Json(*only_name).dump(),
            R"({"name":"x","version":"","display_name":"","description":"","author":"","keywords":[],)"
            R"("triggers":{"auto_suggest":false,"context_hints":[]},"data_sources":[],"requires_tools":[],"conflicts":[]})");
  EXPECT_EQ(parse_manifest(R"({"name":"x","displayName":"X"})")->display_name, "X");
  auto sources = parse_manifest(R"({"name":"x","data_sources":["p.csv",{"path":"q","data_type":"t"}]})");
  ASSERT_TRUE(sources.has_value());
  EXPECT_EQ(sources->data_sources, (std::vector<DataSource>{{"", "p.csv", ""}, {"t", "q", ""}}));
  // Refused: both spellings of one field, wrong value or element types, null in place of a list, a
  // missing name, a repeated key, and a top level that is not an object.
  for (const char* bad : {R"({"name":"x","display_name":"a","displayName":"b"})", R"({"name":"x","data_sources":[3]})",
                          R"({"name":"x","keywords":null})", R"({"name":"x","author":5})", R"({"version":"1"})",
                          R"({"name":"x","name":"y"})", R"([])"}) {
    EXPECT_FALSE(parse_manifest(bad).has_value()) << bad;
  }
  EXPECT_EQ(Json(SkillQueryOutput{}).dump(2), "{\n  \"hits\": [],\n  \"total\": 0\n}");
  // A listed skill: every key, always, in this order.
  const SkillEntry entry{.name = "s", .path = "/p/s", .version = "1", .display_name = "S", .description = "d",
                         .installed_at = "", .active = false, .keywords = {"k"}, .builtin = true};
  EXPECT_EQ(Json(entry).dump(), R"({"name":"s","path":"/p/s","version":"1","display_name":"S","description":"d",)"
                                R"("installed_at":"","active":false,"keywords":["k"],"builtin":true})");
}

TEST(SkillNames, ValidateAndSanitize) {
  // The run " (" becomes one dash, and nothing is left of the blanks and punctuation at either
  // end.
  EXPECT_EQ(sanitize_skill_name("  My Skill (beta)!!  "), "My-Skill-beta");
  EXPECT_EQ(sanitize_skill_name("技能"), "");
  EXPECT_EQ(sanitize_skill_name("a--b"), "a--b");
  EXPECT_EQ(sanitize_skill_name(std::string(100, 'q')), std::string(64, 'q'));
  EXPECT_TRUE(validate_name(std::string(64, 'a')).has_value());
  EXPECT_EQ(validate_name(std::string(65, 'a')).error(), "invalid skill name length: '" + std::string(65, 'a') + "'");
  EXPECT_EQ(validate_name("").error(), "invalid skill name length: ''");
  for (const char* bad : {"a b", "a.b", "ä", "a/b"}) {
    EXPECT_EQ(validate_name(bad).error(), std::string("invalid skill name (allowed: A-Z a-z 0-9 _ -): '") + bad + "'");
  }
}

class RegistryTest : public ::testing::Test {
 protected:
  void skill(const std::string& where, const std::string& folder, const std::string& manifest, const std::string& md) {
    if (!manifest.empty()) dir.write("skills/" + where + "/" + folder + "/skill.json", manifest);
    if (!md.empty()) dir.write("skills/" + where + "/" + folder + "/SKILL.md", md);
  }
  // Declared before registry, whose initializer reads it; members are built in declaration order.
  velkor::testing::TempDir dir;
  SkillRegistry registry{SkillFolders{dir / "skills/builtin", dir / "skills/community"}};
};

TEST_F(RegistryTest, ListReadAndTools) {
  EXPECT_EQ(*skill_query_tool(registry, Json::object()).output, "暂无已安装技能。可通过 skill_read 了解如何安装。");
  // Of these five folders two are listed: mdonly has no manifest, broken does not parse, and
  // alpha2 claims a name the builtin folder already holds. The byte order mark before beta's
  // manifest is skipped.
  skill("builtin", "alpha", R"({"name":"alpha","version":"1.0"})", "alpha instructions");
  skill("builtin", "mdonly", "", "only markdown");
  skill("builtin", "broken", "{", "x");
  skill("community", "beta", "\xEF\xBB\xBF{\"name\":\"beta\"}", "beta instructions");
  skill("community", "alpha2", R"({"name":"alpha"})", "shadowed");
  const auto listed = registry.list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "alpha");
  EXPECT_TRUE(listed[0].builtin);
  EXPECT_EQ(listed[1].name, "beta");
  EXPECT_FALSE(listed[1].builtin);

  // A query that is not a string counts as none, so the full listing comes back although a skill
  // is named. beta has no version, hence the two blanks after its dash.
  auto listing = skill_query_tool(registry, {{"query", 5}, {"skill", "beta"}});
  EXPECT_EQ(*listing.output, "已安装技能 (2 个):\n- `alpha` — 1.0 (builtin: true)\n- `beta` —  (builtin: false)");
  EXPECT_EQ(*skill_read_tool(registry, {{"skill", "mdonly"}}).output, "only markdown");
  for (const char* bad : {"..", "a/b", ""}) {
    auto r = skill_read_tool(registry, {{"skill", bad}});
    EXPECT_FALSE(r.success);
    EXPECT_EQ(*r.error, std::string("Skill '") + bad + "' not found");
  }
  EXPECT_EQ(*skill_read_tool(registry, Json::object()).error, "Skill '' not found");
}

TEST_F(RegistryTest, QueryRanksByWordOverlap) {
  skill("builtin", "pdf", R"({"name":"pdf"})", "Extract tables from documents");
  dir.write("skills/builtin/pdf/data/notes.txt", "invoice tables and invoice totals");
  dir.write("skills/builtin/pdf/data/image.png", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10));
  std::filesystem::create_directories(dir / "skills/builtin/pdf/data/sub");
  // notes.txt holds both query words, 2/2 = 1.0; SKILL.md holds just "tables", 1/2 = 0.5. The
  // second "invoice" in the notes adds nothing.
  auto out = registry.query({"invoice tables", std::nullopt});
  ASSERT_EQ(out.total, 2u);
  EXPECT_EQ(out.hits[0].source, "data/notes.txt");
  EXPECT_EQ(out.hits[0].title, "pdf/data/notes.txt");
  EXPECT_FLOAT_EQ(out.hits[0].relevance, 1.0f);
  EXPECT_EQ(out.hits[1].title, "pdf/SKILL.md");
  EXPECT_FLOAT_EQ(out.hits[1].relevance, 0.5f);
  EXPECT_EQ(registry.query({"   ", std::nullopt}).total, 0u);
  EXPECT_EQ(registry.query({"invoice", std::string("other")}).total, 0u);
  // An empty skill name is still a filter and matches no skill; without it notes.txt would be a
  // hit.
  auto tool = skill_query_tool(registry, {{"query", "invoice"}, {"skill", ""}});
  EXPECT_EQ(*tool.output, "{\n  \"hits\": [],\n  \"total\": 0\n}");
}

}  // namespace
}  // namespace velkor::skill
