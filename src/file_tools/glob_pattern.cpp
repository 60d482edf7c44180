/*
 * Turns a glob pattern into a flat token list once, then tests texts against it without
 * backtracking. Both pattern and text are first decoded to whole characters, so error positions
 * and single-character wildcards count characters, not bytes. Matching reads the tokens from last
 * to first over a table of text positions and writes nothing to the compiled pattern. An empty
 * pattern matches only an empty text.
 */
#include "file_tools/glob_pattern.hpp"

#include "utils/utf8.hpp"

namespace velkor::file_tools {
namespace {

constexpr std::string_view kWildcards = "wildcards are either regular `*` or recursive `**`";
constexpr std::string_view kRecursive = "recursive wildcards must form a single path component";
constexpr std::string_view kRange = "invalid range pattern";

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const DecodedChar c = decode_char_at(text, i);
    out.push_back(c.value);
    i += c.length;
  }
  return out;
}

}  // namespace

std::string GlobError::text() const {
  return "Pattern syntax error near position " + std::to_string(position) + ": " + message;
}

std::expected<GlobPattern, GlobError> GlobPattern::compile(std::string_view pattern) {
  const std::u32string chars = decode(pattern);
  GlobPattern out;
  auto& tokens = out.tokens_;
  // Reads a class body left to right: "a-cx" gives a..c and x. A "-" without a character on both
  // sides is literal, so "a-" gives a and "-". A reversed range such as "z-a" is accepted but
  // holds no character.
  const auto specifiers = [](std::u32string_view s) {
    std::vector<Range> ranges;
    for (std::size_t i = 0; i < s.size();) {
      if (i + 3 <= s.size() && s[i + 1] == U'-') {
        ranges.push_back({s[i], s[i + 2]});
        i += 3;
      } else {
        ranges.push_back({s[i], s[i]});
        i += 1;
      }
    }
    return ranges;
  };
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    if (c == U'?') {
      tokens.push_back({Kind::Any});
      ++i;
    } else if (c == U'*') {
      const std::size_t old = i;
      while (i < chars.size() && chars[i] == U'*') ++i;
      const std::size_t count = i - old;
      if (count > 2) return std::unexpected(GlobError{old + 2, std::string(kWildcards)});
      if (count == 2) {
        // With `i == 2` the stars open the pattern and no character precedes them; testing that
        // first keeps the index from wrapping below zero.
        if (i == 2 || chars[i - count - 1] == U'/') {
          if (i < chars.size() && chars[i] == U'/') {
            ++i;
          } else if (i != chars.size()) {
            return std::unexpected(GlobError{i, std::string(kRecursive)});
          }
        } else {
          return std::unexpected(GlobError{old - 1, std::string(kRecursive)});
        }
        if (tokens.empty() || tokens.back().kind != Kind::Recursive) tokens.push_back({Kind::Recursive});
      } else {
        tokens.push_back({Kind::Sequence});
      }
    } else if (c == U'[') {
      const std::u32string_view rest(chars);
      if (i + 4 <= chars.size() && chars[i + 1] == U'!') {
        // The search skips the first member, so "[!]]" excludes "]" itself; "[!]" is too short and
        // ends as a range error.
        const std::size_t close = rest.find(U']', i + 3);
        if (close != std::u32string_view::npos) {
          tokens.push_back({Kind::Except, 0, specifiers(rest.substr(i + 2, close - (i + 2)))});
          i = close + 1;
          continue;
        }
      } else if (i + 3 <= chars.size() && chars[i + 1] != U'!') {
        const std::size_t close = rest.find(U']', i + 2);
        if (close != std::u32string_view::npos) {
          tokens.push_back({Kind::Within, 0, specifiers(rest.substr(i + 1, close - (i + 1)))});
          i = close + 1;
          continue;
        }
      }
      return std::unexpected(GlobError{i, std::string(kRange)});
    } else {
      tokens.push_back({Kind::Char, c});
      ++i;
    }
  }
  return out;
}

bool GlobPattern::class_has(const Token& token, char32_t c) const {
  for (const Range& r : token.ranges) {
    if (r.from <= c && c <= r.to) return true;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  const std::u32string chars = decode(text);
  const std::size_t n = chars.size();
  // can[j]: the tokens from the current one on match chars[j..]. Filled from the last token backwards.
  std::vector<char> can(n + 1, 0);
  can[n] = 1;
  std::vector<char> next(n + 1, 0);
  for (std::size_t t = tokens_.size(); t-- > 0;) {
    const Token& token = tokens_[t];
    // The swap leaves an older row here, and the single-character case writes only some positions;
    // stale ones would count as matches.
    std::fill(next.begin(), next.end(), 0);
    switch (token.kind) {
      case Kind::Sequence: {
        char any = 0;
        // Going backwards, `any` records whether the rest matches at j or later. For "*b" on "ab",
        // the rest matches at 1, so positions 1 and 0 become true.
        for (std::size_t j = n + 1; j-- > 0;) {
          any = any || can[j];
          next[j] = any;
        }
        break;
      }
      case Kind::Recursive: {
        // Nothing, or any run that ends with a separator.
        char any = 0;
        for (std::size_t j = n + 1; j-- > 0;) {
          next[j] = can[j] || any;
          if (j > 0 && chars[j - 1] == U'/' && can[j]) any = 1;
        }
        break;
      }
      default:
        // Position n stays false, since a single-character token needs a character to consume.
        for (std::size_t j = 0; j < n; ++j) {
          if (!can[j + 1]) continue;
          const char32_t c = chars[j];
          bool ok = false;
          switch (token.kind) {
            case Kind::Char: ok = c == token.ch; break;
            case Kind::Any: ok = true; break;
            case Kind::Within: ok = class_has(token, c); break;
            case Kind::Except: ok = !class_has(token, c); break;
            default: break;
          }
          next[j] = ok;
        }
        break;
    }
    can.swap(next);
  }
  return can[0] != 0;
}

}  // namespace velkor::file_tools
