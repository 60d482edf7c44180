#pragma once
// The reasoning splitter as it was before it became a single forward scan: kept as the reference the
// differential test compares the fast one against. Searches the rest of the text anew at every tag, so
// it is only fit for small inputs.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "text/model_text.hpp"
#include "text/unicode.hpp"

namespace velkor::text::reference {

constexpr std::string_view kThinkOpen = "<think";
constexpr std::string_view kThinkClose = "</think>";

inline std::size_t skip_white_space(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const DecodedChar ch = decode_at(text, i);
    if (!is_white_space(ch.value)) break;
    i += ch.length;
  }
  return i;
}

// Length of the reasoning open tag whose "<think" starts at `pos`, when it is one.
inline std::optional<std::size_t> open_tag_length_at(std::string_view text, std::size_t pos) {
  const std::size_t after = pos + kThinkOpen.size();
  if (after >= text.size()) return std::nullopt;
  if (text[after] == '>') return kThinkOpen.size() + 1;
  const std::size_t end = skip_white_space(text, after);
  if (end == after || end >= text.size() || text[end] != '>') return std::nullopt;
  return end - pos + 1;
}

inline std::uint32_t deeper(std::uint32_t depth) {
  return depth == std::numeric_limits<std::uint32_t>::max() ? depth : depth + 1;
}

inline std::uint32_t shallower(std::uint32_t depth) { return depth == 0 ? 0 : depth - 1; }

// Where something was cut out between `before` and a non-empty `after`: nothing is left dangling at the
// start, and whitespace on both sides collapses to one space.
inline void join_across_removal(std::string& before, std::string& after) {
  if (before.empty()) {
    after = std::string(trim_start(after));
  } else if (ends_with_white_space(before) && starts_with_white_space(after)) {
    before = std::string(trim_end(before));
    before.push_back(' ');
    after = std::string(trim_start(after));
  }
}

// Phase A of extract_think_blocks: reasoning blocks out of the text, nested blocks matched by depth.
inline void split_reasoning(std::string_view text, std::string& visible, std::string& reasoning) {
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
inline std::string remove_stray_close_tags(std::string_view visible) {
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

inline ThinkSplit extract_think_blocks(std::string_view text) {
  ThinkSplit split;
  split_reasoning(text, split.visible, split.reasoning);
  if (!split.visible.empty()) split.visible = remove_stray_close_tags(split.visible);
  split.reasoning = clean_think_remnants(split.reasoning);
  return split;
}

inline ThinkScan scan_think_with_depth(std::string_view text, std::uint32_t depth) {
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

}  // namespace velkor::text::reference
