#include "file_tools/edit_match.hpp"

#include "file_tools/tool_support.hpp"
#include "utils/utf8.hpp"

namespace velkor::file_tools {

std::string_view level_name(MatchLevel level) {
  switch (level) {
    case MatchLevel::Exact: return "exact";
    case MatchLevel::TrailingSpace: return "行尾空白";
    case MatchLevel::Indentation: return "缩进";
    case MatchLevel::LeadingSpace: return "逐行去缩进";
    case MatchLevel::BothEnds: return "首尾空白";
  }
  return "exact";
}

namespace {

bool is_blank(std::string_view line) { return trim_white_space(line).empty(); }

std::string_view leading_space(std::string_view line) {
  return line.substr(0, line.size() - trim_start_white_space(line).size());
}

// The longest common prefix in whole characters.
std::string_view common_prefix(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size()) {
    const DecodedChar ca = decode_char_at(a, i);
    const DecodedChar cb = decode_char_at(b, i);
    if (ca.length != cb.length || a.substr(i, ca.length) != b.substr(i, cb.length)) break;
    i += ca.length;
  }
  return a.substr(0, i);
}

template <typename Same>
bool all_pairs(const std::vector<std::string>& lines, std::size_t start, const std::vector<std::string>& needle,
               Same same) {
  for (std::size_t k = 0; k < needle.size(); ++k) {
    if (!same(std::string_view(lines[start + k]), std::string_view(needle[k]))) return false;
  }
  return true;
}

}  // namespace

std::string remove_indentation(std::string_view text) {
  // Split at line feeds, keeping an empty last piece after a final one.
  std::vector<std::string_view> pieces = split_lf(text);
  if (text.empty() || text.ends_with('\n')) pieces.emplace_back();
  std::optional<std::string_view> common;
  for (std::string_view line : pieces) {
    if (is_blank(line)) continue;
    const std::string_view lead = leading_space(line);
    common = common ? common_prefix(*common, lead) : lead;
  }
  if (!common || common->empty()) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) out += '\n';
    std::string_view line = pieces[i];
    if (!is_blank(line)) line = line.starts_with(*common) ? line.substr(common->size()) : trim_start_white_space(line);
    out += line;
  }
  return out;
}

bool shape_matches(const std::vector<std::string>& lines, std::size_t start, std::string_view old_string) {
  const std::size_t n = split_lines(old_string).size();
  if (start + n > lines.size()) return false;
  std::string window;
  for (std::size_t k = 0; k < n; ++k) {
    if (k != 0) window += '\n';
    window += lines[start + k];
  }
  return remove_indentation(window) == remove_indentation(old_string);
}

std::optional<MatchLevel> window_level(const std::vector<std::string>& lines, std::size_t start,
                                       const std::vector<std::string>& needle, std::string_view old_string) {
  if (start + needle.size() > lines.size()) return std::nullopt;
  if (all_pairs(lines, start, needle, [](std::string_view a, std::string_view b) { return a == b; })) {
    return MatchLevel::Exact;
  }
  if (all_pairs(lines, start, needle, [](std::string_view a, std::string_view b) {
        return trim_end_white_space(a) == trim_end_white_space(b);
      })) {
    return MatchLevel::TrailingSpace;
  }
  if (shape_matches(lines, start, old_string)) return MatchLevel::Indentation;
  if (all_pairs(lines, start, needle, [](std::string_view a, std::string_view b) {
        return trim_start_white_space(a) == trim_start_white_space(b);
      })) {
    return MatchLevel::LeadingSpace;
  }
  if (all_pairs(lines, start, needle, [](std::string_view a, std::string_view b) {
        return trim_white_space(a) == trim_white_space(b);
      })) {
    return MatchLevel::BothEnds;
  }
  return std::nullopt;
}

}  // namespace velkor::file_tools
