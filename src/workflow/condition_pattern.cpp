#include "workflow/condition_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/log.hpp"

namespace velkor::workflow {
namespace {

// The members of each class, written as items of a PCRE2 character class.
constexpr std::string_view kWord = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc})";
constexpr std::string_view kDigit = R"(\p{Nd})";
constexpr std::string_view kSpace =
    R"(\t-\r\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

// Backtracking steps and memory one search may use; past them the search is given up.
constexpr std::uint32_t kMatchLimit = 5'000'000;
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

// The class a class escape letter stands for, and whether the escape is its complement.
struct ClassEscape {
  std::string_view members;
  bool negated = false;
};

std::optional<ClassEscape> class_escape(char letter) {
  switch (letter) {
    case 'w': return ClassEscape{kWord, false};
    case 'W': return ClassEscape{kWord, true};
    case 'd': return ClassEscape{kDigit, false};
    case 'D': return ClassEscape{kDigit, true};
    case 's': return ClassEscape{kSpace, false};
    case 'S': return ClassEscape{kSpace, true};
    default: return std::nullopt;
  }
}

std::string bracket(std::string_view members, bool negated) {
  return std::string(negated ? "[^" : "[") + std::string(members) + "]";
}

// An escape starting at `pattern[i]` ('\\') as written, with its braces ("\\p{Han}", "\\x{41}").
std::string copy_escape(std::string_view pattern, std::size_t& i) {
  std::size_t stop = std::min(i + 2, pattern.size());
  if (stop < pattern.size() && pattern[stop] == '{') {
    const auto close = pattern.find('}', stop);
    stop = close == std::string_view::npos ? pattern.size() : close + 1;
  } else if (stop < pattern.size() && (pattern[i + 1] == 'p' || pattern[i + 1] == 'P')) {
    ++stop;  // a one-letter name: "\\pL"
  }
  std::string out(pattern.substr(i, stop - i));
  i = stop;
  return out;
}

// One character of a class. Punctuation is escaped: "[:", "[." and "[=" open a POSIX item in PCRE2 where
// RE2 reads plain characters ("[:alpha:]" standing alone is a class of five characters).
std::string class_character(std::string_view pattern, std::size_t& i) {
  if (pattern[i] == '\\' && i + 1 < pattern.size()) {
    if (pattern[i + 1] == 'v') {
      i += 2;
      return "\\x{0B}";
    }
    return copy_escape(pattern, i);
  }
  const char c = pattern[i++];
  std::string out;
  if (c != '-' && std::ispunct(static_cast<unsigned char>(c))) out += '\\';
  out += c;
  return out;
}

// One bracketed class starting at `pattern[i]` ('['); `i` ends past its ']'. A complemented escape inside
// it cannot be a class item in PCRE2, so such a class becomes an alternation of its parts (negated: one
// character that none of them matches).
std::string translate_class(std::string_view pattern, std::size_t& i) {
  ++i;
  const bool negated = i < pattern.size() && pattern[i] == '^';
  if (negated) ++i;
  std::string items;
  std::vector<std::string_view> complements;
  if (i < pattern.size() && pattern[i] == ']') {
    items += "\\]";
    ++i;
  }
  while (i < pattern.size() && pattern[i] != ']') {
    if (pattern.compare(i, 2, "[:") == 0) {
      const auto close = pattern.find(":]", i + 2);
      const std::size_t stop = close == std::string_view::npos ? pattern.size() : close + 2;
      items += pattern.substr(i, stop - i);
      i = stop;
      continue;
    }
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      const char letter = pattern[i + 1];
      if (auto escape = class_escape(letter)) {
        i += 2;
        if (escape->negated) complements.push_back(escape->members);
        else items += escape->members;
        continue;
      }
      if (letter == 'p' || letter == 'P') {
        items += copy_escape(pattern, i);
        continue;
      }
    }
    // One character, or a range of two.
    items += class_character(pattern, i);
    if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
      items += '-';
      ++i;
      items += class_character(pattern, i);
    }
  }
  if (i < pattern.size()) ++i;  // the closing ']'
  if (complements.empty()) return bracket(items, negated);
  std::string alternatives = items.empty() ? std::string() : bracket(items, false);
  for (auto members : complements) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += bracket(members, true);
  }
  return negated ? "(?:(?!" + alternatives + ")(?s:.))" : "(?:" + alternatives + ")";
}

// The pattern in PCRE2 syntax with every class escape and word boundary spelt out over Unicode. Only
// patterns RE2 accepted come here, so the syntax is RE2's: no back-references, look-around or comments.
std::string translate(std::string_view pattern) {
  const std::string word = bracket(kWord, false);
  std::string out;
  out.reserve(pattern.size());
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '[') {
      out += translate_class(pattern, i);
      continue;
    }
    // RE2 lets a quantifier follow an anchor, PCRE2 only a group: each anchor becomes one.
    if (c == '^' || c == '$') {
      out += "(?:";
      out += c;
      out += ')';
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 == pattern.size()) {
      out += c;
      ++i;
      continue;
    }
    const char letter = pattern[i + 1];
    i += 2;
    if (auto escape = class_escape(letter)) {
      out += bracket(escape->members, escape->negated);
    } else if (letter == 'b') {
      out += "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
    } else if (letter == 'B') {
      out += "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";
    } else if (letter == 'v') {
      out += "\\x{0B}";
    } else if (letter == 'A' || letter == 'z') {
      out += "(?:\\";
      out += letter;
      out += ')';
    } else if (letter == 'Q') {
      // Quoted text stays as it is, up to and with its \E.
      const auto end = pattern.find("\\E", i);
      const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
      out += "\\Q";
      out += pattern.substr(i, stop - i);
      i = stop;
    } else {
      out += '\\';
      out += letter;
    }
  }
  return out;
}

using Code = std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>;

Code compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 syntax(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!syntax.ok()) return Code(nullptr, &pcre2_code_free);
  const std::string translated = translate(pattern);
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!context) return Code(nullptr, &pcre2_code_free);
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // Like RE2: "$" ends the text only, "^" of a multi-line pattern also matches after a final newline, and
  // text that is not UTF-8 is searched around its bad bytes.
  return Code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                            PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_CIRCUMFLEX |
                                PCRE2_NEVER_BACKSLASH_C,
                            &error, &offset, context.get()),
              &pcre2_code_free);
}

}  // namespace

bool condition_pattern_compiles(std::string_view pattern) { return compile(pattern) != nullptr; }

bool condition_pattern_matches(std::string_view pattern, std::string_view text) {
  const Code code = compile(pattern);
  if (!code) return false;
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> context(
      pcre2_match_context_create(nullptr), &pcre2_match_context_free);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
  if (!context || !data) return false;
  pcre2_set_match_limit(context.get(), kMatchLimit);
  pcre2_set_heap_limit(context.get(), kHeapLimitKib);
  const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                             context.get());
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) {
    VLOG_WARN("regex condition gave up on {} bytes of text (search bound reached), taken as no match",
              text.size());
  }
  return rc >= 0;
}

}  // namespace velkor::workflow
