/*
 * Drives the four planner tools and get_plan_dir against a temporary home, checking where plans
 * are stored, how the JSON answers read and which paths are turned away. The fixture points
 * VELKOR_PLAN_DIR at plans-root, so a plan lands in plans-root, then its project, then plans,
 * unless a test changes the variable. Paths reported by planner_create are fed back to
 * planner_parse and planner_archive, so the tools are tested against one another's answers as well
 * as against files written by hand. An outcome can fail in two ways, as an error in place of an
 * outcome or as an outcome with success false, and the helpers keep the two apart.
 */
#include "planner/planner_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "planner/plan_location.hpp"
#include "support/temp_env.hpp"
#include "tools/registry.hpp"

namespace velkor::planner {
namespace {

namespace fs = std::filesystem;
using velkor::testing::read_file;
using velkor::testing::TempHome;

// GoogleTest builds a new fixture object for each test, so plans, environment changes and config
// files made by one test do not count in the next.
class PlannerToolsTest : public ::testing::Test {
 protected:
  // home and services are declared further down but are constructed before this body runs, so both
  // can be used here. The lambdas capture this and work out their folder when a tool asks.
  PlannerToolsTest() {
    home.env().set("VELKOR_PLAN_DIR", (home.root() / "plans-root").string());
    // The two folders differ on purpose: checkout is where config.toml is read from, while the
    // work folder given by project_dir is where a relative plan_path such as "secret.txt" is
    // looked up.
    services.project_root = [this] { return home.root() / "checkout"; };
    services.data_dir = home.root() / "data";
    services.project_dir = [this] { return home.work().string(); };
  }

  // "velkor" is the project the tools fall back to when a call names none, so plan_dir() without
  // an argument is where such plans are expected.
  fs::path plan_dir(const std::string& project = "velkor") { return home.root() / "plans-root" / project / "plans"; }

  // Unwraps an outcome that has to be a success and returns its output as JSON. It uses EXPECT
  // because the ASSERT macros cannot return from a function that has a value to give. On an error
  // it records the failure and hands back a null Json, so the caller's own checks then fail too.
  Json ok(tools::ToolOutcome outcome) {
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
    if (!outcome) return {};
    EXPECT_TRUE(outcome->success) << outcome->error.value_or("");
    EXPECT_EQ(outcome->exit_code, 0);
    // Output that is absent is parsed as the text "null", which gives a JSON null; parsing empty
    // text would throw.
    return Json::parse(outcome->output.value_or("null"));
  }
  // Returns the wording of a refusal, which is an outcome that is present with success false. If
  // an error came in its place, the expectation fails but the error text is still returned, so the
  // caller's comparison shows what was said.
  static std::string refused(const tools::ToolOutcome& outcome) {
    EXPECT_TRUE(outcome.has_value());
    if (!outcome) return outcome.error();
    EXPECT_FALSE(outcome->success);
    return outcome->error.value_or("");
  }

  // Declared before services and so destroyed after it, because the functions stored in services
  // reach into home.
  TempHome home;
  PlannerServices services;
};

TEST_F(PlannerToolsTest, PlanRootFollowsEnvironmentThenConfigThenDataDir) {
  const fs::path base = home.root() / "checkout";
  EXPECT_EQ(get_plan_dir(base, services.data_dir, "demo").value(), home.root() / "plans-root" / "demo" / "plans");
  // nullopt takes the variable away, so the config file is consulted next. Setting it to empty
  // text is another case, in which the root becomes the working directory.
  home.env().set("VELKOR_PLAN_DIR", std::nullopt);
  struct Case {
    const char* config;
    fs::path expected;
  };
  // A usable planner.dir wins over the data folder. A dir that is not text, or a file that does
  // not parse, is passed over without an error, and the plans go to data/tasks/demo/plans; the
  // extra "tasks" level belongs to this fallback alone.
  const Case cases[] = {
      {"[planner]\ndir = \"/srv/p\"\n", fs::path("/srv/p") / "demo" / "plans"},
      {"[planner]\ndir = 5\n", home.root() / "data" / "tasks" / "demo" / "plans"},
      {"not toml ===", home.root() / "data" / "tasks" / "demo" / "plans"},
  };
  for (const Case& c : cases) {
    // The same file is replaced on each pass, so get_plan_dir has to read it anew on each call for
    // the later cases to hold.
    home.dir().write("checkout/config.toml", c.config);
    EXPECT_EQ(get_plan_dir(base, services.data_dir, "demo").value(), c.expected) << c.config;
  }
}

// A project name must not reach another folder. Slashes and backslashes become underscores, so
// "../../etc" turns into the single name ".._.._etc", and ".." alone becomes "_".
TEST_F(PlannerToolsTest, ProjectNameIsOneDirectoryLevel) {
  const fs::path base = home.root() / "checkout";
  const fs::path root = home.root() / "plans-root";
  EXPECT_EQ(get_plan_dir(base, services.data_dir, "../../etc").value(), root / ".._.._etc" / "plans");
  EXPECT_EQ(get_plan_dir(base, services.data_dir, "..").value(), root / "_" / "plans");
  EXPECT_EQ(get_plan_dir(base, services.data_dir, "a\\b").value(), root / "a_b" / "plans");
  // An empty name adds no level at all: the plans sit directly in plans-root/plans.
  EXPECT_EQ(get_plan_dir(base, services.data_dir, "").value(), root / "plans");
  // The explicit length 3 keeps the NUL and the b in the string; built from the literal alone it
  // would end after a.
  EXPECT_FALSE(get_plan_dir(base, services.data_dir, std::string("a\0b", 3)).has_value());

  // The same rule seen through the tools: "../escape" ends up below the plan root as ".._escape",
  // and a project holding a NUL comes back as a refusal, not as an error.
  const Json created = ok(planner_create(services, {{"project", "../escape"}, {"topic", "t"}}));
  EXPECT_EQ(fs::path(created["plan_path"].get<std::string>()).parent_path(), root / ".._escape" / "plans");
  EXPECT_NE(refused(planner_list(services, {{"project", std::string("x\0y", 3)}})).find("NUL"), std::string::npos);
}

TEST_F(PlannerToolsTest, CreateWritesTheDocumentAndPicksAFreeName) {
  // Mixed input in one call: a topic with characters that are dropped from file names, an empty
  // goal_type, and a second task that is not an object. That task is kept and numbered 2 with
  // empty fields, so the numbering still follows the list the caller sent.
  const Json first = ok(planner_create(
      services, {{"topic", "a/b:c?*"}, {"requirement", "req"}, {"goal_type", ""},
                 {"tasks", Json::array({{{"name", "one"}, {"understanding", "u1"}}, "not an object"})}}));
  EXPECT_EQ(first["plan_path"], (plan_dir() / "abc.plan.md").string());
  // The topic is answered as given, although the file name made from it is reduced to "abc".
  EXPECT_EQ(first["plan"]["topic"], "a/b:c?*");
  EXPECT_EQ(first["plan"]["goal_type"], "");
  EXPECT_EQ(first["plan"]["tasks"].dump(),
            R"([{"id":1,"name":"one","understanding":"u1"},{"id":2,"name":"","understanding":""}])");
  const std::string text = read_file(plan_dir() / "abc.plan.md");
  // The document and the answer differ for empty values: the answer keeps goal_type as "", while
  // the document names the default and puts its placeholder where an understanding is empty.
  EXPECT_NE(text.find("- 目标类型: code_generation\n"), std::string::npos);
  EXPECT_NE(text.find("### 方向2: \n\n（待 Leader 补充）\n"), std::string::npos);

  // abc.plan.md is taken by the first plan, so the counter starts at (1) and goes before the
  // .plan.md ending, which the listing and the parser rely on.
  EXPECT_EQ(ok(planner_create(services, {{"topic", "abc"}}))["plan_path"], (plan_dir() / "abc(1).plan.md").string());
  EXPECT_EQ(ok(planner_create(services, {{"topic", "abc"}}))["plan_path"], (plan_dir() / "abc(2).plan.md").string());
  // A topic that is not text counts as not given and becomes "untitled"; one that is text but
  // empty is refused.
  EXPECT_EQ(ok(planner_create(services, {{"topic", 7}}))["plan"]["topic"], "untitled");
  EXPECT_EQ(refused(planner_create(services, {{"topic", ""}})), "topic cannot be empty");
  // Emptiness is judged on the topic as given, not on the file name. "/:*" is therefore accepted,
  // and the name left after dropping its characters is just the ending.
  EXPECT_EQ(ok(planner_create(services, {{"topic", "/:*"}}))["plan_path"], (plan_dir() / ".plan.md").string());
  // A project given as empty text is not replaced by the default "velkor".
  EXPECT_EQ(ok(planner_create(services, {{"project", ""}, {"topic", "t"}}))["plan_path"],
            (home.root() / "plans-root" / "plans" / "t.plan.md").string());
}

TEST_F(PlannerToolsTest, ListReportsStatusNewestFirstAndFilters) {
  // Nothing has been created yet, and a plan folder that is not there gives an empty list, not an
  // error.
  EXPECT_EQ(ok(planner_list(services, Json::object())).dump(), R"({"project":"velkor","count":0,"plans":[]})");
  ok(planner_create(services, {{"topic", "one"}}));
  // Status lines decide what is reported: with both an active and an archived line the plan counts
  // as archived, and in the next file the missing space after the colon makes the line
  // unrecognised, hence "unknown".
  home.dir().write("plans-root/velkor/plans/both.plan.md", "- 状态: active\n- 状态: archived\n");
  home.dir().write("plans-root/velkor/plans/odd.plan.md", "- 状态:archived\n");
  // Neither this file, whose ending is not .plan.md, nor the plan in the archive subfolder is
  // listed, so the count below is 3: one, both and odd.
  home.dir().write("plans-root/velkor/plans/skip.plan.md.bak", "x");
  home.dir().write("plans-root/velkor/plans/archive/old.plan.md", "- 状态: archived\n");
  const Json all = ok(planner_list(services, Json::object()));
  EXPECT_EQ(all["count"], 3);
  // Collected by name, so this comparison does not depend on the order of the listing.
  std::map<std::string, std::string> status;
  for (const Json& p : all["plans"]) status[p["name"]] = p["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"both.plan.md", "archived"}, {"odd.plan.md", "unknown"}, {"one.plan.md", "active"}}));
  EXPECT_EQ(ok(planner_list(services, {{"status", "archived"}}))["count"], 1);
  // A status no plan has filters everything out and is not refused.
  EXPECT_EQ(ok(planner_list(services, {{"status", "done"}}))["count"], 0);

  // A plain file in the folder's place makes reading the directory fail. That comes back as an
  // error in place of an outcome, so the refused helper cannot be used here.
  home.dir().write("plans-root/file-project/plans", "a file where the folder should be");
  auto outcome = planner_list(services, {{"project", "file-project"}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("read dir failed: "));
}

TEST_F(PlannerToolsTest, ParseReadsOnlyPlanDocumentsBelowThePlanRoot) {
  const Json created = ok(planner_create(services, {{"project", "p"}, {"topic", "T"}, {"tasks", Json::array({{{"name", "A"}}})}}));
  const std::string path = created["plan_path"];
  const Json parsed = ok(planner_parse(services, {{"plan_path", path}}));
  // Fields the create call left out come back as the placeholder, because planner_parse reads them
  // from the document, where planner_create wrote it.
  EXPECT_EQ(parsed.dump(),
            R"({"project":"p","topic":"T","requirement":"（待 Leader 补充）","status":"active","goal_type":"code_generation",)"
            R"("context":"（待 Leader 补充）","tasks":[{"id":1,"name":"A","understanding":"（待 Leader 补充）"}],"plan_path":")" +
                path + R"("})");

  home.dir().write("work/secret.txt", "- 状态: active");
  home.dir().write("plans-root/p/plans/notes.md", "x");
  // A directory with the right ending, to show that the name alone is not enough: it gets the same
  // refusal as notes.md.
  fs::create_directories(plan_dir("p") / "dir.plan.md");
  // The link itself lies in the plan folder and has the right ending, but its target does not. It
  // has to be refused, so the check must look at where a path finally leads.
  fs::create_symlink(home.root() / "work" / "secret.txt", plan_dir("p") / "link.plan.md");
  struct Case {
    Json plan_path;
    std::string error_prefix;
  };
  // The expected texts also fix the order of the checks. "missing.plan.md" is reported as not
  // found before its place is considered, and "secret.txt" as outside before its ending is. The
  // path with three ".." climbs from plans-root/p/plans to the home root and then down into work.
  const Case cases[] = {
      {7, "plan_path cannot be empty"},
      {"", "plan_path cannot be empty"},
      {"missing.plan.md", "plan file not found: missing.plan.md"},
      {"secret.txt", "plan_path is outside the plan directory"},
      {(plan_dir("p") / ".." / ".." / ".." / "work" / "secret.txt").string(), "plan_path is outside the plan directory"},
      {(plan_dir("p") / "link.plan.md").string(), "plan_path is outside the plan directory"},
      {(plan_dir("p") / "notes.md").string(), "plan_path must name a .plan.md file"},
      {(plan_dir("p") / "dir.plan.md").string(), "plan_path must name a .plan.md file"},
      {path + std::string("\0x", 2), "plan_path must not contain a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan_path.dump());
    // Both tools take a path from the caller and must refuse alike. planner_archive also rewrites
    // and moves what it is given, so the secret's text is compared once more after the loop.
    for (auto tool : {planner_parse, planner_archive}) {
      EXPECT_TRUE(refused(tool(services, {{"plan_path", c.plan_path}})).starts_with(c.error_prefix));
    }
  }
  EXPECT_EQ(read_file(home.root() / "work" / "secret.txt"), "- 状态: active");
}

TEST_F(PlannerToolsTest, ArchiveMarksAndMovesThePlan) {
  const std::string path = ok(planner_create(services, {{"topic", "done"}}))["plan_path"];
  // An older archived plan of the same name is replaced. Unlike planner_create, planner_archive
  // does not look for a free name, so the destination stays done.plan.md.
  home.dir().write("plans-root/velkor/plans/archive/done.plan.md", "older copy");
  const Json archived = ok(planner_archive(services, {{"plan_path", path}}));
  const fs::path destination = plan_dir() / "archive" / "done.plan.md";
  EXPECT_EQ(archived.dump(), R"({"plan_path":")" + path + R"(","archive_path":")" + destination.string() +
                                 R"(","status":"archived","message":"Plan 已归档到 archive 子目录。"})");
  EXPECT_FALSE(fs::exists(path));
  const std::string text = read_file(destination);
  // The status line is changed in place: the archived line is there and no active one remains
  // beside it.
  EXPECT_NE(text.find("- 状态: archived\n"), std::string::npos);
  EXPECT_EQ(text.find("- 状态: active"), std::string::npos);
  EXPECT_EQ(ok(planner_list(services, Json::object()))["count"], 0);
}

// A plan root named relatively lies below the working directory (an empty one is the working directory); the
// paths the tools report for its plans open in planner_parse and planner_archive, which read relative paths
// from the project folder.
TEST_F(PlannerToolsTest, ReportedPathsOpenWhenThePlanRootIsRelative) {
  // Moves the project folder away from the working directory. A relative path in an answer would
  // then be looked up in the wrong folder by planner_parse, so the tools have to report full
  // paths.
  services.project_dir = [this] { return (home.root() / "project").string(); };
  // An env of nullopt removes the variable and lets the config file decide, whereas "" leaves it
  // set and still takes precedence over the file.
  const struct {
    const char* name;
    std::optional<std::string> env;  // VELKOR_PLAN_DIR
    std::string config;              // checkout/config.toml
    fs::path dir;
  } cases[] = {
      {"VELKOR_PLAN_DIR", "env-plans", "", home.work() / "env-plans" / "velkor" / "plans"},
      {"planner.dir", std::nullopt, "[planner]\ndir = \"cfg-plans\"\n", home.work() / "cfg-plans" / "velkor" / "plans"},
      // Named but empty, the root is the working directory itself.
      {"an empty VELKOR_PLAN_DIR", "", "", home.work() / "velkor" / "plans"},
      {"an empty planner.dir", std::nullopt, "[planner]\ndir = \"\"\n", home.work() / "velkor" / "plans"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home.env().set("VELKOR_PLAN_DIR", c.env);
    home.dir().write("checkout/config.toml", c.config);
    const std::string created = ok(planner_create(services, {{"topic", "relative"}}))["plan_path"];
    EXPECT_EQ(created, (c.dir / "relative.plan.md").string());
    const Json listed = ok(planner_list(services, Json::object()));
    // Stops the test here if the count is off, since the next check indexes the first plan.
    ASSERT_EQ(listed["count"], 1);
    EXPECT_EQ(listed["plans"][0]["path"], created);
    EXPECT_EQ(ok(planner_parse(services, {{"plan_path", created}}))["topic"], "relative");
    // Archiving also clears the name for the next pass. The last two cases share one folder, so
    // without it the fourth planner_create would find relative.plan.md taken and answer
    // relative(1).plan.md.
    EXPECT_EQ(ok(planner_archive(services, {{"plan_path", created}}))["archive_path"],
              (c.dir / "archive" / "relative.plan.md").string());
  }
}

TEST_F(PlannerToolsTest, RegisteredToolsCarryNoPermissionCategory) {
  tools::ToolRegistry registry;
  register_planner_tools(registry, services);
  for (const char* name : {"planner_list", "planner_parse", "planner_create", "planner_archive"}) {
    // get answers a null pointer for an unknown name, so the pointer is checked before it is read.
    const tools::ToolDef* def = registry.get(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_EQ(def->category, ToolCategory::General) << name;
    EXPECT_EQ(def->parameters["type"], "object") << name;
  }
  // The model reads each property's keys in this order.
  std::vector<std::string> keys;
  // items() walks the keys as they are stored. A JSON type that sorts its keys would give
  // description, items, type and fail the comparison.
  for (const auto& [key, value] : registry.get("planner_create")->parameters["properties"]["tasks"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "description", "items"}));
  keys.clear();
  for (const auto& [key, value] : registry.get("planner_create")->parameters["properties"]["goal_type"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "enum", "default", "description"}));
  // Goes through the registry and not the function itself, which shows that the registered tool
  // works with the fixture's services. The space in the topic is kept in the file name.
  auto outcome = registry.execute("planner_create", {{"topic", "via registry"}}, {});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->success);
  EXPECT_TRUE(fs::exists(plan_dir() / "via registry.plan.md"));
}

}  // namespace
}  // namespace velkor::planner
