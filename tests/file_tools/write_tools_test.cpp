#include <gtest/gtest.h>
#include <sys/stat.h>

#include "file_tools/write_tools.hpp"
#include "file_tools_fixture.hpp"

namespace velkor::file_tools::testing {
namespace {

class WriteTools : public FileToolsTest {
 protected:
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backup_dir(root()), ec)) out.push_back(e.path());
    return out;
  }
};

TEST_F(WriteTools, WriteCreatesFoldersAndBacksUpWhatItReplaces) {
  EXPECT_EQ(ok(write_tool, {{"path", "notes/notes.txt"}, {"content", "a\nb\n"}}), "Wrote 4 bytes to notes/notes.txt");
  EXPECT_EQ(slurp(root() / "notes/notes.txt"), "a\nb\n");
  EXPECT_TRUE(backups().empty());
  fs::permissions(root() / "notes/notes.txt", fs::perms(0640));
  EXPECT_EQ(ok(write_tool, {{"path", "notes/notes.txt"}, {"content", "new"}}), "Wrote 3 bytes to notes/notes.txt");
  const auto copies = backups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].filename().string().starts_with("notes.txt_"));
  EXPECT_EQ(slurp(copies[0]), "a\nb\n");
  EXPECT_EQ(slurp(root() / "notes/notes.txt"), "new");
  // Replaced in one step, keeping the file's permission bits.
  EXPECT_EQ(fs::status(root() / "notes/notes.txt").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(ok(write_tool, {{"path", "empty.txt"}}), "Wrote 0 bytes to empty.txt");
  EXPECT_EQ(ok(write_tool, {{"path", (home_.root() / "abs.txt").string()}, {"content", "x"}}),
            "Wrote 1 bytes to " + (home_.root() / "abs.txt").string());
}

TEST_F(WriteTools, RefusalsOfWriteAndAppend) {
  const std::string empty_path = "empty path — you must provide a file path, e.g. 'C:/Users/YourName/Desktop/report.md'";
  EXPECT_EQ(refused(write_tool, {{"path", "../x.txt"}, {"content", "x"}}), "path traversal not allowed");
  EXPECT_EQ(refused(write_tool, {{"path", "a..b.txt"}, {"content", "x"}}), "path traversal not allowed");
  EXPECT_EQ(refused(write_tool, {{"path", "   "}}), empty_path);
  EXPECT_EQ(refused(write_tool, {{"path", "report.DOCX"}, {"content", "x"}}),
            "report.DOCX 是二进制办公格式，Write 不支持写入。请用 Read 读取内容后，另存为 .md 或 .txt 再编辑。");
  EXPECT_EQ(ok(write_tool, {{"path", "report.doc"}, {"content", "plain"}}), "Wrote 5 bytes to report.doc");
  for (const char* p : {"data.xlsx", "slides.pptx", "paper.pdf"}) {
    EXPECT_EQ(refused(append_tool, {{"path", p}, {"content", "x"}}), std::string(p) + " 是二进制办公格式，Append 不支持追加内容。");
  }
  EXPECT_EQ(refused(append_tool, {{"path", " "}}), "path is required");
  EXPECT_EQ(refused(append_tool, {{"path", "x/../y"}}), "path traversal not allowed");
  fs::create_directories(root() / "d");
  EXPECT_TRUE(error(write_tool, {{"path", "d"}, {"content", "x"}}).starts_with("write failed: "));
}

TEST_F(WriteTools, SpreadsheetsGoToTheWriter) {
  std::string written;
  services_.documents.write_xlsx = [&](const fs::path& p, std::string_view text, std::string_view sheet) -> std::expected<void, std::string> {
    written = p.string() + "|" + std::string(text) + "|" + std::string(sheet);
    return {};
  };
  EXPECT_EQ(ok(write_tool, {{"path", "table.xlsx"}, {"content", "a,b\nc,d"}}), "Wrote 7 bytes to table.xlsx (xlsx, 2 lines)");
  EXPECT_EQ(written, (root() / "table.xlsx").string() + "|a,b\nc,d|Sheet1");
}

TEST_F(WriteTools, AppendAddsBytesAtTheEnd) {
  const std::string resolved = (root() / "log/a.txt").string();
  EXPECT_EQ(ok(append_tool, {{"path", "log/a.txt"}, {"content", "x"}}), "Appended 1 bytes to " + resolved + " (total 1 bytes)");
  EXPECT_EQ(ok(append_tool, {{"path", "log/a.txt"}, {"content", "y"}}), "Appended 1 bytes to " + resolved + " (total 2 bytes)");
  EXPECT_EQ(slurp(root() / "log/a.txt"), "xy");
}

TEST_F(WriteTools, BackupsOfOneNameInOneMillisecondAreAllKept) {
  const fs::path a = write("a/same.txt", "first");
  const fs::path b = write("b/same.txt", "second");
  auto one = backup_file(root(), a, 42);
  auto two = backup_file(root(), b, 42);
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(slurp(*one), "first");
  EXPECT_EQ(slurp(*two), "second");
  EXPECT_EQ(one->filename(), "same.txt_42");
  auto odd = backup_file(root(), write("bad\xff.txt", "z"), 7);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->filename(), "unknown_7");
}

TEST_F(WriteTools, FormatterChoice) {
  struct Case {
    const char* path;
    const char* program;  // "" for none
  };
  const Case cases[] = {{"/src/main.RS", "rustfmt"}, {"a/b.tsx", "prettier"}, {"c.YAML", "prettier"}, {"notes.txt", ""},
                        {"/x/third_party/a.rs", ""}, {"C:\\x\\THIRD_PARTY\\a.js", ""}, {"rs", "rustfmt"}};
  for (const Case& c : cases) {
    const auto f = formatter_for(c.path);
    EXPECT_EQ(f ? f->program : "", c.program) << c.path;
  }
  // Configuration files of the project are code for prettier (plugins); it must not read them.
  const auto prettier = formatter_for("a.js");
  ASSERT_TRUE(prettier);
  EXPECT_NE(std::find(prettier->args.begin(), prettier->args.end(), "--no-config"), prettier->args.end());
  EXPECT_EQ(formatter_for("x.rs")->args, (std::vector<std::string>{"--edition", "2021"}));
}

TEST_F(WriteTools, OfficeFormats) {
  for (const char* p : {"a.docx", "a.PPTX", "a.xls", "a.ods", "a.odt", "a.odp", "a.Pdf"}) EXPECT_TRUE(is_binary_office_format(p)) << p;
  for (const char* p : {"a.xlsx", "a.doc", "a.ppt", "a.txt"}) EXPECT_FALSE(is_binary_office_format(p)) << p;
}

// No shell stands between the model and the file tools: the home written as a shell writes it is the home
// (never a folder named "~" in the project), the answer names the file really written, and a form that
// nothing expands is refused.
TEST_F(WriteTools, TheHomeAsAShellWritesItIsTheHomeAndTheAnswerNamesTheFile) {
  const fs::path home = home_.home();
  const std::pair<const char*, const char*> written[] = {
      {"~/notes/a.txt", "notes/a.txt"}, {"$HOME/b.txt", "b.txt"}, {"${HOME}/c.txt", "c.txt"}};
  for (const auto& [given, file] : written) {
    SCOPED_TRACE(given);
    EXPECT_EQ(ok(write_tool, {{"path", given}, {"content", "x"}}), "Wrote 1 bytes to " + (home / file).string());
    EXPECT_EQ(slurp(home / file), "x");
  }
  EXPECT_EQ(ok(append_tool, {{"path", "~/b.txt"}, {"content", "y"}}),
            "Appended 1 bytes to " + (home / "b.txt").string() + " (total 2 bytes)");
  for (const char* given : {"~bob/x.txt", "$XDG_CONFIG_HOME/x.txt", "$HOMEDIR/x.txt", "~~/x.txt"}) {
    SCOPED_TRACE(given);
    EXPECT_EQ(refused(write_tool, {{"path", given}, {"content", "x"}}),
              std::string("'") + given +
                  "' is not a full path: the file tools expand only ~ and $HOME (the home folder); write the path out in full");
    EXPECT_NE(refused(append_tool, {{"path", given}, {"content", "x"}}).find("is not a full path"), std::string::npos);
  }
  for (const char* literal : {"~", "$HOME", "${HOME}", "~bob", "$XDG_CONFIG_HOME", "$HOMEDIR", "~~"}) {
    EXPECT_FALSE(fs::exists(root() / literal)) << literal;
  }
}

}  // namespace
}  // namespace velkor::file_tools::testing
