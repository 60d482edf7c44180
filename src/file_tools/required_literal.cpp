#include "file_tools/required_literal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velkor::file_tools {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An escaped printable ASCII character that is not a word character stands for itself.
bool escaped_itself(unsigned char c) { return c > 0x20 && c < 0x7f && !ascii_alnum(c) && c != '_'; }

// Escapes of one letter that match something other than themselves, or nothing (assertions); the ones
// that go on past their letter (\x, \p, \P, octal digits, \Q) are not among them.
bool one_letter_escape(unsigned char c) {
  for (const char e : std::string_view("dDwWsSbBAzaftnrvC")) {
    if (c == static_cast<unsigned char>(e)) return true;
  }
  return false;
}

// The end of the class that starts at `at` (a '['), past its ']'; npos when it does not end.
std::size_t skip_class(std::string_view p, std::size_t at) {
  std::size_t i = at + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a ']' first is a member
  while (i < p.size()) {
    if (p[i] == ']') return i + 1;
    if (p[i] == '\\') {
      i += 2;
      continue;
    }
    // "[:name:]" holds a ']' of its own; RE2 reads one wherever a ":]" follows.
    if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      if (const std::size_t close = p.find(":]", i + 2); close != npos) {
        i = close + 2;
        continue;
      }
    }
    ++i;
  }
  return npos;
}

// Past "{n}", "{n,}" or "{n,m}" at `at`; npos when the brace opens none of them (RE2 then reads it as a
// literal brace).
std::size_t skip_repeat(std::string_view p, std::size_t at) {
  std::size_t i = at + 1;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i;
    return i > from;
  };
  if (!digits()) return npos;
  if (i < p.size() && p[i] == ',') {
    ++i;
    digits();
  }
  return i < p.size() && p[i] == '}' ? i + 1 : npos;
}

std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// How often a byte turns up in text and code, roughly: higher is more common.
int commonness(unsigned char c) {
  if (c == ' ' || c == 'e' || c == 't') return 9;
  if (std::string_view("aoinsrhl").find(static_cast<char>(c)) != npos) return 8;
  if (std::string_view("dcumfpgwyb\n\t").find(static_cast<char>(c)) != npos) return 7;
  if (c >= 'a' && c <= 'z') return 5;
  if (std::string_view("_.,;()\"'=-/*#{}0123456789").find(static_cast<char>(c)) != npos) return 4;
  if ((c >= 'A' && c <= 'Z') || (c > 0x20 && c < 0x7f)) return 3;
  return 1;
}

}  // namespace

LiteralFinder::LiteralFinder(std::string literal) : literal_(std::move(literal)) {
  // The rarest byte, then the rarest other one; ties go to the first, which favours the ends.
  const auto rarest = [&](std::size_t skip) {
    std::size_t best = skip == 0 && literal_.size() > 1 ? 1 : 0;
    for (std::size_t i = 0; i < literal_.size(); ++i) {
      if (i != skip && commonness(static_cast<unsigned char>(literal_[i])) <
                           commonness(static_cast<unsigned char>(literal_[best]))) {
        best = i;
      }
    }
    return best;
  };
  if (literal_.size() < 2) return;
  first_ = rarest(literal_.size());
  second_ = rarest(first_);
  if (second_ < first_) std::swap(first_, second_);
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const std::size_t m = literal_.size();
  if (from > text.size() || text.size() - from < m) return npos;
  const char* s = text.data() + from;
  const std::size_t n = text.size() - from;
  std::size_t i = 0;
#if defined(__SSE2__)
  if (m >= 2) {
    const __m128i a = _mm_set1_epi8(literal_[first_]);
    const __m128i b = _mm_set1_epi8(literal_[second_]);
    const auto tried = [&](std::size_t at) {
      const __m128i at_a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + first_));
      const __m128i at_b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + second_));
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(at_a, a), _mm_cmpeq_epi8(at_b, b))));
    };
    // Places i .. i+31 start a literal that ends within the text, and every load stays inside it. The
    // comparison of the whole literal is out of the scanning loop, which keeps its registers.
    while (i + m + 31 <= n) {
      std::uint32_t mask = 0;
      for (; i + m + 31 <= n; i += 32) {
        mask = tried(i) | (tried(i + 16) << 16);
        if (mask != 0) break;
      }
      for (; mask != 0; mask &= mask - 1) {
        const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
        if (std::memcmp(s + i + bit, literal_.data(), m) == 0) return from + i + bit;
      }
      if (i + m + 31 <= n) i += 32;
    }
  }
#endif
  const void* hit = ::memmem(s + i, n - i, literal_.data(), m);
  return hit == nullptr ? npos : from + static_cast<std::size_t>(static_cast<const char*>(hit) - s);
}

RequiredLiteral required_literal(std::string_view p) {
  std::string best, run;
  std::size_t last = npos;  // where the run's last character starts: a repetition applies to it alone
  bool whole = true;        // nothing but literal characters so far
  std::size_t depth = 0;    // of groups; only characters outside all of them are required
  const auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
    last = npos;
  };
  const auto other = [&] {
    if (depth == 0) end_run();
    whole = false;
  };
  std::size_t i = 0;
  while (i < p.size()) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\\') {
      if (i + 1 >= p.size()) return {};
      const auto e = static_cast<unsigned char>(p[i + 1]);
      i += 2;
      if (escaped_itself(e)) {
        if (depth == 0) {
          last = run.size();
          run += static_cast<char>(e);
        }
      } else if (one_letter_escape(e)) {
        other();
      } else {
        return {};
      }
      continue;
    }
    if (c == '[') {
      i = skip_class(p, i);
      if (i == npos) return {};
      other();
      continue;
    }
    if (c == '(') {
      // Groups that only group or name; a flag anywhere may change what the characters around it match.
      if (i + 1 < p.size() && p[i + 1] == '?') {
        const std::string_view rest = p.substr(i + 2);
        if (!rest.starts_with(':') && !rest.starts_with("P<")) return {};
      }
      other();
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      if (depth == 0) return {};
      --depth;
      ++i;
      continue;
    }
    if (c == '|') {
      if (depth == 0) return {};  // either side may match without the other's characters
      ++i;
      continue;
    }
    if (depth > 0) {
      ++i;
      continue;
    }
    if (c == '*' || c == '+' || c == '?' || c == '{') {
      // The repeated character may be absent; the run before it still stands.
      if (last != npos) run.resize(last);
      end_run();
      whole = false;
      const std::size_t past = c == '{' ? skip_repeat(p, i) : npos;
      i = past == npos ? i + 1 : past;
      continue;
    }
    if (c == '.' || c == '^' || c == '$') {
      other();
      ++i;
      continue;
    }
    const std::size_t n = std::min(utf8_length(c), p.size() - i);
    last = run.size();
    run.append(p.substr(i, n));
    i += n;
  }
  if (depth != 0) return {};
  end_run();
  RequiredLiteral found;
  found.whole = whole && !best.empty();
  found.text = std::move(best);
  return found;
}

}  // namespace velkor::file_tools
