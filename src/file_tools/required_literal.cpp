#include "file_tools/required_literal.hpp"

#include <algorithm>
#include <cstddef>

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

}  // namespace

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
