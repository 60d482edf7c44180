/*
 * Rewrites a tool's output line by line through a chain of rules. ToolOutputFilter::filter hands
 * the text to each rule that fits the tool and the content, and a rule works on what the rules
 * before it left. FilterRule::rewrite splits the text into views, drops or cuts lines in a fixed
 * order and joins them again, so the strings those views point into must stay alive and unchanged
 * until the join.
 */
#include "security/output_filter.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace velkor::security {
namespace {

// The views point into text, which must outlive them. There is one piece more than there are
// newlines: "a\n" gives "a" and "", and an empty text gives one empty line, so join_lines restores
// the exact input.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Empty or white space only, Unicode white space included (a line of ideographic spaces is blank).
bool blank_line(std::string_view line) { return trim_white_space(line).empty(); }

bool contains_any(std::string_view line, const std::vector<std::string>& needles) {
  for (const auto& needle : needles) {
    if (line.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string strip_ansi_colours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        // The loop's own ++i steps over the m, so ESC[31mred gives "red". A sequence that ends in
        // another letter falls through and keeps its ESC.
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool FilterRule::applies_to(std::string_view tool_name) const {
  for (const auto& pattern : tools) {
    if (pattern == tool_name || pattern == "*") return true;
    // A plain name is a prefix too: "Read" also takes in "ReadX". A pattern ending in "::*" loses
    // that ending first, so "a::*" is matched as "a".
    std::string_view prefix = pattern;
    while (prefix.ends_with("::*")) prefix.remove_suffix(3);
    if (tool_name.starts_with(prefix)) return true;
  }
  return false;
}

bool FilterRule::matches_content(std::string_view text) const {
  if (!content_pattern) return true;
  const RE2 pattern(*content_pattern, RE2::Quiet);
  if (!pattern.ok()) return true;
  return RE2::PartialMatch(text, pattern);
}

std::string FilterRule::rewrite(std::string_view input) const {
  std::string text(input);
  if (filters) {
    std::vector<std::string_view> kept;
    for (const auto line : split_lines(text)) {
      // A non-empty include list decides alone, and exclude is then not looked at. Colour codes
      // are still in the lines here, as they are stripped only afterwards.
      const bool keep = filters->include.empty() ? !contains_any(line, filters->exclude)
                                                 : contains_any(line, filters->include);
      if (keep) kept.push_back(line);
    }
    text = join_lines(kept);
  }
  // Comes before trimming, so that a line holding nothing but colour codes counts as blank.
  if (strip_ansi) text = strip_ansi_colours(text);
  auto lines = split_lines(text);
  if (trim_blank_lines) {
    std::size_t first = 0;
    while (first < lines.size() && blank_line(lines[first])) ++first;
    std::size_t last = lines.size();
    while (last > first && blank_line(lines[last - 1])) --last;
    lines = std::vector<std::string_view>(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                          lines.begin() + static_cast<std::ptrdiff_t>(last));
  }
  if (dedupe_lines) {
    std::vector<std::string_view> unique;
    for (const auto line : lines) {
      // Only neighbours are compared: a, a, b, a becomes a, b, a.
      if (unique.empty() || unique.back() != line) unique.push_back(line);
    }
    lines = std::move(unique);
  }
  // Declared outside the if because lines keeps a view of it until join_lines; the same holds for
  // limit_marker below.
  std::string head_tail_marker;
  if (head_lines && tail_lines && lines.size() > *head_lines + *tail_lines) {
    // With head 50 and tail 20, 300 lines leave 50, the marker for 230 dropped ones and 20: 71 in
    // all, below the Read rule's max_lines of 200.
    const std::size_t dropped = lines.size() - *head_lines - *tail_lines;
    head_tail_marker = fmt::format("[... {} 行已截断 ...]", dropped);
    std::vector<std::string_view> cut(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(*head_lines));
    cut.push_back(head_tail_marker);
    cut.insert(cut.end(), lines.end() - static_cast<std::ptrdiff_t>(*tail_lines), lines.end());
    lines = std::move(cut);
  }
  std::string limit_marker;
  if (max_lines && lines.size() > *max_lines) {
    limit_marker = fmt::format("[输出已截断，原始 {} 行]", lines.size());
    lines.resize(*max_lines);
    lines.push_back(limit_marker);
  }
  return join_lines(lines);
}

ToolOutputFilter::ToolOutputFilter() {
  // The catch-all fits every tool and comes last, after a tool's own rule has done its cutting.
  // Designated initialisers must keep the declaration order of FilterRule's fields.
  rules_ = {
      FilterRule{.id = "file_read/default", .description = "file_read 输出截断", .tools = {"Read"},
                 .max_lines = 200, .head_lines = 50, .tail_lines = 20, .trim_blank_lines = true},
      FilterRule{.id = "system_shell/default", .description = "system_shell 输出清理", .tools = {"system_shell"},
                 .max_lines = 500, .strip_ansi = true, .trim_blank_lines = true},
      FilterRule{.id = "search_grep/default", .description = "search_grep 输出去重截断", .tools = {"Grep"},
                 .max_lines = 200, .dedupe_lines = true},
      FilterRule{.id = "desktop_vision/default", .description = "desktop_vision 输出清理", .tools = {"desktop_vision"},
                 .trim_blank_lines = true},
      FilterRule{.id = "default/catch_all", .description = "默认规则：去除 ANSI + 修剪空行", .tools = {"*"},
                 .strip_ansi = true, .trim_blank_lines = true},
  };
}

std::string ToolOutputFilter::filter(std::string_view tool_name, std::string_view output) const {
  std::string text(output);
  for (const auto& rule : rules_) {
    if (rule.applies_to(tool_name) && rule.matches_content(text)) text = rule.rewrite(text);
  }
  return text;
}

}  // namespace velkor::security
