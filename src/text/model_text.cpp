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

// Where something was cut out between `before` and a non-empty `after`: nothing is left dangling at the
// start, and whitespace on both sides collapses to one space.
void join_across_removal(std::string& before, std::string& after) {
  if (before.empty()) {
    after = std::string(trim_start(after));
  } else if (ends_with_white_space(before) && starts_with_white_space(after)) {
    before = std::string(trim_end(before));
    before.push_back(' ');
    after = std::string(trim_start(after));
  }
}

// Phase A of extract_think_blocks: reasoning blocks out of the text, nested blocks matched by depth.
void split_reasoning(std::string_view text, std::string& visible, std::string& reasoning) {
  std::string rest(text);
  while (true) {
    std::size_t from = 0;
    std::size_t pos = 0;
    std::optional<std::size_t> open_length;
    // The first "<think" that opens a block; the ones that do not stay visible text.
    while ((pos = rest.find(kThinkOpen, from)) != std::string::npos) {
      open_length = open_tag_length_at(rest, pos);
      if (open_length) break;
      from = pos + kThinkOpen.size();
    }
    if (!open_length) {
      visible.append(rest);
      return;
    }
    visible.append(rest, 0, pos);
    const std::string_view content = std::string_view(rest).substr(pos + *open_length);

    std::uint32_t depth = 1;
    std::size_t q = 0;
    std::optional<std::size_t> match_start;
    std::size_t match_length = 0;
    while (!match_start) {
      const std::string_view window = content.substr(q);
      const auto open = find_think_open(window);
      const auto close = close_tag_search(window, kThinkClose);
      if (!close) break;
      if (open && open->start < close->start) {
        depth = deeper(depth);
        q += open->start + open->length;
      } else if ((depth = shallower(depth)) == 0) {
        match_start = q + close->start;
        match_length = close->length;
      } else {
        q += close->start + close->length;
      }
    }
    if (!match_start) {  // unclosed: the rest of the text is reasoning
      reasoning.append(content);
      return;
    }
    reasoning.append(content.substr(0, *match_start));
    rest = std::string(content.substr(*match_start + match_length));
    if (rest.empty()) return;
    join_across_removal(visible, rest);
  }
}

// Phase B: stray close tags out of the visible text, whitespace around each removal joined.
std::string remove_stray_close_tags(std::string_view visible) {
  struct Stray {
    std::string_view bare;
    std::string_view complete;
  };
  constexpr std::array<Stray, 3> kStray = {
      Stray{"</think", "</think>"}, Stray{"</invoke", "</invoke>"}, Stray{"</parameter", "</parameter>"}};
  std::string out;
  std::string rest(visible);
  while (true) {
    std::size_t pos = std::string::npos;
    const Stray* which = nullptr;
    for (const Stray& s : kStray) {
      const std::size_t p = rest.find(s.bare);
      if (p < pos) {
        pos = p;
        which = &s;
      }
    }
    if (which == nullptr) {
      out.append(rest);
      return out;
    }
    std::size_t piece = which->bare.size();
    if (const auto full = close_tag_search(std::string_view(rest).substr(pos), which->complete);
        full && full->start == 0) {
      piece = full->length;
    }
    out.append(rest, 0, pos);
    rest.erase(0, pos + piece);
    if (rest.empty()) return std::string(trim_end(out));
    join_across_removal(out, rest);
    if (rest.empty()) return out;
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
  std::size_t q = 0;
  while (q < text.size()) {
    const std::string_view window = text.substr(q);
    const auto open = find_think_open(window);
    const auto close = close_tag_search(window, kThinkClose);
    if (!open && !close) {
      reasoning.append(window);
      break;
    }
    if (open && !close) {
      reasoning.append(window.substr(0, open->start));
      reasoning.append(window.substr(open->start + open->length));
      scan.depth = deeper(scan.depth);
      break;
    }
    if (open && open->start < close->start) {
      reasoning.append(window.substr(0, open->start + open->length));
      scan.depth = deeper(scan.depth);
      q += open->start + open->length;
      continue;
    }
    reasoning.append(window.substr(0, close->start));
    q += close->start + close->length;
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
