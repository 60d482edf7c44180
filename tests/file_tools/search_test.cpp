#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "file_tools/glob_pattern.hpp"
#include "file_tools/ignore_rules.hpp"
#include "file_tools/required_literal.hpp"
#include "file_tools/search.hpp"
#include "file_tools/walker.hpp"
#include "file_tools/write_tools.hpp"
#include "file_tools_fixture.hpp"
#include "utils/process.hpp"

namespace velkor::file_tools::testing {
namespace {

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : split_lines(text)) out.emplace_back(l);
  return out;
}

TEST(GlobPatternTest, CompileErrorsCarryTheirPositionAndText) {
  struct Case {
    const char* pattern;
    const char* error;  // "" when it compiles
  };
  const Case cases[] = {
      {"[", "Pattern syntax error near position 0: invalid range pattern"},
      {"a[b", "Pattern syntax error near position 1: invalid range pattern"},
      {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
      {"***", "Pattern syntax error near position 2: wildcards are either regular `*` or recursive `**`"},
      {"a**", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"**a", "Pattern syntax error near position 2: recursive wildcards must form a single path component"},
      {"a/**b", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
      {"a/**/b", ""}, {"**", ""}, {"[]]", ""}, {"[!a]x", ""}, {"*.rs", ""},
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    EXPECT_EQ(p ? std::string() : p.error().text(), c.error) << c.pattern;
  }
}

TEST(GlobPatternTest, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.rs", "main.rs", true},       {"src/*.rs", "src/a/b.rs", true},  {"*.rs", "main.RS", false},
      {"a/**/b", "a/b", true},         {"a/**/b", "a/x/y/b", true},       {"a/**/b", "ab", false},
      {"**/x", "x", true},             {"**/x", "d/e/x", true},           {"a/**", "a/", true},
      {"?.txt", "é.txt", true},        {"[a-c]x", "bx", true},            {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},         {"[]]", "]", true},                {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},        {"", "", true},                    {"", "x", false},
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

// A repository whose ignore rules cover the cases that trip hand-written matchers; every path is judged by
// our rules and by git itself.
TEST(IgnoreRulesTest, AgreeWithGitCheckIgnore) {
  velkor::testing::TempHome home;
  const fs::path repo = home.root() / "repo";
  fs::create_directories(repo);
  ASSERT_TRUE(run_capture("git", {"-C", repo.string(), "init", "-q"}, std::chrono::seconds(30)));
  const auto put = [&](const std::string& rel, const std::string& content) {
    fs::create_directories((repo / rel).parent_path());
    std::ofstream(repo / rel) << content;
  };
  put(".gitignore",
      "*.log\n!keep.log\n/build/\ndocs/*.tmp\n**/cache\nout/**/gen.c\n\\#hash\ntrail\\ \n# comment\n*.o \nfoo/\n[a-c]x.txt\n");
  put("sub/.gitignore", "local.txt\n!*.log\n/anchored.md\n");
  put(".git/info/exclude", "secret.*\n");
  const std::vector<std::string> files = {
      "a.log",          "keep.log",       "sub/b.log",     "build/x.c",     "sub/build/y.c", "docs/a.tmp",
      "docs/d/a.tmp",   "a/b/cache/z",    "cache/z",       "out/gen.c",     "out/a/b/gen.c", "#hash",
      "trail ",         "trail",          "m.o",           "foo/f",         "bar/foo",       "ax.txt",
      "dx.txt",         "sub/local.txt",  "local.txt",     "sub/anchored.md", "anchored.md", "sub/deep/anchored.md",
      "secret.key",     "sub/secret.txt", "plain.txt"};
  for (const auto& f : files) put(f, "x\n");

  // Ours: what the walk reaches.
  std::set<std::string> walked;
  WalkOptions options;
  options.skip_hidden = false;
  options.global_excludes = home.root() / "no-global";
  walk(repo, options, [&](const WalkEntry& e) {
    walked.insert(fs::relative(e.path, repo).string());
    return true;
  });
  for (const auto& f : files) {
    auto git = run_capture("git", {"-C", repo.string(), "check-ignore", "-q", "--no-index", f}, std::chrono::seconds(30));
    ASSERT_TRUE(git);
    const bool git_ignores = git->status.code == 0;
    EXPECT_EQ(!walked.contains(f), git_ignores) << f;
  }
}

TEST(IgnoreRulesTest, ParsedRules) {
  const auto rules = IgnoreFile::parse("# c\n\n!neg\ndir/\n/root\na/b\nsp\\ \nsp2  \n/\n");
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_TRUE(rules[0].negated);
  EXPECT_TRUE(rules[1].dir_only && !rules[1].anchored);
  EXPECT_TRUE(rules[2].anchored && rules[2].pattern == "root");
  EXPECT_TRUE(rules[3].anchored);
  EXPECT_EQ(rules[4].pattern, "sp\\ ");
  EXPECT_EQ(rules[5].pattern, "sp2");
  EXPECT_FALSE(wildmatch("a*", "a/b"));
  EXPECT_TRUE(wildmatch("[[:digit:]]x", "7x"));
}

// Patterns of many "**" against deep paths: each position is worked out once, so these answer at once
// (tried afresh every time, the no-match cases take longer than any test may wait).
TEST(IgnoreRulesTest, ManyDoubleStarsAnswerWithoutRetryingPositions) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    std::string pattern;
    std::string path;
    bool matches;
  } cases[] = {
      {repeat("**/", 30) + "x", repeat("a/", 60) + "x", true},
      {repeat("**/", 30) + "x", repeat("a/", 60) + "y", false},
      {repeat("**/a/", 15) + "b", repeat("a/", 60) + "c", false},
      {repeat("**/a*/", 15) + "b", repeat("ab/", 40) + "b", true},
      {repeat("**/*/", 20) + "z", repeat("q/", 50) + "zz", false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildmatch(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
}

// The tables of positions agree with git itself: random patterns of "**", single stars and names against
// random paths, each pattern put in a .gitignore and the paths asked of `git check-ignore`. The last
// component "x" occurs nowhere else, so no folder of a path is ignored in its own right.
class WildmatchAgainstGit : public FileToolsTest {};

TEST_F(WildmatchAgainstGit, RandomDoubleStarPatternsAgree) {
  ASSERT_TRUE(run_capture("git", {"init", "-q", root().string()}, std::chrono::seconds(30)));
  std::mt19937 random(83);
  const std::vector<std::string> pattern_parts{"**/", "**/", "a/", "*/", "a*/", "?/", "**/a/", "[ab]*/"};
  const std::vector<std::string> path_parts{"a/", "ab/", "b/", "ba/"};
  std::vector<std::string> paths{"x"};
  for (int i = 0; i < 60; ++i) {
    std::string path;
    for (std::size_t n = random() % 7; n > 0; --n) path += path_parts[random() % path_parts.size()];
    paths.push_back(path + "x");
  }
  for (int round = 0; round < 40; ++round) {
    std::string pattern;
    for (std::size_t n = 1 + random() % 6; n > 0; --n) pattern += pattern_parts[random() % pattern_parts.size()];
    pattern += "x";
    write(".gitignore", pattern + "\n");
    std::vector<std::string> args{"-C", root().string(), "check-ignore", "--no-index", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto git = run_capture("git", args, std::chrono::seconds(30));
    ASSERT_TRUE(git) << git.error().to_string();
    const auto ignored = output_lines(git->out);
    const std::set<std::string> by_git(ignored.begin(), ignored.end());
    for (const std::string& path : paths) {
      EXPECT_EQ(wildmatch(pattern, path), by_git.contains(path)) << pattern << " ~ " << path;
    }
  }
}

// The smallest lines that cost seconds and a hundred megabytes per match: a run of "**/" and a long
// alternation of "**/" with a name, against a path of a thousand folders. They answer as git would.
TEST(IgnoreRulesTest, LongRunsOfDoubleStarsOnDeepPaths) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string deep = repeat("a/", 1000);
  EXPECT_TRUE(wildmatch(repeat("**/", 1300) + "x", deep + "x"));
  EXPECT_FALSE(wildmatch(repeat("**/", 1300) + "x", deep + "y"));
  EXPECT_FALSE(wildmatch(repeat("**/a/", 800) + "b", deep + "c"));
  EXPECT_TRUE(wildmatch(repeat("**/a/", 800) + "b", deep + "b"));
  EXPECT_FALSE(wildmatch(repeat("**/a/", 1001) + "b", deep + "b"));
  EXPECT_TRUE(IgnoreFile::parse(repeat("**/", 1400)).empty()) << "a line over the limit is skipped";
}

// A "**/" first tries no folder, then each folder below: whichever of the two decides, the answer is git's.
// Each row: pattern, then the paths it matches, then after "|" the paths it does not.
TEST(IgnoreRulesTest, DoubleStarsMatchNoFolderOrAnyNumberOfThem) {
  const std::vector<std::vector<std::string>> rows = {
      {"**/b", "b", "a/b", "|", "ab", "a/ab", "a/b/c"},
      {"a/**/b", "a/b", "a/x/y/b", "|", "ab", "a/xb"},
      {"**/a/**/b", "a/b", "x/a/y/b", "|", "b", "a/a", "a/bb"},
      {"**/a/b", "a/a/b", "a/b/a/b", "|", "a/c/b"},
      {"**/a/b/c", "|", "a/b"},
      {"**/a/**/b/c", "a/b/x/a/b/c", "|", "a/b/x"},
      {"**\\/b", "a/b", "|", "b"},
      {"x**/b", "xy/b", "|", "x/y/b"},
      {"**x/b", "ax/b", "|", "a/x/b"},
      {"**/*a/**/?", "ba/c", "|", "ba/cd"},
      {"**/[ab]/**/b", "c/a/d/b", "|", "c/c/d/b"},
      {"a/**", "a/", "a/b/c", "|", "a"},
      {"**/a/", "a/", "|", "a"},
      {"**/a/**/", "a/b/", "|", "a/b"},
  };
  for (const auto& row : rows) {
    bool matches = true;
    for (std::size_t i = 1; i < row.size(); ++i) {
      if (row[i] == "|") {
        matches = false;
        continue;
      }
      EXPECT_EQ(wildmatch(row[0], row[i]), matches) << row[0] << " ~ " << row[i];
    }
  }
}

class SearchTools : public FileToolsTest {};

TEST_F(SearchTools, GlobFindsByNameOrRelativePath) {
  write("src/main.rs", "");
  write("src/a/b.rs", "");
  write(".hidden/x.rs", "");
  write(".env", "");
  std::string deep = "d";
  for (int i = 0; i < 10; ++i) deep += "/d";
  write(deep + "/deep.rs", "");
  const fs::path base = root() / ".";
  auto lines = output_lines(ok(glob_tool, {{"patterns", {"*.rs"}}}));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"(2 files)", (base / "src/a/b.rs").string(), (base / "src/main.rs").string()}));
  EXPECT_EQ(ok(glob_tool, {{"patterns", {"src/*.rs"}}, {"path", "."}}).ends_with("(2 files)"), true);
  EXPECT_EQ(ok(glob_tool, {{"patterns", {"a"}}, {"path", "src"}}), (root() / "src/a").string() + "\n(1 file)");
  EXPECT_EQ(ok(glob_tool, {{"patterns", {"src"}}, {"path", "src"}}), (root() / "src").string() + "\n(1 file)");
  EXPECT_EQ(ok(glob_tool, {{"patterns", {"*.none"}}}), "No files found.");
  EXPECT_EQ(refused(glob_tool, {{"patterns", "*.rs"}}), "No patterns provided");
  EXPECT_EQ(refused(glob_tool, {{"patterns", {1, 2}}}), "No patterns provided");
  EXPECT_EQ(error(glob_tool, {{"patterns", {"*.rs", "["}}}),
            "invalid glob pattern: Pattern syntax error near position 0: invalid range pattern");
}

TEST_F(SearchTools, GrepLimitsAndSkips) {
  std::string eleven;
  for (int i = 1; i <= 11; ++i) eleven += "hit " + std::to_string(i) + "\r\n";
  write("many.txt", eleven);
  write("notes.PNG", "hit png\n");
  write("pic.png", "hit png\n");
  write("archive.tar.gz", "hit gz\n");
  write("bad.txt", "hit \xff\n");
  write("exact.txt", std::string(1'000'000 - 5, 'a') + "hit\n\n");
  write("over.txt", std::string(1'000'001 - 5, 'a') + "hit\n\n");
  write(".env", "hit hidden\n");
  const fs::path base = root() / ".";
  const auto lines = output_lines(ok(grep_tool, {{"pattern", "hit"}, {"head_limit", 100}}));
  std::set<std::string> files;
  std::size_t from_many = 0;
  for (const auto& l : lines) {
    if (l.starts_with("(")) continue;
    files.insert(l.substr(0, l.find(':')));
    if (l.starts_with((base / "many.txt").string())) ++from_many;
    EXPECT_EQ(l.find('\r'), std::string::npos);
  }
  EXPECT_EQ(from_many, 10u);
  EXPECT_EQ(files, (std::set<std::string>{(base / "many.txt").string(), (base / "notes.PNG").string(),
                                          (base / "exact.txt").string(), (base / ".env").string()}));
  // many.txt's eleventh line is counted but not shown.
  EXPECT_EQ(lines.back(), "(showing 13 of 14 matching lines in 4 files; the result is cut, at most 10 lines per file are "
                          "shown. Raise head_limit or narrow the pattern or path to see more)");
  EXPECT_EQ(output_lines(ok(grep_tool, {{"pattern", "hit"}, {"head_limit", 3}})).back(),
            "(showing 3 of 14 matching lines in 4 files; the result is cut at head_limit=3, at most 10 lines per file "
            "are shown. Raise head_limit or narrow the pattern or path to see more)");
  EXPECT_EQ(output_lines(ok(grep_tool, {{"pattern", "hit 1[01]"}, {"path", "many.txt"}})).back(), "(2 matches)");
  EXPECT_EQ(ok(grep_tool, {{"pattern", "hit 1\\b"}, {"path", "many.txt"}}), (root() / "many.txt").string() + ":1: hit 1\n(1 match)");
  EXPECT_EQ(ok(grep_tool, {{"pattern", "hit"}, {"head_limit", 0}}), "No matches found.");
  EXPECT_EQ(ok(grep_tool, {{"pattern", "HIT 3"}, {"path", "many.txt"}, {"-i", "true"}}), "No matches found.");
  EXPECT_EQ(ok(grep_tool, {{"pattern", "HIT 3"}, {"path", "many.txt"}, {"-i", true}, {"-n", false}}),
            (root() / "many.txt").string() + ":3: hit 3\n(1 match)");
  EXPECT_TRUE(error(grep_tool, {{"pattern", "(unclosed"}}).starts_with("invalid regex: missing )"));
  // Look-around is not in the linear-time syntax.
  EXPECT_TRUE(error(grep_tool, {{"pattern", "(?=x)"}}).starts_with("invalid regex: "));
}

// A search of a folder that holds places the user keeps from reads (keys, tokens) reads none of what they
// hold, however the folder is named; a search of such a place itself, which the user was asked about,
// reads it.
TEST_F(SearchTools, GrepReadsNoKeptPlaceBelowItsRoot) {
  const fs::path home = home_.home();
  services_.guarded_places = [home] { return guarded::Places{.home = home}; };
  write(home / ".ssh/id_rsa", "needle in the key\n");
  write(home / ".aws/credentials", "needle in the token\n");
  write(home / "Documents/notes.txt", "needle in the notes\n");
  fs::create_directory_symlink(home, root() / "home-link");
  const std::string notes = "/Documents/notes.txt:1: needle in the notes";
  const struct Case {
    std::string path;
    std::string shown;  // the root as the answer names it
    std::vector<std::string> lines;
  } cases[] = {
      {"~", home.string(), {notes}},
      {home.string() + "/", home.string() + "/", {notes.substr(1)}},
      {"home-link/.", (root() / "home-link/.").string(), {notes}},
      {"~/.ssh", (home / ".ssh").string(), {"/id_rsa:1: needle in the key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto lines = output_lines(ok(grep_tool, {{"pattern", "needle"}, {"path", c.path}}));
    ASSERT_FALSE(lines.empty());
    lines.pop_back();
    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back(c.shown + line);
    EXPECT_EQ(lines, expected);
  }
}

// A kept file under another name of the searched tree (a hard link) is passed over as the file is; a
// file of the tree with two names of its own is searched.
TEST_F(SearchTools, GrepReadsNoHardLinkToAKeptFile) {
  const fs::path home = home_.home();
  services_.guarded_places = [home] { return guarded::Places{.home = home}; };
  const fs::path key = write(home / ".ssh/id_rsa", "needle in the key\n");
  const fs::path token = write(home / ".aws/credentials", "needle in the token\n");
  const fs::path notes = write("notes.txt", "needle in the notes\n");
  fs::create_directories(root() / "sub");
  fs::create_hard_link(key, root() / "key-copy");
  fs::create_hard_link(token, root() / "sub/token-copy");
  fs::create_hard_link(notes, root() / "sub/notes-again.txt");
  const auto lines = output_lines(ok(grep_tool, {{"pattern", "needle"}, {"path", root().string()}}));
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{(root() / "notes.txt").string() + ":1: needle in the notes",
                                   (root() / "sub/notes-again.txt").string() + ":1: needle in the notes", "(2 matches)"}));
}

TEST_F(SearchTools, IgnoredFilesAreFoundByNeither) {
  ASSERT_TRUE(run_capture("git", {"-C", root().string(), "init", "-q"}, std::chrono::seconds(30)));
  write(".gitignore", "ignored.txt\n");
  write("ignored.txt", "needle\n");
  write("kept.txt", "needle\n");
  const auto grep = ok(grep_tool, {{"pattern", "needle"}, {"path", root().string()}});
  EXPECT_EQ(grep, (root() / "kept.txt").string() + ":1: needle\n(1 match)");
  EXPECT_EQ(ok(glob_tool, {{"patterns", {"*.txt"}}, {"path", root().string()}}), (root() / "kept.txt").string() + "\n(1 file)");
}

// The copies Write and Edit keep of a file's earlier states are no files of the tree: a search finds the
// file as it is now, and the copies only where it is asked to look among them.
TEST_F(SearchTools, GrepFindsTheFileNotTheCopiesWriteAndEditKeepOfIt) {
  ok(write_tool, {{"path", "app.py"}, {"content", "def handler():\n    return 1\n"}});
  ok(write_tool, {{"path", "app.py"}, {"content", "def handler():\n    return 2\n"}});
  ok(edit_tool, {{"path", "app.py"}, {"old_string", "    return 2"}, {"new_string", "    return 3"}});
  const fs::path backups = backup_dir(root());
  ASSERT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator()), 2);
  write(".velkor/notes.md", "return to this\n");
  const auto lines = output_lines(ok(grep_tool, {{"pattern", "return"}}));
  // The walk goes in the order the file system gives.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()),
            (std::set<std::string>{(root() / "." / "app.py").string() + ":2:     return 3",
                                   (root() / "." / ".velkor" / "notes.md").string() + ":1: return to this", "(2 matches)"}));
  EXPECT_EQ(output_lines(ok(grep_tool, {{"pattern", "return [12]"}, {"path", backups.string()}})).back(), "(2 matches)");
}

}  // namespace
}  // namespace velkor::file_tools::testing

namespace velkor::file_tools::testing {
namespace {

// A search over more than it shows says so, with the totals, and bounds what it reads to count them.
TEST_F(SearchTools, ACutGrepGivesTheTotalsOrTheirLowerBound) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "needle " + std::to_string(i) + "\n";
  for (int f = 0; f < 30; ++f) write("tree/d" + std::to_string(f % 3) + "/f" + std::to_string(f) + ".txt", twelve);

  const auto lines = output_lines(ok(grep_tool, {{"pattern", "needle"}, {"path", "tree"}}));
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines.back(),
            "(showing 50 of 360 matching lines in 30 files; the result is cut at head_limit=50, at most 10 lines per "
            "file are shown. Raise head_limit or narrow the pattern or path to see more)");

  GrepOptions options;
  options.head_limit = 5;
  options.count_budget_bytes = twelve.size() * 4;  // four more files are read after the shown lines
  auto found = grep_tree(root() / "tree", "needle", options);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->matches.size(), 5u);
  EXPECT_FALSE(found->counted_all);
  EXPECT_EQ(found->matching_files, 5u);
  EXPECT_EQ(found->matching_lines, 60u);
  EXPECT_EQ(grep_summary(*found, options),
            "(showing 5 of at least 60 matching lines in at least 5 files; the result is cut at head_limit=5, at most "
            "10 lines per file are shown; counting stopped early, so the totals are lower bounds. Raise head_limit or "
            "narrow the pattern or path to see more)");
}

// Folders are read ahead by several threads: the entries still come one folder after another, each folder's
// entries in the order the file system gives them followed into each sub-folder before the next entry, with
// the ignored ones left out at every depth; and a visit that stops sees exactly the entries before it.
TEST_F(SearchTools, TheWalkKeepsTheOrderOfAWalkOfOneFolderAfterAnother) {
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 6; ++b) {
      for (int f = 0; f < 4; ++f) {
        write("tree/a" + std::to_string(a) + "/b" + std::to_string(b) + "/f" + std::to_string(f) + (f == 3 ? ".skip" : ".txt"), "x");
      }
    }
  }
  write("tree/.ignore", "*.skip\n");
  write("tree/a3/.ignore", "b2/\n");
  // The reference: readdir, folder by folder, by hand.
  std::vector<std::string> expected;
  const std::function<void(const fs::path&)> list = [&](const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name.ends_with(".skip") || (dir.filename() == "a3" && name == "b2")) continue;
      expected.push_back((dir / name).string());
      if (fs::is_directory(dir / name)) list(dir / name);
    }
    ::closedir(d);
  };
  list(root() / "tree");
  ASSERT_EQ(expected.size(), 2 + 12 + 12 * 6 + 12 * 6 * 3 - 1 - 3);

  WalkOptions options;
  options.skip_hidden = false;
  std::vector<std::string> seen;
  walk(root() / "tree", options, [&](const WalkEntry& e) {
    if (e.depth > 0) seen.push_back(e.path.string());
    return true;
  });
  EXPECT_EQ(seen, expected);

  for (const std::size_t stop_after : {std::size_t{1}, std::size_t{40}, expected.size() - 1}) {
    SCOPED_TRACE(stop_after);
    std::vector<std::string> until;
    walk(root() / "tree", options, [&](const WalkEntry& e) {
      if (e.depth == 0) return true;
      until.push_back(e.path.string());
      return until.size() < stop_after;
    });
    EXPECT_EQ(until, std::vector<std::string>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(stop_after)));
  }
}

// Files are searched several at a time, in batches: what is shown and counted is still what a search of one
// file after another in the walk's order finds, across batch boundaries and where counting stops.
TEST_F(SearchTools, ASearchOfManyFilesAnswersInTheWalksOrder) {
  // 700 files over nested folders; every third one holds matches, as many as its number modulo 4 plus one.
  for (int f = 0; f < 700; ++f) {
    std::string text = "hay " + std::to_string(f) + "\n";
    if (f % 3 == 0) {
      for (int k = 0; k <= f % 4; ++k) text += "needle " + std::to_string(f) + "." + std::to_string(k) + "\n";
    }
    write("many/d" + std::to_string(f % 7) + "/e" + std::to_string(f % 5) + "/f" + std::to_string(f) + ".txt", text);
  }
  // The reference: the walk's own order, one file after another.
  std::vector<std::pair<std::string, std::uint64_t>> files;  // path and size, in walk order
  WalkOptions walk_options;
  walk_options.skip_hidden = false;
  walk(root() / "many", walk_options, [&](const WalkEntry& e) {
    if (e.type == EntryType::File) files.emplace_back(e.path.string(), fs::file_size(e.path));
    return true;
  });
  ASSERT_EQ(files.size(), 700u);
  std::vector<std::string> expected;
  std::size_t lines_total = 0, files_total = 0;
  for (const auto& [path, size] : files) {
    const int f = std::stoi(path.substr(path.rfind("/f") + 2));
    if (f % 3 != 0) continue;
    ++files_total;
    for (int k = 0; k <= f % 4; ++k) {
      ++lines_total;
      expected.push_back(path + ":" + std::to_string(k + 2) + ":needle " + std::to_string(f) + "." + std::to_string(k));
    }
  }
  const auto shown = [](const GrepResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.matches) out.push_back(m.path + ":" + std::to_string(m.line) + ":" + m.text);
    return out;
  };

  GrepOptions options;
  options.head_limit = 10'000;
  auto all = grep_tree(root() / "many", "needle", options);
  ASSERT_TRUE(all);
  EXPECT_EQ(shown(*all), expected);
  EXPECT_EQ(all->matching_lines, lines_total);
  EXPECT_EQ(all->matching_files, files_total);
  EXPECT_TRUE(all->counted_all);

  // Shown lines complete inside the first batch, counting on for 300 files' bytes: it stops in the second.
  options.head_limit = 7;
  std::uint64_t budget = 0;
  for (std::size_t i = 0; i < 300; ++i) budget += files[i].second;
  options.count_budget_bytes = budget;
  auto cut = grep_tree(root() / "many", "needle", options);
  ASSERT_TRUE(cut);
  EXPECT_EQ(shown(*cut), std::vector<std::string>(expected.begin(), expected.begin() + 7));
  EXPECT_FALSE(cut->counted_all);
  // The reference count: files in walk order while the bytes counted after the seventh shown line stay
  // below the budget when a file is reached.
  std::size_t ref_lines = 0, ref_files = 0, shown_so_far = 0;
  std::uint64_t counted = 0;
  for (const auto& [path, size] : files) {
    if (shown_so_far >= 7) {
      if (counted >= budget) break;
      counted += size;
    }
    const int f = std::stoi(path.substr(path.rfind("/f") + 2));
    if (f % 3 != 0) continue;
    ++ref_files;
    ref_lines += static_cast<std::size_t>(f % 4 + 1);
    shown_so_far = std::min<std::size_t>(7, shown_so_far + static_cast<std::size_t>(f % 4 + 1));
  }
  EXPECT_EQ(cut->matching_lines, ref_lines);
  EXPECT_EQ(cut->matching_files, ref_files);
}

// The whole-text search that picks candidate lines must find every line that matches on its own.
TEST_F(SearchTools, GrepFindsTheSameLinesAsALineByLineSearch) {
  const std::string text = "alpha\r\nbeta end\r\n\r\nfoo\nbar foo\nend\n\nlast";
  const fs::path file = write("t.txt", text);
  struct Case {
    const char* pattern;
    std::vector<std::size_t> lines;
  };
  const Case cases[] = {
      {"end$", {2, 6}},        {"^end", {6}},        {"^$", {3, 7}},           {"foo", {4, 5}},
      {"a\\sb", {}},           {"\\Aba", {5}},       {"(?i)ALPHA", {1}},        {"", {1, 2, 3, 4, 5, 6, 7, 8}},
      {"t$", {8}},             {"[^a-z]", {2, 5}},   {"\\bfoo\\b", {4, 5}},     {"o\\n", {}},
      {"[d]\\z", {2, 6}},      {"\\z", {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    GrepOptions options;
    options.head_limit = 100;
    options.per_file = 100;
    auto found = grep_tree(file, c.pattern, options);
    ASSERT_TRUE(found) << c.pattern;
    std::vector<std::size_t> lines;
    for (const auto& m : found->matches) lines.push_back(m.line);
    EXPECT_EQ(lines, c.lines) << c.pattern;
    EXPECT_EQ(found->matching_lines, c.lines.size()) << c.pattern;
    EXPECT_FALSE(found->cut()) << c.pattern;
  }
  // An empty file has no lines, on either way.
  const fs::path empty = write("empty.txt", "");
  for (const char* pattern : {"", "^", "^$", "(?:)", "x*"}) {
    auto found = grep_tree(empty, pattern, GrepOptions{});
    ASSERT_TRUE(found) << pattern;
    EXPECT_EQ(found->matching_lines, 0u) << pattern;
  }
}

// What every match must hold is read off the pattern only where that is certain; anything else gives
// nothing, and the search then runs the regular expression over the whole text.
TEST(RequiredLiteralTest, OnlyWhatEveryMatchHolds) {
  struct Case {
    const char* pattern;
    const char* literal;
    bool whole;
  };
  const Case cases[] = {
      {"namespace", "namespace", true},
      {"a\\.b\\\\c\\(", "a.b\\c(", true},
      {"h\xC3\xA9llo", "h\xC3\xA9llo", true},
      {"[Cc]opyright \\(C\\) 20[0-9][0-9]", "opyright (C) 20", false},
      {"^foo$", "foo", false},
      {"\\bword\\b", "word", false},
      {"\\Afoo\\z", "foo", false},
      {"\\d+px", "px", false},
      {"a.b", "a", false},
      // A repetition takes its one character, a whole UTF-8 one, off the run before it.
      {"colou?r", "colo", false},
      {"ab*c", "a", false},
      {"fo+bar", "bar", false},
      {"ab{2}cde", "cde", false},
      {"ab{2,}cde", "cde", false},
      {"h\xC3\xA9?llo", "llo", false},
      {"x?", "", false},
      // A brace that opens no repetition is a character of its own.
      {"a{,2}bc", ",2}bc", false},
      // Groups and classes hold no required text, and what they hold does not end the pattern.
      {"(a|b)cde", "cde", false},
      {"(?:ab)+xyz", "xyz", false},
      {"(?P<n>a|b)tail", "tail", false},
      {"[a|b]cd", "cd", false},
      {"[]|)]xy", "xy", false},
      {"[[:alpha:]|]zz", "zz", false},
      {"[\\]|]qq", "qq", false},
      // Nothing is certain past an alternation at the top, flags, quoting or escapes that run on.
      {"a|b", "", false},
      {"longword|x", "", false},
      {"abc(d)|e", "", false},
      {"(?i)foo", "", false},
      {"foo(?i)bar", "", false},
      {"(?i:x)foobar", "", false},
      {"(?s).foo", "", false},
      {"\\Qa|b\\E", "", false},
      {"\\x41bc", "", false},
      {"\\x{41}bc", "", false},
      {"\\pLabc", "", false},
      {"\\p{Greek}abc", "", false},
      {"\\101bc", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    const RequiredLiteral found = required_literal(c.pattern);
    EXPECT_EQ(found.text, c.literal) << c.pattern;
    EXPECT_EQ(found.whole, c.whole) << c.pattern;
  }
}

// The literal's search agrees with std::string_view::find at every start, on texts of few letters (so
// the tried bytes often match where the literal does not) around the sixteen-byte steps.
TEST(RequiredLiteralTest, TheFinderAgreesWithFind) {
  std::mt19937 random(7);
  const std::string letters = "aab\n\xC3";
  const auto text_of = [&](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += letters[random() % letters.size()];
    return t;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::string literal = text_of(1 + random() % 20);
    const std::string text = text_of(random() % 120) + (round % 3 == 0 ? literal : "") + text_of(random() % 40);
    const LiteralFinder finder(literal);
    for (std::size_t from = 0; from <= text.size() + 1; ++from) {
      ASSERT_EQ(finder.find(text, from), std::string_view(text).find(literal, from)) << literal << " in " << text << " from " << from;
    }
  }
}

// Grep passes over the files and lines without the required literal; what it finds is what the
// line-by-line search finds for the same pattern inside a group (which yields no literal).
TEST_F(SearchTools, GrepWithARequiredLiteralFindsWhatTheRegularExpressionFinds) {
  const std::string text =
      "foo.conf here\r\n"
      "fooxconf\n"
      "namespace std {\n"
      "  // namespaces\r\n"
      "Copyright (C) 2019 someone\n"
      "copyright (C) 2020\n"
      "Copyright (C) 20x1\n"
      "colour and color and colr\n"
      "h\xC3\xA9llo hllo\n"
      "a{,2}bc\n"
      "\n"
      "end foo\r\n"
      "foo";
  const fs::path file = write("literal.txt", text);
  const char* patterns[] = {
      "foo",           "\\.conf",        "foo\\.conf$",  "^foo",       "foo$",         "namespace",
      "\\bnamespace\\b", "namespaces?",  "[Cc]opyright \\(C\\) 20[0-9][0-9]",          "colou?r",      "colo+r",
      "h\xC3\xA9?llo",  "a{,2}bc",       "foo|namespace", "(?i)COPYRIGHT", "x?",        "end foo\r",
      "foo\\s*$",      "\\Afoo",         "o\\n",         "conf here",  "zzz_absent",
  };
  for (const char* pattern : patterns) {
    for (const bool ignore_case : {false, true}) {
      SCOPED_TRACE(std::string(pattern) + (ignore_case ? " (ignoring case)" : ""));
      GrepOptions options;
      options.ignore_case = ignore_case;
      options.head_limit = 100;
      options.per_file = 100;
      auto found = grep_tree(file, pattern, options);
      const std::string grouped = "(?:" + std::string(pattern) + ")";
      ASSERT_TRUE(required_literal(grouped).text.empty());
      auto reference = grep_tree(file, grouped, options);
      ASSERT_TRUE(found);
      ASSERT_TRUE(reference);
      std::vector<std::pair<std::size_t, std::string>> lines, expected;
      for (const auto& m : found->matches) lines.emplace_back(m.line, m.text);
      for (const auto& m : reference->matches) expected.emplace_back(m.line, m.text);
      EXPECT_EQ(lines, expected);
      EXPECT_EQ(found->matching_lines, reference->matching_lines);
      EXPECT_EQ(found->matching_files, reference->matching_files);
    }
  }
  // Lines are counted right far into a file, and a file that is not UTF-8 is passed over even when it
  // holds the literal.
  std::string far;
  for (int i = 0; i < 5000; ++i) far += "filler line " + std::to_string(i) + "\n";
  far += "the needle line\nneedle\n";
  write("far/far.txt", far);
  write("far/bad.txt", "needle \xff\n");
  // The same with a pattern that holds no literal, searched over the whole text.
  for (const char* pattern : {"needle", "[n][e][e][d][l][e]"}) {
    auto found = grep_tree(root() / "far", pattern, GrepOptions{});
    ASSERT_TRUE(found) << pattern;
    ASSERT_EQ(found->matches.size(), 2u) << pattern;
    EXPECT_EQ(found->matches[0].line, 5001u) << pattern;
    EXPECT_EQ(found->matches[0].text, "the needle line") << pattern;
    EXPECT_EQ(found->matches[1].line, 5002u) << pattern;
    EXPECT_EQ(found->matching_files, 1u) << pattern;
  }
  // A large file's first bytes are checked apart: a character across their end is whole, and a byte
  // that is not UTF-8 after them still passes the file over.
  const fs::path across = write("across.txt", std::string(64 * 1024 - 1, 'x') + "\xC3\xA9 needle\n");
  const fs::path late_bad = write("late_bad.txt", std::string(70'000, 'y') + "\nneedle \xff\n");
  for (const auto& [file, matching] : {std::pair{across, 1u}, std::pair{late_bad, 0u}}) {
    auto one = grep_tree(file, "needle", GrepOptions{});
    ASSERT_TRUE(one);
    EXPECT_EQ(one->matching_lines, matching) << file;
  }
}

}  // namespace
}  // namespace velkor::file_tools::testing
