#include <gtest/gtest.h>

#include "knowledge/parser.hpp"

namespace velkor::knowledge {
namespace {

TEST(FrontMatter, TitleTagsAndBodyTable) {
  struct Case {
    const char* what;
    std::string rel_path;
    std::string text;
    std::string title;
    std::vector<std::string> tags;
    std::string body;
  } cases[] = {
      {"no front matter", "guide.old.md", "  Body text \n", "guide.old", {}, "Body text"},
      {"bracketed list", "a.md", "---\ntitle: 周报\ntags: [a, \"b\", 'c', #d]\n---\nbody", "周报", {"a", "b", "c", "d"}, "body"},
      {"comma without brackets", "a.md", "---\ntags: a, b\n---\nx", "a", {"a, b"}, "x"},
      {"hash tag", "a.md", "---\ntags: #x\n---\n", "a", {"x"}, ""},
      {"empty brackets", "a.md", "---\ntags: []\n---\n", "a", {}, ""},
      {"two double quotes", "a.md", "---\ntags: \"\"\n---\n", "a", {""}, ""},
      {"keys any case, quoted title", "a.md", "---\nTitle: \"Q\"\nTAGS: [t]\n---\nb", "\"Q\"", {"t"}, "b"},
      {"unclosed block", "doc.md", "---\ntitle: x\nbody", "doc", {}, "---\ntitle: x\nbody"},
      {"closing at the very end", "a.md", "---\ntitle: t\n---", "t", {}, ""},
      {"closing with CRLF", "a.md", "---\r\ntitle: t\r\n---\r\nline\r\n", "t", {}, "line"},
      {"blank lines first", "a.md", "\n\n  ---\ntitle: t\n---\nafter", "t", {}, "after"},
      {"comments, first key wins, list items unread", "a.md",
       "---\n# title: no\ntitle: one\ntitle: two\ntags:\n- a\n---\nb", "one", {}, "b"},
      {"empty title", "a.md", "---\ntitle:\n---\nb", "", {}, "b"},
  };
  for (const auto& c : cases) {
    const FileMeta m = document_from_text(c.rel_path, c.text, 7, 9);
    EXPECT_EQ(m.title, c.title) << c.what;
    EXPECT_EQ(m.tags, c.tags) << c.what;
    EXPECT_EQ(m.body_text, c.body) << c.what;
    EXPECT_EQ(m.rel_path, c.rel_path);
    EXPECT_EQ(m.file_mtime, 7u);
    EXPECT_EQ(m.file_size, 9u);
  }
}

}  // namespace
}  // namespace velkor::knowledge
