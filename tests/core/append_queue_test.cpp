/*
 * Covers instructions added to a run that is already going. enqueue puts a text into a RunInbox
 * unless it is blank or equals a waiting entry once both are trimmed, and the entry keeps its
 * original spacing. The format functions turn a list of such texts into a section for the model,
 * and append_section_items reads the list back out of a section. A RunInbox may be filled from
 * several threads, so the duplicate check and the insertion have to act as one step.
 */
#include "core/append_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.hpp"

namespace velkor::mobile_append {
namespace {

std::vector<std::string> queue_of(const RunInbox& s) { return s.append_queue(); }

TEST(AppendQueue, KeepsTextAsGivenAndDropsTrimmedDuplicates) {
  RunInbox s;
  EXPECT_TRUE(enqueue(s, "  fix it  "));
  EXPECT_FALSE(enqueue(s, "fix it"));
  EXPECT_FALSE(enqueue(s, "\xE3\x80\x80" "fix it\n"));  // ideographic space counts as white space
  EXPECT_TRUE(enqueue(s, "line one\nline two"));
  EXPECT_EQ(queue_of(s), (std::vector<std::string>{"  fix it  ", "line one\nline two"}));

  // Only current entries count: once the loop has drained the queue, the same text is queued again.
  (void)s.clear_append_queue();
  // Accepted because clearing leaves no memory of earlier texts; the comparison looks at what is
  // waiting now.
  EXPECT_TRUE(enqueue(s, "fix it"));
}

TEST(AppendQueue, DropsBlankInstructions) {
  velkor::testing::LogCapture logs;
  RunInbox s;
  // The last one is made of a no-break space, an em space and an ideographic space, so trimming
  // has to know Unicode white space and not just ASCII.
  const char* blanks[] = {"", "   ", " \n\t\r\n ", "\xC2\xA0\xE2\x80\x83\xE3\x80\x80"};
  for (const char* b : blanks) EXPECT_FALSE(enqueue(s, b)) << b;
  EXPECT_TRUE(queue_of(s).empty());
  EXPECT_TRUE(logs.events().empty()) << "a blank instruction is dropped without a log line";
}

TEST(AppendQueue, ADuplicateIsLoggedWhenDropped) {
  velkor::testing::LogCapture logs;
  RunInbox s;
  ASSERT_TRUE(enqueue(s, "open the report"));
  EXPECT_TRUE(logs.events().empty());
  // The added blanks show that the log line is written for a match after trimming too, not just
  // for identical bytes.
  ASSERT_FALSE(enqueue(s, " open the report "));
  EXPECT_EQ(logs.matching("[AppendQueue]"),
            (std::vector<std::string>{"INFO [AppendQueue] 丢弃重复追加指令（已在队列中）"}));
}

// Eight threads make 50 calls each, 400 in all, over 50 distinct trimmed texts, so 50 calls
// succeed and 350 are refused. With the check apart from the insertion, two threads could both
// find "task7" absent and both add it.
TEST(AppendQueue, EqualInstructionsArrivingTogetherYieldOneEntry) {
  RunInbox s;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Odd threads send " task7 " where even ones send "task7". Either spelling may arrive first,
      // which is why the test counts entries and does not compare their text.
      for (int round = 0; round < 50; ++round)
        if (enqueue(s, i % 2 ? " task" + std::to_string(round) + " " : "task" + std::to_string(round))) ++accepted;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 50);
  EXPECT_EQ(queue_of(s).size(), 50u);
}

// Blank texts are not duplicates, even of each other: "  " and " \n" are equal once trimmed, yet
// the answer is false.
TEST(AppendQueue, DuplicateOfLast) {
  struct Case {
    const char* last;
    const char* candidate;
    bool duplicate;
  };
  const Case cases[] = {
      {"open the file", " open the file\n", true},
      {"open the file", "open the file.", false},
      {"", "", false},
      {"  ", " \n", false},
      {"x", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_duplicate_of_last(c.last, c.candidate), c.duplicate) << c.candidate;
}

TEST(AppendSection, MarkerAndLayout) {
  // The marker counts only at the very first byte, in capitals and with its closing bracket, as
  // the three refusals below show.
  EXPECT_TRUE(is_append_section("[APPEND]\nanything"));
  EXPECT_FALSE(is_append_section("[append]\nx"));
  EXPECT_FALSE(is_append_section(" [APPEND]"));
  EXPECT_FALSE(is_append_section("[APPEND"));

  const std::string header =
      "用户在执行过程中追加了指令（以下为最新指令）。它代表当前最高优先级意图；如与旧计划冲突，立即放弃冲突的旧计划并按新指令收敛：";
  // An empty list gives the marker and the header with no line feed after them; each item brings
  // its own "\n- ".
  EXPECT_EQ(format_mobile_append_section({}), "[APPEND]\n" + header);
  // A line feed inside an item is kept without indentation, so "b\nc" becomes "- b" followed by a
  // bare line "c".
  EXPECT_EQ(format_mobile_append_section({"a", "b\nc"}), "[APPEND]\n" + header + "\n- a\n- b\nc");
  EXPECT_TRUE(is_append_section(format_mobile_append_section({"x"})));

  // The priority text has no marker line, and items go in untrimmed: "  a " after "- " gives "-
  // a ".
  EXPECT_EQ(format_mobile_append_priority({"  a ", "b"}),
            "最新用户追加指令必须立即执行；它覆盖所有与之冲突的旧探索计划：\n-   a \n- b");
  EXPECT_EQ(format_mobile_append_priority({}), "最新用户追加指令必须立即执行；它覆盖所有与之冲突的旧探索计划：");
}

// The conversation shows the instructions of both sections where they joined the run: those the leader
// took and those a sub-task took while it ran. Another text under the marker shows none.
TEST(AppendSection, ItemsReadBackFromEitherSection) {
  const std::vector<std::string> items{"a", "写进 summary.txt"};
  EXPECT_EQ(append_section_items(format_mobile_append_section(items)), items);
  EXPECT_EQ(append_section_items(format_sub_task_append_section(items)), items);
  EXPECT_TRUE(is_append_section(format_sub_task_append_section(items)));
  EXPECT_NE(format_sub_task_append_section(items), format_mobile_append_section(items));
  // The marker and a "- a" line are not enough: without the header sentence of a known section no
  // items are read.
  EXPECT_TRUE(append_section_items("[APPEND]\nsomething else\n- a").empty());
  EXPECT_TRUE(append_section_items("[APPEND]").empty());
}

}  // namespace
}  // namespace velkor::mobile_append
