#include "text/model_text.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "text/unicode.hpp"

namespace velkor::text {

namespace {

constexpr std::string_view kThinkOpen = "<think";
constexpr std::string_view kThinkClose = "</think>";
constexpr std::array<std::string_view, 4> kToolTags = {"invoke", "command", "parameter", "tool_call"};
constexpr std::array<std::string_view, 7> kRemnants = {"</think>", "</think >", "</invoke>", "</parameter>",
                                                        "</think",  "</invoke",  "</parameter"};

// Every non-overlapping occurrence of `pattern` removed, scanning left to right.
std::string remove_all(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t pos; (pos = text.find(pattern, from)) != std::string_view::npos; from = pos + pattern.size()) {
    out.append(text.substr(from, pos - from));
  }
  out.append(text.substr(from));
  return out;
}

std::size_t skip_white_space(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const DecodedChar ch = decode_at(text, i);
    if (!is_white_space(ch.value)) break;
    i += ch.length;
  }
  return i;
}

// Length of the reasoning open tag whose "<think" starts at `pos`, when it is one.
std::optional<std::size_t> open_tag_length_at(std::string_view text, std::size_t pos) {
  const std::size_t after = pos + kThinkOpen.size();
  if (after >= text.size()) return std::nullopt;
  if (text[after] == '>') return kThinkOpen.size() + 1;
  const std::size_t end = skip_white_space(text, after);
  if (end == after || end >= text.size() || text[end] != '>') return std::nullopt;
  return end - pos + 1;
}

std::uint32_t deeper(std::uint32_t depth) {
  return depth == std::numeric_limits<std::uint32_t>::max() ? depth : depth + 1;
}

std::uint32_t shallower(std::uint32_t depth) { return depth == 0 ? 0 : depth - 1; }

std::string strip_tag_name(std::string_view text, std::string_view name) {
  std::string open = "<";
  open.append(name);
  std::string close = "</";
  close.append(name);
  close.push_back('>');
  return strip_xml_block(text, open, close);
}

// Lengths of a reasoning close tag whose "</think" starts at `pos`, when it is one (">" or white space
// and ">" follow).
std::optional<std::size_t> close_tag_length_at(std::string_view text, std::size_t pos) {
  const std::size_t after = pos + kThinkClose.size() - 1;
  if (after >= text.size()) return std::nullopt;
  if (text[after] == '>') return kThinkClose.size();
  const std::size_t end = skip_white_space(text, after);
  if (end == after || end >= text.size() || text[end] != '>') return std::nullopt;
  return end - pos + 1;
}

// The next occurrence of a fixed pattern at or after a position that only moves forward. The answer of
// the last search is kept while it still lies ahead, so a scan that asks again at every step reads each
// byte of the text a bounded number of times instead of once per step.
class ForwardFind {
 public:
  ForwardFind(std::string_view text, std::string_view pattern) : text_(text), pattern_(pattern) {}

  std::size_t at_or_after(std::size_t from) {
    if (searched_ && (found_ == std::string_view::npos ? from >= from_ : found_ >= from)) return found_;
    searched_ = true;
    from_ = from;
    found_ = text_.find(pattern_, from);
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view pattern_;
  bool searched_ = false;
  std::size_t from_ = 0;
  std::size_t found_ = std::string_view::npos;
};

// The reasoning tags of one text as a scan moving forward meets them: the first open tag at or after a
// position, and the close tag when the first "</think" at or after it is one (only that occurrence counts,
// as in close_tag_search). Positions are offsets in the whole text; `from` never moves back.
class ThinkTags {
 public:
  explicit ThinkTags(std::string_view text)
      : text_(text), open_raw_(text, kThinkOpen), close_raw_(text, kThinkClose.substr(0, kThinkClose.size() - 1)) {}

  std::optional<TagSpan> open_at_or_after(std::size_t from) {
    if (open_searched_ && (open_ ? open_->start >= from : from >= open_from_)) return open_;
    open_searched_ = true;
    open_from_ = from;
    open_.reset();
    // "<think" cannot overlap itself, so a rejected one is skipped whole.
    for (std::size_t pos = open_raw_.at_or_after(from); pos != std::string_view::npos;
         pos = open_raw_.at_or_after(pos + kThinkOpen.size())) {
      if (const auto length = open_tag_length_at(text_, pos)) {
        open_ = TagSpan{pos, *length};
        break;
      }
    }
    return open_;
  }

  std::optional<TagSpan> close_at_or_after(std::size_t from) {
    const std::size_t pos = close_raw_.at_or_after(from);
    if (pos == std::string_view::npos) return std::nullopt;
    // The same close is asked for at every nested open before it: its length (white space before ">"
    // included) is measured once.
    if (pos != close_pos_) {
      close_pos_ = pos;
      close_length_ = close_tag_length_at(text_, pos);
    }
    if (!close_length_) return std::nullopt;
    return TagSpan{pos, *close_length_};
  }

 private:
  std::string_view text_;
  ForwardFind open_raw_;
  ForwardFind close_raw_;
  bool open_searched_ = false;
  std::size_t open_from_ = 0;
  std::optional<TagSpan> open_;
  std::size_t close_pos_ = std::string_view::npos;
  std::optional<std::size_t> close_length_;
};

}  // namespace

std::optional<TagSpan> find_think_open(std::string_view text) {
  for (std::size_t from = 0, pos; (pos = text.find(kThinkOpen, from)) != std::string_view::npos; from = pos + 1) {
    if (const auto length = open_tag_length_at(text, pos)) return TagSpan{pos, *length};
  }
  return std::nullopt;
}

std::optional<TagSpan> close_tag_search(std::string_view text, std::string_view tag) {
  while (!tag.empty() && tag.back() == '>') tag.remove_suffix(1);
  const std::size_t pos = text.find(tag);
  if (pos == std::string_view::npos) return std::nullopt;
  const std::size_t after = pos + tag.size();
  if (after >= text.size()) return std::nullopt;
  if (text[after] == '>') return TagSpan{pos, tag.size() + 1};
  const std::size_t end = skip_white_space(text, after);
  if (end == after || end >= text.size() || text[end] != '>') return std::nullopt;
  return TagSpan{pos, end - pos + 1};
}

std::string strip_xml_block(std::string_view text, std::string_view open_pattern, std::string_view close_tag) {
  if (open_pattern.empty()) return clean_think_remnants(text);
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (true) {
    const std::size_t pos = rest.find(open_pattern);
    if (pos == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, pos));
    std::string_view after = rest.substr(pos + open_pattern.size());
    if (!after.empty() && after.front() == '>') after.remove_prefix(1);
    const auto close = close_tag_search(after, close_tag);
    if (!close) break;  // an unclosed block takes the rest of the text
    rest = after.substr(close->start + close->length);
  }
  return clean_think_remnants(out);
}

std::string strip_think_tags(std::string_view text) { return strip_xml_block(text, kThinkOpen, kThinkClose); }

std::string strip_tool_xml_tags_with_extra(std::string_view text, std::span<const std::string> extra_tags) {
  std::string current(text);
  for (const std::string_view name : kToolTags) current = strip_tag_name(current, name);
  for (const std::string& name : extra_tags) current = strip_tag_name(current, name);
  return current;
}

std::string strip_tool_xml_tags(std::string_view text) { return strip_tool_xml_tags_with_extra(text, {}); }

std::string clean_think_remnants(std::string_view text) {
  std::string current(text);
  for (const std::string_view remnant : kRemnants) current = remove_all(current, remnant);
  return current;
}

std::string clean_tag_remnants(std::string_view text, std::span<const std::string> extra_tags) {
  std::string current(text);
  const auto clean_name = [&](std::string_view name) {
    const std::string bare = "</" + std::string(name);
    current = remove_all(current, bare + ">");
    current = remove_all(current, bare + " >");
    current = remove_all(current, bare);
  };
  clean_name("think");
  for (const std::string_view name : kToolTags) clean_name(name);
  for (const std::string& name : extra_tags) clean_name(name);
  return current;
}

namespace {

// Trims white space off the end of `out` in place.
void trim_end_in_place(std::string& out) { out.resize(trim_end(out).size()); }

// Where something was cut out between `out` and the text from `*cursor` on (not empty): nothing is left
// dangling at the start, and white space on both sides collapses to one space. Works in place: copying
// either side at every removal would make a text with many removals quadratic.
void join_at_cursor(std::string& out, std::string_view text, std::size_t* cursor) {
  const std::string_view after = text.substr(*cursor);
  if (out.empty()) {
    *cursor = text.size() - trim_start(after).size();
  } else if (ends_with_white_space(out) && starts_with_white_space(after)) {
    trim_end_in_place(out);
    out.push_back(' ');
    *cursor = text.size() - trim_start(after).size();
  }
}

// Phase A of extract_think_blocks: reasoning blocks out of the text, nested blocks matched by depth. One
// pass with a cursor; every tag search moves forward only.
void split_reasoning(std::string_view text, std::string& visible, std::string& reasoning) {
  ThinkTags tags(text);
  std::size_t cursor = 0;
  while (true) {
    // The first "<think" that opens a block; the ones that do not stay visible text.
    const auto open = tags.open_at_or_after(cursor);
    if (!open) {
      visible.append(text.substr(cursor));
      return;
    }
    visible.append(text.substr(cursor, open->start - cursor));
    const std::size_t content = open->start + open->length;

    std::uint32_t depth = 1;
    std::size_t q = content;
    std::optional<TagSpan> match;
    while (!match) {
      const auto close = tags.close_at_or_after(q);
      if (!close) break;
      const auto inner = tags.open_at_or_after(q);
      if (inner && inner->start < close->start) {
        depth = deeper(depth);
        q = inner->start + inner->length;
      } else if ((depth = shallower(depth)) == 0) {
        match = close;
      } else {
        q = close->start + close->length;
      }
    }
    if (!match) {  // unclosed: the rest of the text is reasoning
      reasoning.append(text.substr(content));
      return;
    }
    reasoning.append(text.substr(content, match->start - content));
    cursor = match->start + match->length;
    if (cursor == text.size()) return;
    join_at_cursor(visible, text, &cursor);
  }
}

// Phase B: stray close tags out of the visible text, white space around each removal joined. The next
// occurrence of each tag is kept until the cursor passes it, so the text is searched once per tag.
std::string remove_stray_close_tags(std::string_view visible) {
  struct Stray {
    std::string_view bare;
    std::string_view complete;
  };
  constexpr std::array<Stray, 3> kStray = {
      Stray{"</think", "</think>"}, Stray{"</invoke", "</invoke>"}, Stray{"</parameter", "</parameter>"}};
  std::array<ForwardFind, 3> next = {ForwardFind(visible, kStray[0].bare), ForwardFind(visible, kStray[1].bare),
                                     ForwardFind(visible, kStray[2].bare)};
  std::string out;
  std::size_t cursor = 0;
  while (true) {
    std::size_t pos = std::string_view::npos;
    const Stray* which = nullptr;
    for (std::size_t k = 0; k < kStray.size(); ++k) {
      const std::size_t p = next[k].at_or_after(cursor);
      if (p < pos) {
        pos = p;
        which = &kStray[k];
      }
    }
    if (which == nullptr) {
      out.append(visible.substr(cursor));
      return out;
    }
    std::size_t piece = which->bare.size();
    if (const auto full = close_tag_search(visible.substr(pos), which->complete); full && full->start == 0) {
      piece = full->length;
    }
    out.append(visible.substr(cursor, pos - cursor));
    cursor = pos + piece;
    if (cursor == visible.size()) {
      trim_end_in_place(out);
      return out;
    }
    join_at_cursor(out, visible, &cursor);
    if (cursor == visible.size()) return out;
  }
}

}  // namespace

ThinkSplit extract_think_blocks(std::string_view text) {
  ThinkSplit split;
  split_reasoning(text, split.visible, split.reasoning);
  if (!split.visible.empty()) split.visible = remove_stray_close_tags(split.visible);
  split.reasoning = clean_think_remnants(split.reasoning);
  return split;
}

ThinkScan scan_think_with_depth(std::string_view text, std::uint32_t depth) {
  ThinkScan scan;
  scan.depth = depth;
  std::string reasoning;
  ThinkTags tags(text);
  std::size_t q = 0;
  while (q < text.size()) {
    const auto open = tags.open_at_or_after(q);
    const auto close = tags.close_at_or_after(q);
    if (!open && !close) {
      reasoning.append(text.substr(q));
      break;
    }
    if (open && !close) {
      reasoning.append(text.substr(q, open->start - q));
      reasoning.append(text.substr(open->start + open->length));
      scan.depth = deeper(scan.depth);
      break;
    }
    if (open && open->start < close->start) {
      reasoning.append(text.substr(q, open->start + open->length - q));
      scan.depth = deeper(scan.depth);
      q = open->start + open->length;
      continue;
    }
    reasoning.append(text.substr(q, close->start - q));
    q = close->start + close->length;
    scan.depth = shallower(scan.depth);
    if (scan.depth == 0) {
      scan.rest = std::string(text.substr(q));
      break;
    }
  }
  if (!reasoning.empty()) scan.reasoning = std::move(reasoning);
  return scan;
}

TextDelta process_text_delta(std::string_view delta, std::atomic<std::uint32_t>& depth,
                             std::span<const std::string> extra_tags) {
  const std::uint32_t current = depth.load();
  if (current > 0) {
    ThinkScan scan = scan_think_with_depth(delta, current);
    depth.store(scan.depth);
    TextDelta out{std::move(scan.reasoning), {}};
    if (scan.depth == 0) out.visible = strip_tool_xml_tags_with_extra(scan.rest, extra_tags);
    return out;
  }

  const std::size_t pos = delta.find(kThinkOpen);
  const auto open_length =
      pos == std::string_view::npos ? std::nullopt : open_tag_length_at(delta, pos);
  if (!open_length) return TextDelta{std::nullopt, strip_tool_xml_tags_with_extra(delta, extra_tags)};

  ThinkScan scan = scan_think_with_depth(delta.substr(pos + *open_length), 1);
  depth.store(scan.depth);
  const std::string_view before = delta.substr(0, pos);
  if (scan.depth > 0) return TextDelta{std::move(scan.reasoning), strip_tool_xml_tags_with_extra(before, extra_tags)};

  const std::string_view after = scan.rest;
  std::string joined;
  if (before.empty()) {
    joined = trim_start(after);
  } else if (after.empty()) {
    joined = trim_end(before);
  } else if (ends_with_white_space(before) && starts_with_white_space(after)) {
    joined.append(trim_end(before)).append(" ").append(trim_start(after));
  } else {
    joined.append(before).append(after);
  }
  return TextDelta{std::move(scan.reasoning), strip_tool_xml_tags_with_extra(joined, extra_tags)};
}

}  // namespace velkor::text
