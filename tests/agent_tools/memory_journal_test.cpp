/*
 * Appends notes to the project and workflow journals in a temporary folder and reads the files
 * back to check their exact text. An entry runs from a bracketed signature through an optional
 * anchors block to the content, and the splitting and tail functions depend on that shape to find
 * where entries begin. Beyond the format, the tests pin the limits: long content loses its
 * beginning, an oversized journal is trimmed, and an append that cannot be done leaves what was
 * there alone. The workflow journal also takes appends from several threads at once.
 */
#include "agent_tools/memory_journal.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/project.hpp"
#include "support/fake_clock.hpp"
#include "tool_test_support.hpp"

namespace velkor::agent_tools {
namespace {

namespace fs = std::filesystem;
using testing::refused;
using testing::succeeded;
using velkor::testing::read_file;

class MemoryJournalTest : public ::testing::Test {
 protected:
  // The callables capture this and build their paths when called, so a test can replace one of
  // them before its first append. The clock is passed as a plain pointer to a member and stays
  // valid as long as the fixture.
  MemoryJournalTest() {
    services.project_journal = [this] { return dir.path() / "data" / "memory" / "proj.md"; };
    services.workflow_journal = [this] { return dir.path() / "data" / "workflow-memory.md"; };
    services.clock = &clock;
  }
  fs::path project_file() const { return dir.path() / "data" / "memory" / "proj.md"; }

  testing::UtcZone utc;
  velkor::testing::TempDir dir;
  velkor::testing::FakeClock clock;
  JournalServices services;
};

TEST(MemoryAnchors, BulletLinesNamingFiles) {
  // Seven lines give three anchors. Indentation, the carriage return, backslashes and quotes are
  // normalised, and a file: prefix already there is not doubled. The repeated config/app.toml is
  // dropped, as are a name with a space, README with neither dot nor slash, and -x.txt, which
  // lacks the space after the dash.
  EXPECT_EQ(extract_memory_anchors("- config/app.toml\n  - docs\\guide.md\r\n- config/app.toml\n- my file.txt\n- README\n"
                                   "-x.txt\n- \"file:a.b\"\n"),
            (std::vector<std::string>{"file:config/app.toml", "file:docs/guide.md", "file:a.b"}));
  EXPECT_EQ(memory_anchors_frontmatter({"file:a.b", "file:c.d"}), "---\nanchors:\n  - \"file:a.b\"\n  - \"file:c.d\"\n---\n\n");
  EXPECT_EQ(memory_anchors_frontmatter({}), "");
}

TEST_F(MemoryJournalTest, AppendsSignedEntriesWithTheirAnchors) {
  // The content is 8 + 1 + 11 = 20 characters; the signature and the anchors block are not
  // counted. Of the session id the first eight characters go into the signature.
  EXPECT_EQ(succeeded(leader_memory_update(services, {{"content", "## phase\n- src/a.cpp"}, {"session_id", "0123456789abcdef"}})),
            "Memory appended (20 chars)");
  // Content that is not a string counts as empty: the call succeeds with 0 chars and still leaves
  // a signed entry.
  EXPECT_EQ(succeeded(workflow_memory_update(services, {{"content", 5}})), "Workflow 记忆已追加 (0 chars)");
  const std::string project = read_file(project_file());
  EXPECT_TRUE(project.ends_with(" · 01234567]---\nanchors:\n  - \"file:src/a.cpp\"\n---\n\n## phase\n- src/a.cpp\n\n")) << project;
  EXPECT_TRUE(project.starts_with("[")) << project;
  const std::string workflow = read_file(dir.path() / "data" / "workflow-memory.md");
  EXPECT_TRUE(workflow.ends_with(" · workflow]\n\n")) << workflow;
  // With no session_id the signature falls back to a fixed label, and with no bullet naming a file
  // there is no anchors block.
  succeeded(leader_memory_update(services, {{"content", "second"}}));
  EXPECT_TRUE(read_file(project_file()).ends_with(" · leader-c]second\n\n"));
}

TEST_F(MemoryJournalTest, LongContentKeepsItsTail) {
  EXPECT_EQ(succeeded(leader_memory_update(services, {{"content", std::string(2500, 'a') }})), "Memory appended (2000 chars)");
  std::string wide;
  // 700 characters of three bytes make 2100 bytes. Keeping exactly 2000 would start inside the
  // 34th character, so the cut moves back to byte 99 and 667 whole characters, 2001 bytes, remain.
  // The reported number therefore counts bytes.
  for (int i = 0; i < 700; ++i) wide += "字";
  EXPECT_EQ(succeeded(leader_memory_update(services, {{"content", wide}})), "Memory appended (2001 chars)");
}

TEST_F(MemoryJournalTest, AppendAfterATrimStartsANewEntry) {
  // Entries of ~2 KB each: after enough appends the journal is cut to its cap and ends without a blank line.
  for (int i = 0; i < 20; ++i) {
    // At most 1999 characters each, just below the content limit of 2000, so the entries are
    // stored whole and only the journal's own cap shortens anything.
    succeeded(leader_memory_update(services, {{"content", "entry " + std::to_string(i) + " " + std::string(1990, 'x')}}));
  }
  const std::string trimmed = read_file(project_file());
  EXPECT_LE(trimmed.size(), kMemoryJournalCapBytes);
  EXPECT_FALSE(trimmed.ends_with("\n"));
  // The trimmed file has lost the blank line that separates entries, so this append has to supply
  // it. Otherwise the new signature would run on from the previous text and the split would see
  // one entry instead of two.
  succeeded(leader_memory_update(services, {{"content", "after the trim"}}));
  const std::vector<std::string> entries = split_memory_journal(read_file(project_file()));
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.back().starts_with("[")) << entries.back().substr(0, 40);
  EXPECT_TRUE(entries.back().ends_with("]after the trim")) << entries.back().substr(0, 40);
  // The entry before the new one keeps its full run of x, so the separator was added without
  // eating into old text.
  EXPECT_TRUE(entries[entries.size() - 2].ends_with(std::string(1990, 'x')));
}

// What the appends wrote is what the next session's prompt reads back: whole newest entries, anchors included.
TEST_F(MemoryJournalTest, TheNextSessionReadsTheNewestEntriesWhole) {
  // With 800 x in each entry the tail has room for two of the three, so the oldest must go as a
  // whole.
  for (const char* name : {"first", "second", "third"}) {
    succeeded(leader_memory_update(services, {{"content", std::string(name) + "\n- src/" + name + ".cpp\n" + std::string(800, 'x')}}));
  }
  const std::string tail = memory_journal_tail(read_file(project_file()), kMemoryTailChars);
  EXPECT_EQ(tail.find("first"), std::string::npos) << "the oldest entry no longer fits";
  const auto second = tail.find("second\n- src/second.cpp\n" + std::string(800, 'x'));
  const auto third = tail.find("third\n- src/third.cpp\n" + std::string(800, 'x'));
  ASSERT_NE(second, std::string::npos) << tail;
  ASSERT_NE(third, std::string::npos) << tail;
  EXPECT_LT(second, third);
  EXPECT_TRUE(tail.starts_with("[")) << "an entry is never cut in its middle: " << tail.substr(0, 60);
  EXPECT_NE(tail.find("anchors:\n  - \"file:src/third.cpp\""), std::string::npos);
}

TEST_F(MemoryJournalTest, AnUnreadableJournalIsNeverOverwritten) {
  fs::create_directories(project_file().parent_path());
  // The bytes ff and fe never occur in valid UTF-8, so the file cannot be read as text.
  const std::string binary = "[old entry]\xff\xfe not text";
  {
    // The braces close the stream, so the bytes are in the file before the append looks at it.
    std::ofstream out(project_file(), std::ios::binary);
    out << binary;
  }
  const std::string error = refused(leader_memory_update(services, {{"content", "new"}}));
  EXPECT_TRUE(error.starts_with("Failed to write memory.md: the journal ")) << error;
  EXPECT_NE(error.find("left untouched"), std::string::npos);
  // Compared byte for byte: the refusal must come before anything is written.
  EXPECT_EQ(read_file(project_file()), binary);
}

TEST_F(MemoryJournalTest, ConcurrentAppendsKeepEveryEntry) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // The threads share one services object and one file. If two appends read the same old
        // text and both wrote it back, one entry would be lost and the count after the join would
        // fall below 4 * 10 = 40.
        auto r = workflow_memory_update(services, {{"content", "t" + std::to_string(t) + "-" + std::to_string(i)}});
        EXPECT_TRUE(r && r->success);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(split_memory_journal(read_file(dir.path() / "data" / "workflow-memory.md")).size(),
            static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(MemoryJournalTest, DirectoryThatCannotBeCreated) {
  velkor::testing::TempDir other;
  other.write("blocker", "a file");
  // Replaces the fixture's path with one below a plain file, where no directory can be created.
  // The lambda holds other by reference, which is fine because the call happens while other is
  // alive.
  services.workflow_journal = [&] { return other.path() / "blocker" / "workflow-memory.md"; };
  EXPECT_TRUE(refused(workflow_memory_update(services, {{"content", "x"}})).starts_with("Failed to create dir: "));
}

}  // namespace
}  // namespace velkor::agent_tools
