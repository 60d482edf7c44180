/*
 * Checks how the program's folders are chosen from environment variables, the executable's place,
 * the working directory and what exists on disk. Tests that depend on the environment create a
 * TempHome first and change variables through its env(), so lookups start from a known home.
 * Resolvers such as resolve_project_root_from and handoff_root_from take their starting points as
 * arguments instead, which lets a test build a small tree and pass it in. Within a test, later
 * checks often rely on variables and files left by earlier steps, so the order of statements
 * matters.
 */
#include "utils/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../support/log_capture.hpp"
#include "../support/temp_env.hpp"
#include "utils/data_folder.hpp"

namespace velkor {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::TempHome;

TEST(HomeAndOsDirs, FollowHomeAndXdgVariables) {
  TempHome home;
  EXPECT_EQ(home_dir(), home.home());
  EXPECT_EQ(os_data_dir(), home.data_home());
  EXPECT_EQ(config_dir(), home.config_home() / "velkor");

  // Relative XDG values are not trusted; the home-relative default applies.
  home.env().set("XDG_DATA_HOME", "rel/data");
  home.env().set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(os_data_dir(), home.home() / ".local/share");
  EXPECT_EQ(config_dir(), home.home() / ".config/velkor");

  // An empty HOME is still "set": paths under it become relative, as the preferences file expects.
  home.env().set("HOME", "");
  EXPECT_EQ(home_dir(), fs::path(""));
  // XDG_DATA_HOME is still relative and XDG_CONFIG_HOME still unset here, so both answers depend
  // on HOME alone. An empty HOME yields no data folder at all, while config_dir() takes "." as its
  // base and drops the ".config" part.
  EXPECT_EQ(os_data_dir(), std::nullopt);
  EXPECT_EQ(config_dir(), fs::path("./velkor"));

  // USERPROFILE is the next source once HOME is absent, and "." is the last. The empty HOME above
  // did not count as absent: it was returned as it stood.
  home.env().set("HOME", std::nullopt);
  home.env().set("USERPROFILE", "/users/u");
  EXPECT_EQ(home_dir(), fs::path("/users/u"));
  home.env().set("USERPROFILE", std::nullopt);
  EXPECT_EQ(home_dir(), fs::path("."));
}

// Blankness is judged without the spaces, but a value that passes is used with them: " /x " stays
// " /x ", which is a relative path because it does not begin with a slash. Relative overrides are
// accepted too, unlike a relative XDG_DATA_HOME.
TEST(DataDir, OverrideIsUsedUntrimmedAndBlankIsIgnored) {
  TempHome home;
  home.env().set("VELKOR_DATA_DIR", "   ");
  EXPECT_EQ(velkor_data_dir(), home.data_home() / "velkor/runtime");
  home.env().set("VELKOR_DATA_DIR", " /x ");
  EXPECT_EQ(velkor_data_dir(), fs::path(" /x "));
  home.env().set("VELKOR_DATA_DIR", "rel/data");
  EXPECT_EQ(velkor_data_dir(), fs::path("rel/data"));
}

TEST(DataDir, WithoutOsDataDirFallsBackToProjectRoot) {
  TempHome home;
  // Both variables have to go. With HOME left in place, os_data_dir() would still answer with its
  // .local/share folder and the project root would not be reached.
  home.env().set("XDG_DATA_HOME", std::nullopt);
  home.env().set("HOME", std::nullopt);
  home.env().set("VELKOR_SOURCE_DIR", home.root().string());
  home.dir().write("CMakeLists.txt", "");
  EXPECT_EQ(velkor_data_dir(), home.root() / ".velkor");
}

TEST(PluginRootCandidates, EnvironmentCandidatesAreTrimmedAndDataDirComesLast) {
  TempHome home;
  home.env().set("VELKOR_PLUGIN_DIR", " /x ");
  home.env().set("VELKOR_WORKSPACE", " /w ");
  auto cands = plugin_root_candidates();
  // The indexing below needs two environment candidates and a separate last one, so the test stops
  // here if the list is shorter.
  ASSERT_GE(cands.size(), 3u);
  EXPECT_EQ(cands[0].path, fs::path("/x"));
  EXPECT_EQ(cands[0].label, "VELKOR_PLUGIN_DIR");
  EXPECT_TRUE(cands[0].create);
  EXPECT_EQ(cands[1].path, fs::path("/w/plugin"));
  EXPECT_EQ(cands[1].label, "VELKOR_WORKSPACE");
  EXPECT_TRUE(cands[1].create);
  EXPECT_EQ(cands.back().path, home.data_home() / "velkor/runtime/plugin");
  EXPECT_EQ(cands.back().label, "data-dir");
  EXPECT_TRUE(cands.back().create);
  // Everything between the environment entries and the data folder may be used only if it already
  // exists. Writing the bound as i + 1 < size() leaves out the last entry without subtracting from
  // an unsigned size.
  for (std::size_t i = 2; i + 1 < cands.size(); ++i) EXPECT_FALSE(cands[i].create) << cands[i].label;

  // A value of spaces alone adds no candidate, so some other source moves to the front.
  home.env().set("VELKOR_PLUGIN_DIR", "  ");
  home.env().set("VELKOR_WORKSPACE", std::nullopt);
  EXPECT_NE(plugin_root_candidates().front().label, "VELKOR_PLUGIN_DIR");
}

TEST(PickPluginRoot, TakesFirstUsableCandidateAndLeavesNoProbe) {
  TempDir dir;
  auto blocker = dir.write("a-file", "x");  // a regular file: nothing can be created under it
  const std::vector<PluginRootCandidate> cands = {
      {blocker / "plugin", "VELKOR_PLUGIN_DIR", true},  // creation fails
      {dir / "absent", "dev-checkout", false},           // missing and may not be created
      {dir / "new/nested/plugin", "VELKOR_WORKSPACE", true},
      {dir / "later", "data-dir", true},
  };
  // Candidates are tried in order and the search ends at the first usable one. Here the third
  // wins, with its missing parent folders created on the way.
  auto root = pick_plugin_root(cands, dir / "fallback");
  EXPECT_EQ(root, dir / "new/nested/plugin");
  EXPECT_TRUE(fs::is_directory(root));
  // These checks cover side effects: no probe file stays in the chosen root, a candidate that may
  // not be created is not created, and the candidate after the winner is left untouched.
  EXPECT_FALSE(fs::exists(root / ".velkor-write-probe"));
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_FALSE(fs::exists(dir / "later"));
}

TEST(PickPluginRoot, ExistingFolderIsUsedWithoutCreateAndFallbackIsUntested) {
  TempDir dir;
  fs::create_directories(dir / "exe/plugin");
  EXPECT_EQ(pick_plugin_root({{dir / "exe/plugin", "exe-relative", false}}, dir / "fb"), dir / "exe/plugin");

  // The fallback also lies under a regular file, so it could not be created, yet it is returned. A
  // caller therefore cannot take the returned path as proof that the folder exists.
  auto blocker = dir.write("f", "x");
  auto root = pick_plugin_root({{blocker / "p", "VELKOR_PLUGIN_DIR", true}}, blocker / "fallback");
  EXPECT_EQ(root, blocker / "fallback");
}

TEST(PickPluginRoot, WhenEveryCandidateFailsOneErrorLineNamesThemAll) {
  TempDir dir;
  testing::LogCapture logs;
  auto blocker = dir.write("f", "x");
  const std::vector<PluginRootCandidate> cands = {
      {blocker / "p", "VELKOR_PLUGIN_DIR", true},
      {dir / "absent", "dev-checkout", false},
  };
  EXPECT_EQ(pick_plugin_root(cands, blocker / "fallback"), blocker / "fallback");
  // Comparing the whole list proves there is exactly one error message. It names the candidate
  // that was skipped for being absent as well as the one whose creation failed, in the order
  // tried.
  EXPECT_EQ(logs.messages("ERROR"),
            std::vector<std::string>{"[utils] 无可写的 plugin 根目录，候选: [(\"" + (blocker / "p").string() +
                                     "\", \"VELKOR_PLUGIN_DIR\"), (\"" + (dir / "absent").string() +
                                     "\", \"dev-checkout\")]；回退 \"" + (blocker / "fallback").string() + "\""});
}

TEST(PluginRoot, IsResolvedOncePerDataFolder) {
  TempHome home;
  home.env().set("VELKOR_PLUGIN_DIR", (home.root() / "first").string());
  const auto first = DataFolder::from_environment();
  EXPECT_FALSE(fs::exists(home.root() / "first")) << "nothing is created before the plugin root is asked for";
  // Asking for the root is what creates the folder; the answer then stays fixed for this
  // DataFolder.
  EXPECT_EQ(first->plugin_root(), home.root() / "first");
  EXPECT_TRUE(fs::is_directory(home.root() / "first"));
  // The workspace is the parent of the plugin root, so <root>/first gives <root>.
  EXPECT_EQ(first->workspace_root(), home.root());

  // A later change of the environment is not seen by a folder already resolved, only by a new one.
  home.env().set("VELKOR_PLUGIN_DIR", (home.root() / "second").string());
  EXPECT_EQ(first->plugin_root(), home.root() / "first");
  const auto second = DataFolder::from_environment();
  EXPECT_EQ(second->plugin_root(), home.root() / "second");
  EXPECT_EQ(second->knowledge_docs_root(), home.root() / "second/knowledge");
  EXPECT_TRUE(fs::is_directory(home.root() / "second/knowledge"));
}

// A folder under one root keeps every file of the program there, whatever the environment says.
TEST(DataFolder, UnderOneRootIgnoresTheEnvironment) {
  TempHome home;
  // These point outside the folder's own root, so a path taken from the environment by mistake
  // would fail a comparison below.
  home.env().set("VELKOR_DATA_DIR", (home.root() / "env-data").string());
  home.env().set("VELKOR_PLUGIN_DIR", (home.root() / "env-plugin").string());
  TempDir root;
  const auto folder = DataFolder::under(root.path());
  struct Case {
    const char* name;
    fs::path got;
    fs::path expected;
  };
  const Case cases[] = {
      {"data", folder->data(), root / "data"},
      {"config", folder->config(), root / "config"},
      {"home", folder->home(), root / "home"},
      {"os data", folder->os_data().value_or(""), root / "share"},
      {"project", folder->project_root(), root / "project"},
      {"plugin", folder->plugin_root(), root / "workspace/plugin"},
      {"workspace", folder->workspace_root(), root / "workspace"},
      {"knowledge", folder->knowledge_docs_root(), root / "workspace/plugin/knowledge"},
      {"index", folder->knowledge_index_dir(), root / "data/index"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  // The plugin root has been asked for by now, so this folder would exist if the variable had been
  // followed.
  EXPECT_FALSE(fs::exists(home.root() / "env-plugin"));
}

TEST(PluginRoot, WithNothingElseUsableLandsInDataDir) {
  TempHome home;
  // Only the data-dir candidate can be created; the checkout and exe candidates need an existing folder.
  auto cands = plugin_root_candidates();
  // back() relies on the data folder being the last candidate. Leaving out the rest keeps the
  // result independent of the checkout the tests run from.
  std::vector<PluginRootCandidate> only_data = {cands.back()};
  EXPECT_EQ(pick_plugin_root(only_data, home.root() / "unused"), home.data_home() / "velkor/runtime/plugin");
  EXPECT_TRUE(fs::is_directory(home.data_home() / "velkor/runtime/plugin"));
}

// Builds root/l1/l2/.../lN and returns the deepest folder.
fs::path make_chain(const fs::path& root, int depth) {
  fs::path p = root;
  // A depth of 0 adds nothing and gives root itself.
  for (int i = 1; i <= depth; ++i) p /= "l" + std::to_string(i);
  fs::create_directories(p);
  return p;
}

// Where older versions read some plugin files: `plugin` beside a plugin root of another name.
TEST(PluginRoot, EarlierPlaceIsPluginBesideARootOfAnotherName) {
  // A trailing slash must not change the answer: the parent_path() of "/x/addons/" is "/x/addons",
  // which would put `plugin` inside the root rather than beside it. "/" has no name to replace, so
  // it has no earlier place.
  const struct {
    const char* root;
    std::optional<fs::path> earlier;
  } rows[] = {
      {"/x/addons", fs::path("/x/plugin")},
      {"/x/addons/", fs::path("/x/plugin")},
      {"/x/plugin", std::nullopt},
      {"/x/plugin/", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(earlier_plugin_root(row.root), row.earlier) << row.root;
}

// A plugin file is the one in the plugin root unless only the older place holds it; a link counts as what it
// leads to, so one that leads nowhere leaves the older file in view.
TEST(PluginRoot, AFileIsTheOlderOneOnlyWhenThePluginRootLacksIt) {
  TempDir dir;
  const fs::path root = dir / "addons";
  const fs::path old = dir / "plugin";
  const fs::path file = "ui-maps/im/Mail.json";
  const struct {
    const char* name;
    bool own;
    bool earlier;
    const char* own_link;  // the plugin root's file is a link to this, when given
    bool in_older;
  } rows[] = {
      {"only new", true, false, nullptr, false},
      {"only old", false, true, nullptr, true},
      {"both", true, true, nullptr, false},
      {"neither", false, false, nullptr, false},
      {"a link to a file", false, true, "target.json", false},
      {"a link that leads nowhere", false, true, "missing.json", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one temporary folder, so both trees are cleared to keep a file or link of one
    // row out of the next.
    fs::remove_all(root);
    fs::remove_all(old);
    if (row.own) dir.write(root / file, "{}");
    if (row.earlier) dir.write(old / file, "{}");
    if (row.own_link) {
      dir.write(root / "target.json", "{}");
      fs::create_directories((root / file).parent_path());
      // The target is built from root because a bare name would be resolved from the link's own
      // folder, ui-maps/im. Only target.json is written, so the link to missing.json dangles.
      fs::create_symlink(root / row.own_link, root / file);
    }
    // With no file in either place the answer is the path in the plugin root, so a returned path
    // need not exist.
    EXPECT_EQ(settled_plugin_file(root, file), (row.in_older ? old : root) / file);
  }
}

TEST(ProjectRoot, ExecutableSearchClimbsSixFoldersAtMost) {
  TempDir dir;
  auto deep = make_chain(dir.path(), 7);  // exe lives in l7
  auto exe = deep / "velkor";
  auto empty_cwd = dir / "elsewhere";
  fs::create_directories(empty_cwd);

  // Manifest in the fifth parent of the exe's folder (l2): found.
  dir.write("l1/l2/CMakeLists.txt", "");
  // The exe's own folder counts as the first of the six: l7, l6, l5, l4, l3, l2. That leaves l1 as
  // the seventh, out of reach in the next step.
  EXPECT_EQ(resolve_project_root_from(std::nullopt, exe, empty_cwd), dir / "l1/l2");

  // Only in the sixth parent (l1): not found, so the search falls through to the working directory.
  fs::remove(dir / "l1/l2/CMakeLists.txt");
  dir.write("l1/CMakeLists.txt", "");
  EXPECT_EQ(resolve_project_root_from(std::nullopt, exe, empty_cwd), empty_cwd);
}

TEST(ProjectRoot, PackageDirClimbsFourFoldersElseIsReturnedAsIs) {
  TempDir dir;
  auto pkg = make_chain(dir.path(), 4);
  dir.write("l1/CMakeLists.txt", "");  // third ancestor of l4
  EXPECT_EQ(resolve_project_root_from(pkg, std::nullopt, dir.path()), dir / "l1");
  fs::remove(dir / "l1/CMakeLists.txt");
  dir.write("CMakeLists.txt", "");  // fourth ancestor: out of reach
  // The working directory passed here holds the manifest, yet pkg comes back: once a package
  // folder is given, a failed climb does not go on to the working directory. The four folders
  // looked at are l4, l3, l2 and l1.
  EXPECT_EQ(resolve_project_root_from(pkg, std::nullopt, dir.path()), pkg);
}

TEST(ProjectRoot, WorkingDirectoryMarkersAndFallback) {
  TempDir dir;
  auto cwd = make_chain(dir.path(), 3);
  EXPECT_EQ(resolve_project_root_from(std::nullopt, std::nullopt, cwd), cwd);
  dir.write("l1/README.md", "");
  EXPECT_EQ(resolve_project_root_from(std::nullopt, std::nullopt, cwd), dir / "l1");
  fs::create_directories(dir / "l1/l2/.git");
  // The nearest marked folder wins: from l3, the .git in l2 is met before the README.md in l1.
  EXPECT_EQ(resolve_project_root_from(std::nullopt, std::nullopt, cwd), dir / "l1/l2");
  dir.write("CMakeLists.txt", "");  // the manifest search runs before the marker search
  EXPECT_EQ(resolve_project_root_from(std::nullopt, std::nullopt, cwd), dir.path());
}

// The project folder is trimmed before use, and a blank one counts as none. An absolute user path
// ignores it, while a relative one is joined to it.
TEST(WorkRoot, ProjectDirWinsOverWorkingDirectory) {
  TempHome home;
  EXPECT_EQ(work_root(""), fs::current_path());
  EXPECT_EQ(work_root("   "), fs::current_path());
  EXPECT_EQ(work_root(" /home/u/p "), fs::path("/home/u/p"));
  EXPECT_EQ(resolve_user_path("/etc/hosts", " /home/u/p "), fs::path("/etc/hosts"));
  EXPECT_EQ(resolve_user_path("notes/a.md", " /home/u/p "), fs::path("/home/u/p/notes/a.md"));
  EXPECT_EQ(resolve_user_path("notes/a.md", ""), fs::current_path() / "notes/a.md");
}

// Backslashes split names here even where the platform's own paths do not. Outer spaces and
// trailing separators are dropped, inner spaces are kept, and text with no name in it gives an
// empty string.
TEST(DirDisplayName, LastComponentWithEitherSeparator) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/My Project/", "My Project"}, {"", ""}, {"///", ""}, {"C:\\work\\app\\", "app"},
      {"  /a/b  ", "b"},                      {"plain", "plain"},    {"/a\\b/c", "c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dir_display_name(in), out) << in;
}

TEST(HandoffRoot, InsideDataDirOrBesideWorkspace) {
  struct Case {
    const char* plugin;
    const char* data;
    const char* expected;
  };
  // A plugin root inside the data folder puts the handoff folder directly in the data folder. One
  // outside gets .velkor/handoff beside it, so /w/plugin gives /w/.velkor/handoff. The last two
  // rows have no parent folder to place it in and use the data folder again.
  const Case cases[] = {
      {"/d/.velkor/plugin", "/d/.velkor", "/d/.velkor/handoff"},
      {"/d/.velkor/plugin", "/d/.velkor/", "/d/.velkor/handoff"},
      {"/w/plugin", "/d/.velkor", "/w/.velkor/handoff"},
      {"/w/plugin/", "/d/.velkor", "/w/.velkor/handoff"},
      {"/d/.velkorx/plugin", "/d/.velkor", "/d/.velkorx/.velkor/handoff"},  // a name prefix is not "inside"
      {"/", "/d", "/d/handoff"},
      {"plugin", "/d", "/d/handoff"},
  };
  for (const auto& c : cases) EXPECT_EQ(handoff_root_from(c.plugin, c.data), fs::path(c.expected)) << c.plugin;
}

TEST(KnowledgeFolders, CreatedWhenPossibleAndReturnedAnyway) {
  TempHome home;
  EXPECT_EQ(knowledge_docs_root_at(home.root() / "p"), home.root() / "p/knowledge");
  EXPECT_TRUE(fs::is_directory(home.root() / "p/knowledge"));
  auto blocker = home.dir().write("file", "x");
  // A regular file stands where the parent folder should be, so creation fails, but the path is
  // returned without an error.
  EXPECT_EQ(knowledge_docs_root_at(blocker), blocker / "knowledge");
  const auto folder = DataFolder::from_environment();
  EXPECT_EQ(folder->knowledge_index_dir(), home.data_home() / "velkor/runtime/index");
  // Unlike the docs folder, the index folder is only named; asking for it does not create it.
  EXPECT_FALSE(fs::exists(folder->knowledge_index_dir()));
}

TEST(AutomationLockDir, InOsDataDirElseWorkingDirectory) {
  TempHome home;
  EXPECT_EQ(automation_lock_dir(), home.data_home() / "Velkor/velkor-mcp");
  home.env().set("XDG_DATA_HOME", std::nullopt);
  home.env().set("HOME", std::nullopt);
  // With no OS data folder this uses the working directory, where velkor_data_dir() would turn to
  // the project root. The capital V also keeps it apart from velkor/runtime on a case-sensitive
  // file system.
  EXPECT_EQ(automation_lock_dir(), fs::current_path() / "Velkor/velkor-mcp");
}

TEST(PathComponents, OnlySinglePlainNamesPass) {
  // The names are std::string with an explicit length for the NUL case, since a plain literal
  // would end at "a" and pass as a good name. The longest name accepted is 255 bytes; 256 is
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {"notes", true},       {"My Project-9d6ae802", true}, {"项目", true},   {".hidden", true},
      {"", false},           {".", false},                  {"..", false},   {"a/b", false},
      {"../x", false},       {"a\\b", false},               {"a\nb", false}, {std::string("a\0b", 3), false},
      {std::string(255, 'a'), true},                        {std::string(256, 'a'), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_safe_path_component(name), ok) << name;

  EXPECT_EQ(child_path("/base", "wf-1").value(), fs::path("/base/wf-1"));
  auto bad = child_path("/base", "../etc");
  // The test must stop here if a path came back, because there would be no error to read on the
  // next line.
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().to_string().find("../etc"), std::string::npos);
}

}  // namespace
}  // namespace velkor
