#pragma once
// Separating a model's inline reasoning ("<think>...</think>") from its visible answer, and removing tool
// calls written as XML-like markup. Positions are byte offsets at character boundaries. Every function is
// pure: it never fails, never logs and leaves its input alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor::text {

// A tag found in a text: where it begins and how many bytes it covers (whitespace and ">" included).
struct TagSpan {
  std::size_t start = 0;
  std::size_t length = 0;
  bool operator==(const TagSpan&) const = default;
};

struct ThinkSplit {
  std::string visible;
  std::string reasoning;  // empty when the text had none
};

struct ThinkScan {
  std::string rest;                      // text after the block closed; empty while it stays open
  std::optional<std::string> reasoning;  // absent when empty
  std::uint32_t depth = 0;
};

struct TextDelta {
  std::optional<std::string> reasoning;
  std::string visible;
};

// First "<think" followed by ">" or by whitespace and ">".
std::optional<TagSpan> find_think_open(std::string_view text);

// The first occurrence of `tag` (trailing ">" ignored) when ">" or whitespace and ">" follow it. Only the
// first occurrence is examined.
std::optional<TagSpan> close_tag_search(std::string_view text, std::string_view tag);

// Removes every block from `open_pattern` to the next `close_tag`; an unclosed block takes the rest of the
// text. The result goes through clean_think_remnants.
std::string strip_xml_block(std::string_view text, std::string_view open_pattern, std::string_view close_tag);

std::string strip_think_tags(std::string_view text);

// Removes invoke, command, parameter and tool_call blocks, then blocks of each extra tag name in turn.
std::string strip_tool_xml_tags_with_extra(std::string_view text, std::span<const std::string> extra_tags);
std::string strip_tool_xml_tags(std::string_view text);

// Removes the leftover close tags of reasoning, invoke and parameter blocks.
std::string clean_think_remnants(std::string_view text);

// Removes "</N>", "</N >" and "</N" for think, the tool-markup names and the extra names; nothing else.
std::string clean_tag_remnants(std::string_view text, std::span<const std::string> extra_tags);

// Splits a complete response into visible text and reasoning.
ThinkSplit extract_think_blocks(std::string_view text);

// Continues a reasoning block inside `text` at nesting `depth` (at least 1).
ThinkScan scan_think_with_depth(std::string_view text, std::uint32_t depth);

// Splits one streamed delta. `depth` carries the reasoning nesting from delta to delta of one stream and
// starts at 0.
TextDelta process_text_delta(std::string_view delta, std::atomic<std::uint32_t>& depth,
                             std::span<const std::string> extra_tags);

}  // namespace velkor::text
