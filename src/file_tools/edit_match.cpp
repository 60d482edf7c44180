#include "file_tools/edit_match.hpp"

#include <algorithm>
#include <unordered_map>

#include "core/texts.hpp"
#include "file_tools/tool_support.hpp"
#include "utils/utf8.hpp"

namespace velkor::file_tools {

std::string_view level_name(MatchLevel level) {
  switch (level) {
    case MatchLevel::Exact: return "exact";
    case MatchLevel::TrailingSpace: return text_pattern(TextCode::EditMatchTrailingSpace);
    case MatchLevel::Indentation: return text_pattern(TextCode::EditMatchIndentation);
    case MatchLevel::LeadingSpace: return text_pattern(TextCode::EditMatchLeadingSpace);
    case MatchLevel::BothEnds: return text_pattern(TextCode::EditMatchBothEnds);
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

namespace {

// Where `pattern` occurs in `text` (ids below 0 in the text never match): found[s] for every start s.
std::vector<char> occurrences(const std::vector<int>& pattern, const std::vector<int>& text) {
  std::vector<char> found(text.size() + 1, 0);
  const std::size_t m = pattern.size();
  if (m == 0) {
    std::fill(found.begin(), found.end(), 1);
    return found;
  }
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != pattern[k]) k = border[k - 1];
    if (text[i] == pattern[k]) ++k;
    if (k == m) {
      found[i + 1 - m] = 1;
      k = border[k - 1];
    }
  }
  return found;
}

// Keys become small numbers; a key of the file that the needle does not have is -1.
class KeyIds {
 public:
  int add(std::string key) { return ids_.emplace(std::move(key), static_cast<int>(ids_.size())).first->second; }
  int find(const std::string& key) const {
    const auto it = ids_.find(key);
    return it == ids_.end() ? -1 : it->second;
  }

 private:
  std::unordered_map<std::string, int> ids_;
};

template <typename Key>
std::vector<char> level_hits(const std::vector<std::string>& lines, const std::vector<std::string>& needle, Key key) {
  KeyIds ids;
  std::vector<int> pattern, text;
  pattern.reserve(needle.size());
  text.reserve(lines.size());
  for (const std::string& l : needle) pattern.push_back(ids.add(key(l)));
  for (const std::string& l : lines) text.push_back(ids.find(key(l)));
  return occurrences(pattern, text);
}

// The two indentations of consecutive non-blank lines without their common start: equal for two pairs
// exactly when one pair is the other with the same text put before both.
std::string indent_step(std::string_view first, std::string_view second) {
  std::size_t common = 0;
  while (common < first.size() && common < second.size() && first[common] == second[common]) ++common;
  std::string key(first.substr(common));
  key += '\n';  // never part of a line
  key.append(second.substr(common));
  return key;
}

// The indentation level: with c the window's common indentation and S_k the needle's line indentations
// past its own, every non-blank window line must be c + S_k followed by the needle line's text, and blank
// lines must be equal as they stand. That is: the lines' texts (and blank lines) match, the steps between
// consecutive non-blank lines' indentations match, and the first non-blank window line ends its
// indentation with S_k of the first non-blank needle line.
std::vector<char> indentation_hits(const std::vector<std::string>& lines, const std::vector<std::string>& needle,
                                   std::string_view old_string) {
  std::vector<char> none(lines.size() + 1, 0);
  // remove_indentation keeps an empty last line after a final line feed, which no window has.
  if (old_string.ends_with('\n')) return none;
  const auto blank = [](std::string_view l) { return is_blank(l); };
  const auto body_key = [&](const std::string& l) {
    return blank(l) ? "b" + l : "t" + std::string(trim_start_white_space(l));
  };
  const std::vector<char> bodies = level_hits(lines, needle, body_key);

  std::vector<std::size_t> solid;  // the needle's non-blank lines
  for (std::size_t k = 0; k < needle.size(); ++k)
    if (!blank(needle[k])) solid.push_back(k);
  if (solid.size() < 2) return bodies;  // one indented line or none: nothing more to compare

  std::optional<std::string_view> common;
  for (const std::size_t k : solid) {
    const std::string_view lead = leading_space(needle[k]);
    common = common ? common_prefix(*common, lead) : lead;
  }
  const std::string_view first_rest = leading_space(needle[solid.front()]).substr(common->size());

  // Steps: the needle's up to its last non-blank line; in the file, each non-blank line with the next one.
  KeyIds ids;
  constexpr int kBlank = -2;
  std::vector<int> pattern(solid.back(), kBlank);
  for (std::size_t i = 0; i + 1 < solid.size(); ++i)
    pattern[solid[i]] = ids.add(indent_step(leading_space(needle[solid[i]]), leading_space(needle[solid[i + 1]])));
  std::vector<int> text(lines.size(), kBlank);
  std::optional<std::size_t> next;
  for (std::size_t j = lines.size(); j-- > 0;) {
    if (blank(lines[j])) continue;
    text[j] = next ? ids.find(indent_step(leading_space(lines[j]), leading_space(lines[*next]))) : -1;
    next = j;
  }
  const std::vector<char> steps = occurrences(pattern, text);

  std::vector<char> found(lines.size() + 1, 0);
  for (std::size_t s = 0; s + needle.size() <= lines.size(); ++s) {
    found[s] = bodies[s] && steps[s] && leading_space(lines[s + solid.front()]).ends_with(first_rest);
  }
  return found;
}

}  // namespace

WindowLevels::WindowLevels(const std::vector<std::string>& lines, const std::vector<std::string>& needle,
                           std::string_view old_string)
    : needle_size_(needle.size()), line_count_(lines.size()), level_(lines.size() + 1, 0) {
  // From the loosest level to the strictest, so that the strictest that matches is what stays.
  const auto mark = [&](const std::vector<char>& hits, MatchLevel level) {
    for (std::size_t s = 0; s < level_.size(); ++s)
      if (hits[s]) level_[s] = static_cast<std::uint8_t>(level);
  };
  const auto same = [](auto trim) { return [trim](const std::string& l) { return std::string(trim(l)); }; };
  mark(level_hits(lines, needle, same([](std::string_view l) { return trim_white_space(l); })), MatchLevel::BothEnds);
  mark(level_hits(lines, needle, same([](std::string_view l) { return trim_start_white_space(l); })),
       MatchLevel::LeadingSpace);
  mark(indentation_hits(lines, needle, old_string), MatchLevel::Indentation);
  mark(level_hits(lines, needle, same([](std::string_view l) { return trim_end_white_space(l); })),
       MatchLevel::TrailingSpace);
  mark(level_hits(lines, needle, [](const std::string& l) { return l; }), MatchLevel::Exact);
}

std::optional<MatchLevel> WindowLevels::at(std::size_t start) const {
  if (start + needle_size_ > line_count_ || level_[start] == 0) return std::nullopt;
  return static_cast<MatchLevel>(level_[start]);
}

}  // namespace velkor::file_tools
