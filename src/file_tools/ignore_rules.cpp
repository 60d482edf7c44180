#include "file_tools/ignore_rules.hpp"

#include <cctype>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "file_tools/tool_support.hpp"

namespace velkor::file_tools {
namespace {

enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

bool posix_class(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  return false;
}

// What a "**" already tried, per pattern offset and text offset: the abort results prune single stars, but
// a "**" goes on past them, and a pattern of many "**/" would retry the same positions exponentially often.
// Two tables: the outcome of matching the pattern from an offset against the text from a position, and the
// outcome of a "**"'s whole scan from a position (which equals the next position's unless this one
// decides), so every scan step is taken once per position. Tables are dense, one row of text positions for
// each pattern offset a "**" uses, made on the first "**" only; a hash of every pair cost 164 MB and
// seconds on a deep path.
class StarStarMemo {
 public:
  StarStarMemo(std::size_t pattern_size, std::size_t text_size)
      : row_of_(pattern_size + 1, kNoRow), width_(text_size + 1) {}

  std::optional<Wild> match(std::size_t pi, std::size_t ti) const { return get(match_, pi, ti); }
  void set_match(std::size_t pi, std::size_t ti, Wild w) { set(match_, pi, ti, w); }
  std::optional<Wild> scan(std::size_t pi, std::size_t ti) const { return get(scan_, pi, ti); }
  void set_scan(std::size_t pi, std::size_t ti, Wild w) { set(scan_, pi, ti, w); }

 private:
  static constexpr std::uint32_t kNoRow = UINT32_MAX;

  std::optional<Wild> get(const std::vector<std::uint8_t>& table, std::size_t pi, std::size_t ti) const {
    const std::uint32_t row = row_of_[pi];
    if (row == kNoRow || (row + 1) * width_ > table.size()) return std::nullopt;
    const std::uint8_t v = table[row * width_ + ti];
    if (v == 0) return std::nullopt;
    return static_cast<Wild>(v - 1);
  }
  void set(std::vector<std::uint8_t>& table, std::size_t pi, std::size_t ti, Wild w) {
    if (row_of_[pi] == kNoRow) row_of_[pi] = rows_++;
    const std::size_t need = (static_cast<std::size_t>(row_of_[pi]) + 1) * width_;
    if (table.size() < need) table.resize(std::max(need, std::size_t{rows_} * width_), 0);
    table[row_of_[pi] * width_ + ti] = static_cast<std::uint8_t>(static_cast<int>(w) + 1);
  }

  std::vector<std::uint32_t> row_of_;
  std::uint32_t rows_ = 0;
  std::size_t width_;
  std::vector<std::uint8_t> match_;
  std::vector<std::uint8_t> scan_;
};

using Memo = std::unique_ptr<StarStarMemo>;

Wild dowild(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, Memo& memo);

Wild dowild_once(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, Memo& memo) {
  if (!memo) memo = std::make_unique<StarStarMemo>(p.size(), t.size());
  if (const auto known = memo->match(pi, ti)) return *known;
  const Wild result = dowild(p, pi, t, ti, memo);
  memo->set_match(pi, ti, result);
  return result;
}

// The scan of a "**" that may cross folders: the first position from `ti` on where the rest of the pattern
// (from `pi`) matches or aborts the whole match decides; none does, and the match aborts.
Wild star_star_scan(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, Memo& memo) {
  if (!memo) memo = std::make_unique<StarStarMemo>(p.size(), t.size());
  // A plain character next in the pattern fails at once wherever the text differs.
  const unsigned char next = static_cast<unsigned char>(p[pi]);
  const bool plain = next != '*' && next != '?' && next != '[' && next != '\\';
  Wild result = Wild::AbortAll;
  std::size_t end = ti;
  for (; end < t.size(); ++end) {
    if (const auto known = memo->scan(pi, end)) {
      result = *known;
      break;
    }
    if (plain && static_cast<unsigned char>(t[end]) != next) continue;
    const Wild m = dowild_once(p, pi, t, end, memo);
    if (m == Wild::Match || m == Wild::AbortAll) {
      result = m;
      memo->set_scan(pi, end, m);
      break;
    }
  }
  for (std::size_t k = ti; k < end; ++k) memo->set_scan(pi, k, result);
  return result;
}

// A port of git's dowild() with WM_PATHNAME, over byte offsets. The recursion is bounded by the number of
// stars in the pattern, and the abort results keep it from retrying hopeless positions.
Wild dowild(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti, Memo& memo) {
  for (; pi < p.size(); ++pi, ++ti) {
    if (ti >= t.size() && p[pi] != '*') return Wild::AbortAll;
    unsigned char tc = ti < t.size() ? static_cast<unsigned char>(t[ti]) : 0;
    unsigned char pc = static_cast<unsigned char>(p[pi]);
    switch (pc) {
      case '\\':
        if (pi + 1 < p.size()) pc = static_cast<unsigned char>(p[++pi]);
        if (tc != pc) return Wild::NoMatch;
        continue;
      default:
        if (tc != pc) return Wild::NoMatch;
        continue;
      case '?':
        if (tc == '/') return Wild::NoMatch;
        continue;
      case '*': {
        bool match_slash = false;
        if (pi + 1 < p.size() && p[pi + 1] == '*') {
          const std::size_t star_start = pi;
          while (pi + 1 < p.size() && p[pi + 1] == '*') ++pi;
          const bool at_start = star_start == 0 || p[star_start - 1] == '/';
          const std::size_t after = pi + 1;
          const bool at_end = after >= p.size() || p[after] == '/' ||
                              (p[after] == '\\' && after + 1 < p.size() && p[after + 1] == '/');
          if (at_start && at_end) {
            if (after < p.size() && p[after] == '/') {
              // No folder first. When that runs out of text (AbortAll), the rest matches at no later folder
              // either, so the scan over the folders below can only abort too: answered here, without it.
              // A run of "**/name/" otherwise scanned every folder again from each folder an outer "**"
              // tried, the pattern's stars times the path's folders over.
              const Wild none = dowild_once(p, after + 1, t, ti, memo);
              if (none == Wild::Match || none == Wild::AbortAll) return none;
            }
            match_slash = true;
          }
        }
        ++pi;
        if (pi >= p.size()) {
          if (!match_slash && t.find('/', ti) != std::string_view::npos) return Wild::NoMatch;
          return Wild::Match;
        }
        if (!match_slash && p[pi] == '/') {
          const std::size_t slash = t.find('/', ti);
          if (slash == std::string_view::npos) return Wild::NoMatch;
          // The loop's step moves both past this slash.
          ti = slash;
          continue;
        }
        if (match_slash) return star_star_scan(p, pi, t, ti, memo);
        for (;; ++ti) {
          if (ti >= t.size()) break;
          const Wild m = dowild(p, pi, t, ti, memo);
          if (m != Wild::NoMatch) return m;
          if (t[ti] == '/') return Wild::AbortToStarStar;
        }
        return Wild::AbortAll;
      }
      case '[': {
        if (ti >= t.size()) return Wild::AbortAll;
        ++pi;
        if (pi >= p.size()) return Wild::AbortAll;
        bool negated = false;
        if (p[pi] == '!' || p[pi] == '^') {
          negated = true;
          ++pi;
        }
        bool matched = false;
        unsigned char prev = 0;
        bool first = true;
        for (;; first = false) {
          if (pi >= p.size()) return Wild::AbortAll;
          pc = static_cast<unsigned char>(p[pi]);
          if (pc == ']' && !first) break;
          if (pc == '\\') {
            if (++pi >= p.size()) return Wild::AbortAll;
            pc = static_cast<unsigned char>(p[pi]);
            if (tc == pc) matched = true;
          } else if (pc == '-' && prev != 0 && pi + 1 < p.size() && p[pi + 1] != ']') {
            ++pi;
            unsigned char hi = static_cast<unsigned char>(p[pi]);
            if (hi == '\\') {
              if (++pi >= p.size()) return Wild::AbortAll;
              hi = static_cast<unsigned char>(p[pi]);
            }
            if (tc <= hi && tc >= prev) matched = true;
            pc = 0;  // a range cannot start another range
          } else if (pc == '[' && pi + 1 < p.size() && p[pi + 1] == ':') {
            const std::size_t close = p.find(":]", pi + 2);
            if (close == std::string_view::npos) {
              if (tc == '[') matched = true;
            } else {
              if (posix_class(p.substr(pi + 2, close - (pi + 2)), tc)) matched = true;
              pi = close + 1;
              pc = 0;
            }
          } else if (tc == pc) {
            matched = true;
          }
          prev = pc;
          ++pi;
        }
        if (matched == negated || tc == '/') return Wild::NoMatch;
        continue;
      }
    }
  }
  return ti < t.size() ? Wild::NoMatch : Wild::Match;
}

bool has_unescaped_slash(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
    } else if (pattern[i] == '/') {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// "**/**/" matches what one "**/" matches (any number of folders, twice, is any number of folders), so a
// run of them is worked out as one.
std::string_view one_double_star_per_run(std::string_view pattern, std::string& storage) {
  if (pattern.find("**/**/") == std::string_view::npos) return pattern;
  storage.clear();
  storage.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    const bool whole = (i == 0 || pattern[i - 1] == '/') && pattern.substr(i, 6) == "**/**/";
    if (whole) {
      i += 3;  // the next "**/" stands for both
      continue;
    }
    storage += pattern[i++];
  }
  return storage;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  // Offsets are keyed in 32 bits each; no pattern or path comes near that.
  if (pattern.size() > UINT32_MAX || text.size() > UINT32_MAX) return false;
  std::string storage;
  const std::string_view p = one_double_star_per_run(pattern, storage);
  Memo memo;
  return dowild(p, 0, text, 0, memo) == Wild::Match;
}

std::vector<IgnoreRule> IgnoreFile::parse(std::string_view text) {
  std::vector<IgnoreRule> rules;
  for (std::string_view line : split_lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    // Trailing blanks go unless escaped with a backslash.
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
      std::size_t backslashes = 0;
      for (std::size_t k = end - 1; k > 0 && line[k - 1] == '\\'; --k) ++backslashes;
      if (backslashes % 2 == 1) break;
      --end;
    }
    line = line.substr(0, end);
    // A longer line is no path pattern anyone writes; matching costs memory in proportion to its stars.
    if (line.size() > kMaxIgnorePatternBytes) continue;
    IgnoreRule rule;
    if (line.starts_with('!')) {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    rule.anchored = has_unescaped_slash(line);
    if (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;
    rule.pattern = std::string(line);
    rules.push_back(std::move(rule));
  }
  return rules;
}

std::optional<IgnoreFile> IgnoreFile::load(const std::filesystem::path& file, const std::filesystem::path& base) {
  auto bytes = read_bytes(file);
  if (!bytes) return std::nullopt;
  auto rules = parse(*bytes);
  if (rules.empty()) return std::nullopt;
  return IgnoreFile(base, std::move(rules));
}

IgnoreFile::Verdict IgnoreFile::match(std::string_view path, bool is_dir) const {
  const std::string& base = base_.native();
  std::string_view rel(path);
  if (!base.empty()) {
    if (!rel.starts_with(base)) return Verdict::None;
    rel.remove_prefix(base.size());
    if (!rel.empty() && rel.front() != '/' && !base.ends_with('/')) return Verdict::None;
    while (rel.starts_with('/')) rel.remove_prefix(1);
  }
  if (rel.empty()) return Verdict::None;
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (wildmatch(it->pattern, it->anchored ? rel : name)) return it->negated ? Verdict::Include : Verdict::Ignore;
  }
  return Verdict::None;
}

}  // namespace velkor::file_tools
