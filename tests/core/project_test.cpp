/*
 * Fixes how a project folder becomes a tag, how a tag names a memory journal file and how a
 * journal is split and shortened. A tag joins at most 24 characters of the folder's name, a hyphen
 * and 8 hex digits hashed from the folder text as given. sanitize_memory_tag turns it into a file
 * name, and the tail and the cap work on the entries that split_memory_journal finds, keeping the
 * newest.
 */
#include "core/project.hpp"

#include <gtest/gtest.h>

#include "../support/temp_env.hpp"

namespace velkor {
namespace {
namespace fs = std::filesystem;
using testing::TempHome;

TEST(ProjectTag, NameSliceAndHashOfTheTextAsGiven) {
  // Blank text, the root and a path ending in .. have no last component to use as a name, so they
  // give no tag.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/home/u/proj", "proj-9b1f905c"},
      {"/home/u/My Project", "My Project-9d6ae802"},
      {"/home/u/项目", "项目-019344f0"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/", std::nullopt},
      {"/home/u/..", std::nullopt},
  };
  for (const auto& [dir, tag] : cases) EXPECT_EQ(derive_project_tag_from_dir(dir), tag) << dir;

  // The same folder written differently is another project.
  const auto plain = derive_project_tag_from_dir("/home/u/proj");
  const auto slash = derive_project_tag_from_dir("/home/u/proj/");
  const auto spaced = derive_project_tag_from_dir(" /home/u/proj");
  ASSERT_TRUE(slash && spaced);
  EXPECT_TRUE(slash->starts_with("proj-"));
  EXPECT_NE(slash, plain);
  EXPECT_NE(spaced, plain);
  // A trailing /. does not count as the last component, so the name is still proj.
  EXPECT_EQ(derive_project_tag_from_dir("/home/u/proj/.")->substr(0, 5), "proj-");

  // Only the first 24 characters of the name are kept; the hash still tells long names apart.
  const auto long_tag = derive_project_tag_from_dir("/w/abcdefghijklmnopqrstuvwxyz0123");
  EXPECT_EQ(long_tag->substr(0, 25), "abcdefghijklmnopqrstuvwx-");
  EXPECT_EQ(long_tag->size(), 24u + 1 + 8);
}

TEST(ProjectTag, ActiveProjectNeedsNonBlankDir) {
  EXPECT_EQ(active_project(""), std::nullopt);
  EXPECT_EQ(active_project(" \t"), std::nullopt);
  auto p = active_project(" /home/u/proj");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->dir, " /home/u/proj");
  // The blank test only decides whether there is a project. The leading space stays in dir and
  // goes into the hash, so the tag differs from that of the plain path.
  EXPECT_NE(p->tag, "proj-9b1f905c");
  EXPECT_EQ(active_project_tag("/home/u/proj"), "proj-9b1f905c");
}

TEST(MemoryTag, FileSafeAndNeverEmpty) {
  // Characters unfit for a file name become hyphens, hyphens at the ends are cut, and an empty
  // result turns into "default". "../etc/passwd" becomes "---etc-passwd" and then "etc-passwd".
  // Underscores and non-ASCII letters stay.
  const std::pair<const char*, const char*> cases[] = {
      {"My Project-9d6ae802", "My-Project-9d6ae802"}, {"--a.b--", "a-b"}, {"...", "default"},
      {"项目-019344f0", "项目-019344f0"},             {"../etc/passwd", "etc-passwd"}, {"", "default"},
      {"a_b", "a_b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_memory_tag(in), out) << in;
}

TEST(DirForProjectTag, MatchesAsGivenOrNormalised) {
  const std::string tag = "proj-9b1f905c";
  // With its slash the folder hashes to another tag, so the match comes from the normalised path,
  // and that is the form returned.
  EXPECT_EQ(dir_for_project_tag(tag, {"/other", "/home/u/proj/"}), "/home/u/proj");
  EXPECT_EQ(dir_for_project_tag("  " + tag + " ", {"/home/u/proj"}), "/home/u/proj");
  const auto spaced_tag = *derive_project_tag_from_dir(" /home/u/proj");
  // Here the text matches as given and comes back with its leading space.
  EXPECT_EQ(dir_for_project_tag(spaced_tag, {" /home/u/proj"}), " /home/u/proj");
  EXPECT_EQ(dir_for_project_tag(tag, {}), std::nullopt);
  EXPECT_EQ(dir_for_project_tag("  ", {"/home/u/proj"}), std::nullopt);
  EXPECT_EQ(dir_for_project_tag(tag, {"/home/u/projx", ""}), std::nullopt);
}

TEST(MemoryJournalPaths, ActiveJournalAndOtherProjectsNewestFirst) {
  TempHome home;
  const fs::path memory = home.data_home() / ".velkor/memory";
  EXPECT_EQ(active_memory_md_path(memory.parent_path(), ""), memory / "default.md");
  EXPECT_EQ(active_memory_md_path(memory.parent_path(), "/home/u/My Project"), memory / "My-Project-9d6ae802.md");
  // Runs are not merged: the four characters of "/../" become four hyphens.
  EXPECT_EQ(memory_md_path(memory.parent_path(), "a/../b"), memory / "a----b.md");
  EXPECT_EQ(other_project_memory_paths(memory.parent_path(), ""), (std::vector<std::pair<std::string, fs::path>>{}));

  const auto base = fs::file_time_type::clock::now();
  // Sets each file's time explicitly, so the expected order does not depend on how fast the files
  // are written.
  auto put = [&](const char* name, int age_secs) {
    auto p = home.dir().write(fs::path("home/.local/share/.velkor/memory") / name, "[x] y");
    fs::last_write_time(p, base - std::chrono::seconds(age_secs));
  };
  put("default.md", 30);
  put("My-Project-9d6ae802.md", 0);
  put("old-11111111.md", 20);
  put("new-22222222.md", 10);
  // The newest file along with the active journal, yet absent from both lists, since it is not a
  // .md file.
  put("notes.txt", 0);

  using List = std::vector<std::pair<std::string, fs::path>>;
  EXPECT_EQ(other_project_memory_paths(memory.parent_path(), "/home/u/My Project"),
            (List{{"new-22222222", memory / "new-22222222.md"},
                  {"old-11111111", memory / "old-11111111.md"},
                  {"default", memory / "default.md"}}));
  // With no project folder default.md is the active journal, so it is the one left out and the
  // project's journal is listed.
  EXPECT_EQ(other_project_memory_paths(memory.parent_path(), ""),
            (List{{"My-Project-9d6ae802", memory / "My-Project-9d6ae802.md"},
                  {"new-22222222", memory / "new-22222222.md"},
                  {"old-11111111", memory / "old-11111111.md"}}));
}

TEST(MemoryJournal, SplitsAtLinesOpeningWithBracket) {
  const std::string journal =
      "# preamble\nnot an entry\n"
      "[01-02 10:00 · s1] first\nmore of first\n\n"
      "[01-02 11:00 · s2] second   \n"
      "  [indented] stays in second\n"
      "[\n   \n"
      "[01-03 09:00 · s3] third\n\n\n";
  // Text before the first bracket line is dropped, and an indented bracket does not open an entry.
  // White space is cut at the end of an entry only, so the blanks after "second" stay while "["
  // loses its blank line.
  EXPECT_EQ(split_memory_journal(journal),
            (std::vector<std::string>{"[01-02 10:00 · s1] first\nmore of first",
                                      "[01-02 11:00 · s2] second   \n  [indented] stays in second", "[",
                                      "[01-03 09:00 · s3] third"}));
  EXPECT_TRUE(split_memory_journal("no entries here\n at all").empty());
  EXPECT_EQ(memory_journal_tail("no entries here", 2000), "");
}

TEST(MemoryJournal, TailKeepsNewestWholeEntriesByCharacters) {
  const std::string older = "[a]" + std::string(1497, 'x');  // 1500 characters
  std::string newer = "[b]";
  for (int i = 0; i < 597; ++i) newer += "字";  // 600 characters, 1794 bytes
  const std::string journal = older + "\n" + newer + "\n";
  EXPECT_EQ(memory_journal_tail(journal, kMemoryTailChars), newer);
  // Each entry is charged 2 characters more for a separator: 1500 + 2 + 600 + 2 = 2104, which just
  // fits. Counted in bytes, the newer entry alone would take 1794.
  EXPECT_EQ(memory_journal_tail(journal, 2104), older + "\n\n" + newer);
  // The newest entry alone over the budget: its head, cut between characters, and nothing older.
  EXPECT_EQ(memory_journal_tail(journal, 601), "[b]" + [] {
    // Of the 601, 2 go to the separator, which leaves 599: 3 for "[b]" and 596 more.
    std::string head;
    for (int i = 0; i < 596; ++i) head += "字";
    return head;
  }());
  // The separator uses up the whole budget, so not even a head is left.
  EXPECT_EQ(memory_journal_tail(journal, 2), "");
}

TEST(MemoryJournal, CapLeavesSmallJournalsAloneAndCutsLargeOnesByBytes) {
  const std::string small = "preamble\n[a] one\n";
  // Under the cap the text comes back as it is, preamble included; a cut, as below, loses the
  // preamble.
  EXPECT_EQ(trim_memory_journal_to_cap(small, kMemoryJournalCapBytes), small);

  std::string big = "preamble\n";
  std::vector<std::string> entries;
  for (int i = 0; i < 40; ++i) {
    // An entry has 1001 bytes for a one-digit number and 1002 otherwise. With newlines and the
    // 9-byte preamble that makes 10 * 1002 + 30 * 1003 + 9 = 40119.
    entries.push_back("[" + std::to_string(i) + "] " + std::string(997, 'a' + i % 26));
    big += entries.back() + "\n";
  }
  ASSERT_GT(big.size(), 40000u);
  const auto cut = trim_memory_journal_to_cap(big, kMemoryJournalCapBytes);
  EXPECT_LE(cut.size(), kMemoryJournalCapBytes);
  EXPECT_TRUE(cut.ends_with(entries.back()));
  EXPECT_EQ(cut.find("preamble"), std::string::npos);
  const auto kept = split_memory_journal(cut);
  ASSERT_FALSE(kept.empty());
  // Whole entries only, and as many of the newest as fit with their separators.
  EXPECT_EQ(kept, std::vector<std::string>(entries.end() - static_cast<long>(kept.size()), entries.end()));
  // entries[0] is one of the shortest, so if even that and a 2-byte separator would pass the cap,
  // no further entry could have been kept.
  EXPECT_GT(cut.size() + entries[0].size() + 2, kMemoryJournalCapBytes);
}

}  // namespace
}  // namespace velkor
