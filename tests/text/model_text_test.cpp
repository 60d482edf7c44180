/*
 * Checks how model text is split into visible and reasoning parts, first with hand-written tables
 * and then by comparison with a slower reference. The whole-text splitter, the tag searches, the
 * strippers and the depth scanner are each called on a complete string. The streaming function
 * gets its text piece by piece, with an atomic nesting depth as the state between calls, so the
 * deltas of one stream must be fed in order. Random small texts then have to give equal results
 * from both implementations, and inputs built from 100,000 repeated tags are checked against
 * computed answers.
 */
#include "text/model_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "model_text_reference.hpp"

namespace velkor::text {
namespace {

struct SplitCase {
  const char* name;
  std::string text;
  std::string visible;
  std::string reasoning;
};

// Whitespace is trimmed or joined only around a removal, and a close tag is also removed in its
// bare form, without the bracket. In "x <thinking>y</thinking>" the open is no tag and stays,
// while "</think" is cut from the close, so "ing>" is left behind "y". In the nested row depth
// goes 1, 2, 1, 0; the inner close is cleaned from the reasoning, but the inner open stays.
TEST(ExtractThinkBlocks, SplitsVisibleAndReasoning) {
  const std::vector<SplitCase> cases = {
      {"block between words joins with one space", "Answer <think>plan</think> done", "Answer done", "plan"},
      {"unclosed block is all reasoning", "<think>only", "", "only"},
      {"name ending the text is no tag", "a<think", "a<think", ""},
      {"longer name is no tag; its close loses the bare form", "x <thinking>y</thinking>", "x <thinking>ying>", ""},
      {"nested blocks match by depth", "x<think>a<think>b</think>c</think>y", "xy", "a<think>bc"},
      {"whitespace before the closing bracket", "<think >plan</think>", "", "plan"},
      {"close tag with whitespace", "<think>\nplan\n</think \n>\n\nAnswer", "Answer", "\nplan\n"},
      {"several blocks concatenate reasoning", "<think>a</think>one <think>b</think> two", "one two", "ab"},
      {"stray close tag then nothing: trimmed", "Done. </invoke>", "Done.", ""},
      {"stray close tag then space: kept", "Done.</invoke> ", "Done. ", ""},
      {"stray close tags joined like blocks", "a </parameter> b </think>c", "a b c", ""},
      {"bare stray close tag", "keep</invoke tail", "keep tail", ""},
      {"stray close of a longer name leaves its end", "x</thinking>y", "xing>y", ""},
      {"unicode whitespace joins", "甲\u3000<think>r</think>\u3000乙", "甲 乙", "r"},
      {"no tags at all", "plain text", "plain text", ""},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    // The checks do not stop the loop, so one failing row still lets the later ones run, and its
    // name tells which row failed.
    const ThinkSplit split = extract_think_blocks(c.text);
    EXPECT_EQ(split.visible, c.visible) << c.name;
    EXPECT_EQ(split.reasoning, c.reasoning) << c.name;
  }
}

// Spans are a start and a length in bytes. The ideographic space takes three bytes in UTF-8, so
// "</think", that space and the bracket make 7 + 3 + 1 = 11.
TEST(CloseTagSearch, OnlyFirstOccurrenceCounts) {
  EXPECT_EQ(close_tag_search("a</think >b", "</think>"), (TagSpan{1, 9}));
  EXPECT_EQ(close_tag_search("a</think>", "</think>"), (TagSpan{1, 8}));
  EXPECT_EQ(close_tag_search("x</think\u3000>", "</think>"), (TagSpan{1, 11}));
  // The first "</think" is followed by "i", and the search gives up there instead of moving on to
  // the valid tag behind it.
  EXPECT_EQ(close_tag_search("</thinking></think>", "</think>"), std::nullopt);
  EXPECT_EQ(close_tag_search("a</think", "</think>"), std::nullopt);
  EXPECT_EQ(close_tag_search("a</think  ", "</think>"), std::nullopt);
  // A second bracket in the requested tag does not widen the span: it ends after the first one, 7
  // + 1 = 8 bytes.
  EXPECT_EQ(close_tag_search("a</think>>", "</think>>"), (TagSpan{1, 8}));
  EXPECT_EQ(close_tag_search("", ""), std::nullopt);
}

// Unlike the close tag search, this one continues after a false match: "<thinking> " fills bytes 0
// to 10, so the real tag starts at 11. Only whitespace may stand between the name and the bracket,
// and the bracket must be present.
TEST(FindThinkOpen, SkipsOccurrencesThatAreNoTag) {
  EXPECT_EQ(find_think_open("<thinking> <think>"), (TagSpan{11, 7}));
  EXPECT_EQ(find_think_open("a<think \t>"), (TagSpan{1, 9}));
  EXPECT_EQ(find_think_open("<think x>"), std::nullopt);
  EXPECT_EQ(find_think_open("<think  "), std::nullopt);
}

// An unclosed think block takes the rest of the text with it. Spaces on both sides of a removed
// block stay, which is why "Run  now" has two.
TEST(StripBlocks, RemovesBlocksWithoutJoiningWhitespace) {
  EXPECT_EQ(strip_think_tags("a<think>b"), "a");
  EXPECT_EQ(strip_think_tags("a<think>b</think>c"), "ac");
  EXPECT_EQ(strip_think_tags("a<think>b</think>c<think>d</think >e"), "ace");
  // The open pattern is a plain prefix, so "<thinking>" opens a block that never closes.
  EXPECT_EQ(strip_think_tags("a<thinking>b</thinking>c"), "a");
  EXPECT_EQ(strip_tool_xml_tags(
                "Run <invoke name=\"shell\"><parameter name=\"cmd\">ls</parameter></invoke> now"),
            "Run  now");
  EXPECT_EQ(strip_tool_xml_tags("a<tool_call>{\"x\":1}</tool_call>b<command>rm</command>c"), "abc");
  EXPECT_EQ(strip_tool_xml_tags("left </parameter> over"), "left  over");
  // Extra tags are passed as bare names, without brackets.
  const std::vector<std::string> extra = {"function_calls", "call"};
  EXPECT_EQ(strip_tool_xml_tags_with_extra("a<function_calls>x</function_calls>b<call>y</call>c", extra), "abc");
  // An empty open tag leaves the text unchanged.
  EXPECT_EQ(strip_xml_block("keep", "", "</x>"), "keep");
}

// Open tags survive even when their close is removed, and extra names add to the built-in ones. A
// close cut off at the end of the text or by another tag is removed too.
TEST(CleanRemnants, RemovesCloseTagsOnly) {
  EXPECT_EQ(clean_think_remnants("a</think>b</think >c</invoke>d</parameter>e</think"), "abcde");
  EXPECT_EQ(clean_tag_remnants("a</tool_call>b</command >c</parameter<invoke>", {}), "abc<invoke>");
  const std::vector<std::string> extra = {"step"};
  EXPECT_EQ(clean_tag_remnants("<step>x</step>y</step >z</step", extra), "<step>xyz");
}

TEST(ScanThinkWithDepth, TracksNesting) {
  // One close brings depth from 2 to 1, so the text after it is still reasoning and nothing goes
  // to the rest.
  ThinkScan scan = scan_think_with_depth("x</think>y", 2);
  EXPECT_EQ(scan.reasoning, "xy");
  EXPECT_EQ(scan.rest, "");
  EXPECT_EQ(scan.depth, 1u);

  // Depth runs 1, 2, 1, 0. The scan stops at the close that reaches zero and hands back what
  // follows untouched.
  scan = scan_think_with_depth("a<think>b</think>c</think>rest", 1);
  EXPECT_EQ(scan.reasoning, "a<think>bc");
  EXPECT_EQ(scan.rest, "rest");
  EXPECT_EQ(scan.depth, 0u);

  scan = scan_think_with_depth("a<think>b", 1);  // an open tag without close: dropped, one level deeper
  EXPECT_EQ(scan.reasoning, "ab");
  EXPECT_EQ(scan.depth, 2u);

  // When no reasoning text was gathered the result is empty as an optional, not an empty string.
  scan = scan_think_with_depth("</think>", 1);
  EXPECT_EQ(scan.reasoning, std::nullopt);
  EXPECT_EQ(scan.depth, 0u);

  scan = scan_think_with_depth("", 3);
  EXPECT_EQ(scan.reasoning, std::nullopt);
  EXPECT_EQ(scan.depth, 3u);
}

// One delta of a stream with what it must yield; the depth is the value left after that delta.
struct Step {
  std::string delta;
  std::optional<std::string> reasoning;
  std::string visible;
  std::uint32_t depth;
};

// Each delta is examined by itself, so a tag cut between two is passed on as visible text. In the
// last row the first block is taken out, the second open stays visible, and its close is removed
// as a stray, giving "ac<think>de" at depth 0.
TEST(ProcessTextDelta, CarriesDepthAcrossDeltas) {
  const std::vector<std::pair<const char*, std::vector<Step>>> streams = {
      {"block over two deltas",
       {{"Hi <think>a", "a", "Hi ", 1}, {"b</think> there", "b", " there", 0}, {"!", std::nullopt, "!", 0}}},
      {"tag split over deltas is not recognised", {{"x <think", std::nullopt, "x <think", 0}, {">y", std::nullopt, ">y", 0}}},
      {"closed within one delta joins whitespace", {{"a <think>r</think> b", "r", "a b", 0}}},
      {"closed at the end trims before", {{"a <think>r</think>", "r", "a", 0}}},
      {"open at the start trims after", {{"<think>r</think>  b", "r", "b", 0}}},
      {"nested block stays open", {{"<think>a<think>b</think>c", "a<think>bc", "", 1}, {"d</think>e", "d", "e", 0}}},
      {"tool markup removed from visible text", {{"run <invoke name=\"x\">p</invoke>ok", std::nullopt, "run ok", 0}}},
      {"only the first tag of a delta counts", {{"a<think>b</think>c<think>d</think>e", "b", "ac<think>de", 0}}},
  };
  for (const auto& [name, steps] : streams) {
    // A new counter for each stream, shared by its steps, so an open block carries over to the
    // next delta but not to the next stream.
    std::atomic<std::uint32_t> depth{0};
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const TextDelta out = process_text_delta(steps[i].delta, depth, {});
      EXPECT_EQ(out.reasoning, steps[i].reasoning) << name << " step " << i;
      EXPECT_EQ(out.visible, steps[i].visible) << name << " step " << i;
      EXPECT_EQ(depth.load(), steps[i].depth) << name << " step " << i;
    }
  }
}

TEST(ProcessTextDelta, DeepStreamAndExtraTags) {
  std::atomic<std::uint32_t> depth{2};
  TextDelta out = process_text_delta("x</think>y", depth, {});
  EXPECT_EQ(out.reasoning, "xy");
  EXPECT_EQ(out.visible, "");
  EXPECT_EQ(depth.load(), 1u);

  const std::vector<std::string> extra = {"call"};
  // This call starts from the depth of 1 that the previous one left, so its close ends the
  // reasoning.
  out = process_text_delta("z</think>after <call>f()</call>end", depth, extra);
  EXPECT_EQ(out.reasoning, "z");
  EXPECT_EQ(out.visible, "after end");
  EXPECT_EQ(depth.load(), 0u);
}

// The single forward scan gives what the searching-anew splitter gave, on texts built from the pieces
// that steer it: tags whole and cut, white space of both kinds, nesting and stray closes.
TEST(ModelTextScan, AgreesWithTheReferenceOnSmallTexts) {
  // The last piece is the first two bytes of the three-byte ideographic space. No piece starts
  // with the missing byte, so it always stays malformed UTF-8.
  const std::vector<std::string> pieces = {"<think>", "<think", "<think \n>", "</think>", "</think", "</think \t>",
                                           "</invoke", "</invoke>", "</parameter", "</parameter >", " ", "\u3000",
                                           "\n", "a", "b", ">", "<", "\xE3\x80"};
  // The fixed seed makes a failing text come up again on the next run with the same standard
  // library.
  std::mt19937 random(20240501);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 14);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    const ThinkSplit fast = extract_think_blocks(text);
    const ThinkSplit slow = reference::extract_think_blocks(text);
    // A mismatch ends the test at once, so a single fault does not report thousands of texts.
    ASSERT_EQ(fast.visible, slow.visible) << "text: " << text;
    ASSERT_EQ(fast.reasoning, slow.reasoning) << "text: " << text;
    for (const std::uint32_t depth : {1u, 2u, 3u}) {
      const ThinkScan a = scan_think_with_depth(text, depth);
      const ThinkScan b = reference::scan_think_with_depth(text, depth);
      ASSERT_EQ(a.rest, b.rest) << "depth " << depth << " text: " << text;
      ASSERT_EQ(a.reasoning, b.reasoning) << "depth " << depth << " text: " << text;
      ASSERT_EQ(a.depth, b.depth) << "depth " << depth << " text: " << text;
    }
  }
}

std::string tags_repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A megabyte of stray or nested tags, as a long reply can hold: the answers are checked here, the time in
// bench/text (every tag used to send the scan over the rest of the text again).
TEST(ModelTextScan, MegabyteOfTagsGivesTheExpectedText) {
  constexpr std::size_t kTimes = 100'000;
  struct Case {
    const char* name;
    std::string text;
    std::string visible;
    std::string reasoning;
  };
  // With nested opens the first is consumed as the tag and the other 99,999 remain in the
  // reasoning. In the last row a single close cannot balance 100,000 opens, so all the text is
  // reasoning; only the bare "</think" is removed, and the spaces and bracket behind it stay.
  const Case cases[] = {
      {"stray close tags between words", "x" + tags_repeated(" </think>", kTimes) + " y", "x y", ""},
      {"bare stray parameter closes", tags_repeated("</parameter", kTimes) + "end", "end", ""},
      {"many closed blocks", tags_repeated("<think>r</think>", kTimes) + "done", "done", tags_repeated("r", kTimes)},
      {"deep nesting never closed", tags_repeated("<think>", kTimes), "", tags_repeated("<think>", kTimes - 1)},
      {"closes after one open", "<think>" + tags_repeated("</invoke>", kTimes) + "</think>v", "v", ""},
      {"opens before one wide close", tags_repeated("<think>", kTimes) + "</think" + std::string(1 << 20, ' ') + ">", "",
       tags_repeated("<think>", kTimes - 1) + std::string(1 << 20, ' ') + ">"},
  };
  for (const auto& c : cases) {
    const ThinkSplit split = extract_think_blocks(c.text);
    EXPECT_EQ(split.visible, c.visible) << c.name;
    EXPECT_EQ(split.reasoning.size(), c.reasoning.size()) << c.name;
    // Compared as a boolean so that a failure does not print strings of up to a megabyte or more.
    EXPECT_TRUE(split.reasoning == c.reasoning) << c.name;
  }
  // Starting at 100,000, each close lowers depth by one, so only the last reaches zero and
  // releases "after".
  const ThinkScan closes = scan_think_with_depth(tags_repeated("</think>", kTimes) + "after", kTimes);
  EXPECT_EQ(closes.depth, 0u);
  EXPECT_EQ(closes.rest, "after");
  EXPECT_EQ(closes.reasoning, std::nullopt);
  // The opens raise depth from 1 to 100,001 and the close takes it back to 100,000. Each
  // "a<think>" keeps its 8 bytes and "b" adds one, 800,001 in all.
  const ThinkScan nested = scan_think_with_depth(tags_repeated("a<think>", kTimes) + "b</think>", 1);
  EXPECT_EQ(nested.depth, kTimes);
  EXPECT_EQ(nested.reasoning->size(), kTimes * 8 + 1);
}

}  // namespace
}  // namespace velkor::text
