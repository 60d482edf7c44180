// The workflow records from JSON text in one forward pass. The messages and the positions they carry
// are part of the format (the store and the design agent show them), so the reader follows one fixed
// discipline: an error found by the lexer is placed where the lexer stands (or on the byte it peeked at),
// and an error found by a record (a missing or repeated key, a short array, an unknown variant) is placed
// where the reader stands once the enclosing value has been closed.
#include <algorithm>
#include <array>
#include <cmath>

#include "utils/utf8.hpp"
#include "workflow/json_records.hpp"

namespace velkor::workflow {
namespace detail {

namespace {

// enter() decrements the budget before it tests for zero, so the extra one lets exactly
// kReadNestingLimit levels open. With a limit of 3 the budget is 4: three openings leave 1, and
// the fourth reaches 0 and is refused.
constexpr int kDepthBudget = static_cast<int>(kReadNestingLimit) + 1;

// Exact powers of ten (each the double nearest 10^e), as the number reader scales by them.
double pow10_exact(int e) {
  // Built once, on the first call, and shared by all readers afterwards. The index is not checked
  // here: the caller must pass 0 to 308, which from_parts ensures by testing the magnitude first.
  // 1e308 is the largest power of ten a double can hold.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int i = 0; i < 309; ++i) t[static_cast<std::size_t>(i)] = std::stod("1e" + std::to_string(i));
    return t;
  }();
  return table[static_cast<std::size_t>(e)];
}

// A number as the lexer classified it; only the member that matches `kind` is meaningful. Integers
// without a minus sign are U64, I64 holds strictly negative values, and F64 takes the rest:
// fractions, exponents, negative zero and integers too large for 64 bits. The integer readers
// below rely on this split.
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string found() const {
    switch (kind) {
      case Kind::U64: return found_unsigned(u);
      case Kind::I64: return found_signed(i);
      case Kind::F64: return found_float(d);
    }
    return {};
  }
};

class TextReader {
 public:
  explicit TextReader(std::string_view text) : s_(text) {}

  // ---- positions ----
  Err at(std::size_t index, std::string message) const {
    Err e{std::move(message), 1, 0};
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++e.line;
        e.column = 0;
      } else {
        ++e.column;
      }
    }
    return e;
  }
  // Places the error after the last consumed byte. Use it when the offending byte has already been
  // taken by next() or eat().
  Err error(std::string message) const { return at(i_, std::move(message)); }
  // Counts the byte ahead as if it were consumed, so the column points at it. At the end of the
  // text there is no such byte, and the clamp makes the result the same as error().
  Err peek_error(std::string message) const { return at(std::min(s_.size(), i_ + 1), std::move(message)); }
  Err fix(Err e) const { return e.line == 0 ? error(std::move(e.message)) : std::move(e); }
  std::unexpected<Err> err(std::string m) const { return std::unexpected(error(std::move(m))); }
  std::unexpected<Err> peek_err(std::string m) const { return std::unexpected(peek_error(std::move(m))); }

  // ---- lexing ----
  bool eof() const { return i_ >= s_.size(); }
  // The cast to unsigned char matters: a byte of 0x80 or more would otherwise come out negative
  // where char is signed and could be taken for the -1 that means end of text.
  int peek() const { return eof() ? -1 : static_cast<unsigned char>(s_[i_]); }
  // Returns 0 instead of -1 at the end, so the number code can compare against digits, `.` and `e`
  // without a separate end test. A NUL byte in the text looks the same, so code that must tell
  // them apart asks eof().
  int peek_or_null() const { return eof() ? 0 : static_cast<unsigned char>(s_[i_]); }
  // Has no bounds check; call it only after a peek or ws() has shown that a byte is there.
  void eat() { ++i_; }
  int next() { return eof() ? -1 : static_cast<unsigned char>(s_[i_++]); }
  // Skips whitespace and returns the byte it stops at without consuming it, or -1 at the end. The
  // value readers start with this call and choose their branch from its result.
  int ws() {
    while (!eof()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  // The caller has consumed the first letter and passes the remainder, such as `ull` for null. A
  // mismatching byte is consumed before the error is made, so the position includes it. What
  // follows the literal is not looked at: in `nullx` this succeeds and the `x` is left to whoever
  // reads next.
  Status ident(std::string_view rest) {
    for (char expected : rest) {
      const int c = next();
      if (c < 0) return err("EOF while parsing a value");
      if (c != static_cast<unsigned char>(expected)) return err("expected ident");
    }
    return {};
  }

  Status end() {
    if (ws() >= 0) return peek_err("trailing characters");
    return {};
  }

  // ---- strings ----
  static bool is_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

  Res<std::uint16_t> hex4() {
    // With fewer than four bytes left the reader jumps to the end, so the error stands at the end
    // of the text. Past this test the loop can index without checking bounds.
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      return err("EOF while parsing a string");
    }
    std::uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      // The byte is consumed before it is judged, so an invalid digit is included in the reported
      // position.
      const char c = s_[i_++];
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return err("invalid escape");
      n = static_cast<std::uint16_t>((n << 4) + v);
    }
    return n;
  }

  // Expects a code point of at most 0x10FFFF that is not a surrogate; escape() rejects or combines
  // surrogates before calling. Example: 0xE9 takes the second branch and gives 0xC3 0xA9.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // After the opening quote. `out` null: validate and skip.
  Status escape(std::string* out) {
    // The backslash has already been consumed by the caller.
    const int c = next();
    if (c < 0) return err("EOF while parsing a string");
    switch (c) {
      case '"': if (out) *out += '"'; return {};
      case '\\': if (out) *out += '\\'; return {};
      case '/': if (out) *out += '/'; return {};
      case 'b': if (out) *out += '\b'; return {};
      case 'f': if (out) *out += '\f'; return {};
      case 'n': if (out) *out += '\n'; return {};
      case 'r': if (out) *out += '\r'; return {};
      case 't': if (out) *out += '\t'; return {};
      case 'u': {
        auto n1 = hex4();
        if (!n1) return std::unexpected(n1.error());
        std::uint32_t cp = *n1;
        // A low surrogate has a meaning only as the second half of a pair, so it is refused when
        // it comes first.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return err("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int c2 = next();
          if (c2 < 0) return err("EOF while parsing a string");
          if (c2 != '\\') return err("unexpected end of hex escape");
          c2 = next();
          if (c2 < 0) return err("EOF while parsing a string");
          if (c2 != 'u') return err("unexpected end of hex escape");
          auto n2 = hex4();
          if (!n2) return std::unexpected(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) return err("lone leading surrogate in hex escape");
          cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000u;
        }
        if (out) put_utf8(*out, cp);
        return {};
      }
      default: return err("invalid escape");
    }
  }

  // After the opening quote; reads through the closing quote.
  Res<std::string> parse_str() {
    std::string out;
    // Marks where the plain bytes not yet copied begin. They are appended as one run when a quote
    // or a backslash ends them, so a string without escapes is copied in a single append.
    std::size_t start = i_;
    for (;;) {
      while (i_ < s_.size() && !is_escape(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == s_.size()) return err("EOF while parsing a string");
      const char c = s_[i_];
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        // Checked once on the complete decoded string, after the closing quote is consumed, so the
        // error stands behind the string and not at the bad byte.
        if (!is_valid_utf8(out)) return err("invalid unicode code point");
        return out;
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        VK_TRY(escape(&out));
        // escape() has moved the reader past the sequence. Without this reset the raw escape text
        // would be copied again along with the next run.
        start = i_;
      } else {
        // Consuming the control byte first puts it inside the reported position. A raw newline in
        // a string therefore shows as column 0 of the following line.
        ++i_;
        return err("control character (\\u0000-\\u001F) found while parsing a string");
      }
    }
  }

  // Same scan as parse_str but with no string built: escapes, including surrogate pairs, are still
  // validated by passing null to escape().
  Status ignore_str() {
    for (;;) {
      while (i_ < s_.size() && !is_escape(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ == s_.size()) return err("EOF while parsing a string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        VK_TRY(escape(nullptr));
      } else {
        // The control byte is not consumed here, so the position is the one just before it, one
        // byte earlier than parse_str reports.
        return err("control character (\\u0000-\\u001F) found while parsing a string");
      }
    }
  }

  // ---- numbers ----
  Res<double> from_parts(bool positive, std::uint64_t significand, int exponent) {
    // Computes significand times 10 to the exponent. The conversion to double rounds significands
    // that need more than 53 bits.
    double f = static_cast<double>(significand);
    for (;;) {
      const int a = exponent < 0 ? -exponent : exponent;
      if (a <= 308) {
        // Small enough for one table lookup. Negative exponents divide by the positive power,
        // which is exact up to 1e22, while a factor such as 0.1 would already be rounded.
        const double p = pow10_exact(a);
        if (exponent >= 0) {
          f *= p;
          if (std::isinf(f)) return err("number out of range");
        } else {
          f /= p;
        }
        break;
      }
      // Zero stays zero under any exponent, so `0e999` is accepted as 0. The same test ends the
      // loop once repeated division has underflowed to zero.
      if (f == 0.0) break;
      if (exponent >= 0) return err("number out of range");
      // Brings a very negative exponent into the table's range in steps of 308. For 123 with
      // exponent -310, f becomes 1.23e-306 and the exponent -2, and the next pass divides by 100
      // to give 1.23e-308.
      f /= 1e308;
      exponent += 308;
    }
    return positive ? f : -f;
  }

  // `starting` is the power of ten already owed by the digits read so far. In `1.5e3` the
  // significand is 15 and `starting` is -1; with the written exponent 3 the sum is 2, so the
  // result is 15 * 100 = 1500.
  Res<double> parse_exponent(bool positive, std::uint64_t significand, int starting) {
    eat();
    bool positive_exp = true;
    if (peek_or_null() == '+') {
      eat();
    } else if (peek_or_null() == '-') {
      eat();
      positive_exp = false;
    }
    // At least one digit must follow the `e` and its optional sign; the loop below takes the
    // others.
    const int c = next();
    if (c < 0) return err("EOF while parsing a value");
    if (c < '0' || c > '9') return err("invalid number");
    int exp = c - '0';
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      const int digit = peek_or_null() - '0';
      eat();
      // Tests before multiplying, because signed overflow is undefined. With exp 214748364 a next
      // digit of 7 still fits an int exactly, while 8 would not.
      if (exp > (std::numeric_limits<int>::max() - digit) / 10) {
        // Exponent overflow: zero or infinity.
        if (positive_exp && significand != 0) return err("number out of range");
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        // Reached when the exponent is hugely negative or the significand is zero; both give zero,
        // and the sign is kept. The remaining digits were consumed first so that the reader stands
        // behind the number.
        return positive ? 0.0 : -0.0;
      }
      exp = exp * 10 + digit;
    }
    // The sum is formed in long long because the written exponent alone may already be near the
    // limit of int.
    const long long fin = positive_exp ? static_cast<long long>(starting) + exp : static_cast<long long>(starting) - exp;
    const int clamped = static_cast<int>(std::clamp<long long>(fin, std::numeric_limits<int>::min(),
                                                               std::numeric_limits<int>::max()));
    return from_parts(positive, significand, clamped);
  }

  // The significand is full, so the remaining fraction digits are consumed and dropped. The
  // exponent stays as it is because a dropped fraction digit does not shift the ones already kept.
  Res<double> parse_decimal_overflow(bool positive, std::uint64_t significand, int exponent) {
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    if (peek_or_null() == 'e' || peek_or_null() == 'E') return parse_exponent(positive, significand, exponent);
    return from_parts(positive, significand, exponent);
  }

  // `before` is the power of ten for integer digits that parse_long_integer dropped, or 0. Each
  // fraction digit kept lowers the exponent by one: `2.25` becomes significand 225 with exponent
  // -2.
  Res<double> parse_decimal(bool positive, std::uint64_t significand, int before) {
    eat();
    int after = 0;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(peek_or_null() - '0');
      if (significand > (UINT64_MAX - digit) / 10) return parse_decimal_overflow(positive, significand, before + after);
      eat();
      significand = significand * 10 + digit;
      --after;
    }
    // A point must be followed by a digit. `1.` at the end of the text reports the end of input,
    // while `1.x` is an invalid number placed at the `x`.
    if (after == 0) {
      if (!eof()) return peek_err("invalid number");
      return peek_err("EOF while parsing a value");
    }
    const int fin = before + after;
    if (peek_or_null() == 'e' || peek_or_null() == 'E') return parse_exponent(positive, significand, fin);
    return from_parts(positive, significand, fin);
  }

  // Takes over when an integer no longer fits 64 bits. Further integer digits are dropped but each
  // one raises the exponent. For 18446744073709551616 the significand stays 1844674407370955161,
  // and the last digit turns into exponent 1.
  Res<double> parse_long_integer(bool positive, std::uint64_t significand) {
    int exponent = 0;
    for (;;) {
      const int c = peek_or_null();
      if (c >= '0' && c <= '9') {
        eat();
        ++exponent;
      } else if (c == '.') {
        return parse_decimal(positive, significand, exponent);
      } else if (c == 'e' || c == 'E') {
        return parse_exponent(positive, significand, exponent);
      } else {
        return from_parts(positive, significand, exponent);
      }
    }
  }

  Res<Number> parse_number_tail(bool positive, std::uint64_t significand) {
    const int c = peek_or_null();
    Number n;
    if (c == '.' || c == 'e' || c == 'E') {
      auto d = c == '.' ? parse_decimal(positive, significand, 0) : parse_exponent(positive, significand, 0);
      if (!d) return std::unexpected(d.error());
      n.kind = Number::Kind::F64;
      n.d = *d;
      return n;
    }
    if (positive) {
      n.u = significand;
      return n;
    }
    // Negates in unsigned arithmetic, where wrapping is defined, then looks at the sign to see
    // whether the magnitude fitted. 9223372036854775808 gives the smallest int64 and stays I64;
    // 9223372036854775809 wraps to a positive value and becomes a double.
    const auto neg = static_cast<std::int64_t>(0ULL - significand);
    // `-0` also becomes a double, since an integer cannot hold negative zero. As a result the
    // integer readers report it as a floating point value of the wrong type.
    if (significand == 0 || neg >= 0) {
      n.kind = Number::Kind::F64;
      n.d = -static_cast<double>(significand);
    } else {
      n.kind = Number::Kind::I64;
      n.i = neg;
    }
    return n;
  }

  // At the first digit (after a consumed '-').
  Res<Number> parse_integer(bool positive) {
    const int c = next();
    if (c < 0) return err("EOF while parsing a value");
    // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, and `01` is refused at its
    // second digit.
    if (c == '0') {
      if (peek_or_null() >= '0' && peek_or_null() <= '9') return peek_err("invalid number");
      return parse_number_tail(positive, 0);
    }
    if (c >= '1' && c <= '9') {
      std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
      for (;;) {
        const int d = peek_or_null();
        if (d < '0' || d > '9') return parse_number_tail(positive, significand);
        const std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
        // Tests whether another digit would overflow before adding it. The digit has only been
        // peeked at, so parse_long_integer sees it again and counts it in the exponent.
        // 18446744073709551615 still fits and stays an integer.
        if (significand > (UINT64_MAX - digit) / 10) {
          auto f = parse_long_integer(positive, significand);
          if (!f) return std::unexpected(f.error());
          Number n;
          n.kind = Number::Kind::F64;
          n.d = *f;
          return n;
        }
        eat();
        significand = significand * 10 + digit;
      }
    }
    return err("invalid number");
  }

  // Checks the form and not the size, so `1e999` under an unknown key is accepted although reading
  // it as a value would be out of range.
  Status ignore_exponent() {
    eat();
    if (peek_or_null() == '+' || peek_or_null() == '-') eat();
    // The end of the text is mapped to 0, which fails the digit test. A number cut off here is
    // therefore reported as invalid, where parse_exponent reports the end of input.
    const int c = eof() ? 0 : next();
    if (c < '0' || c > '9') return err("invalid number");
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    return {};
  }

  Status ignore_decimal() {
    eat();
    bool digit = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat();
      digit = true;
    }
    if (!digit) return peek_err("invalid number");
    if (peek_or_null() == 'e' || peek_or_null() == 'E') return ignore_exponent();
    return {};
  }

  Status ignore_integer() {
    const int c = eof() ? 0 : next();
    if (c == '0') {
      if (peek_or_null() >= '0' && peek_or_null() <= '9') return peek_err("invalid number");
    } else if (c >= '1' && c <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
    } else {
      return err("invalid number");
    }
    if (peek_or_null() == '.') return ignore_decimal();
    if (peek_or_null() == 'e' || peek_or_null() == 'E') return ignore_exponent();
    return {};
  }

  // The value of an unknown key: checked for syntax, kept nowhere, no nesting budget.
  Status ignore_value() {
    // Holds the opening brackets of the outer containers, while `enclosing` holds the innermost
    // one. Nesting grows this string and not the call stack, which is why no budget is needed. In
    // `[1,{"a":2}]` the `[` is pushed only when the `{` opens, and it is popped again at the `}`.
    std::string stack;
    int enclosing = 0;
    for (;;) {
      const int p = ws();
      if (p < 0) return peek_err("EOF while parsing a value");
      int frame = 0;
      switch (p) {
        case 'n': eat(); VK_TRY(ident("ull")); break;
        case 't': eat(); VK_TRY(ident("rue")); break;
        case 'f': eat(); VK_TRY(ident("alse")); break;
        case '-': eat(); VK_TRY(ignore_integer()); break;
        case '"': eat(); VK_TRY(ignore_str()); break;
        case '[':
        case '{':
          if (enclosing) stack.push_back(static_cast<char>(enclosing));
          enclosing = 0;
          eat();
          frame = p;
          break;
        default:
          if (p >= '0' && p <= '9') {
            VK_TRY(ignore_integer());
            break;
          }
          return peek_err("expected value");
      }
      bool accept_comma;
      if (frame) {
        // Right after an opening bracket no element has been read, so a comma is not a separator
        // yet. It falls through and is refused as a value or as a key.
        accept_comma = false;
      } else if (enclosing) {
        frame = enclosing;
        enclosing = 0;
        accept_comma = true;
      } else if (!stack.empty()) {
        frame = static_cast<unsigned char>(stack.back());
        stack.pop_back();
        accept_comma = true;
      } else {
        return {};
      }
      // Runs until another element is due. One pass can close several containers, as at the end of
      // `[[1]]`, and each close restores the next outer bracket as `frame`.
      for (;;) {
        const int c = ws();
        if (c == ',' && accept_comma) {
          eat();
          break;
        }
        if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
          eat();
          // The outermost container is closed, so the value is complete. The bytes after it belong
          // to the caller.
          if (stack.empty()) return {};
          frame = static_cast<unsigned char>(stack.back());
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (c >= 0) {
          if (accept_comma)
            return peek_err(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          break;
        }
        return peek_err(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      }
      // In an object the key and its colon are consumed here, so the top of the outer loop sees a
      // value in both kinds of container.
      if (frame == '{') {
        const int c = ws();
        if (c == '"') {
          eat();
        } else if (c >= 0) {
          return peek_err("key must be a string");
        } else {
          return peek_err("EOF while parsing an object");
        }
        VK_TRY(ignore_str());
        const int colon = ws();
        if (colon == ':') {
          eat();
        } else if (colon >= 0) {
          return peek_err("expected `:`");
        } else {
          return peek_err("EOF while parsing an object");
        }
      }
      // The container goes back into `enclosing` while its next element is read; the top of the
      // loop pushes it only if that element is itself a container.
      enclosing = frame;
    }
  }

  // The found-value text of the value ahead, consuming a scalar, for an invalid-type error.
  Err peek_invalid_type(std::string_view expected) {
    // The caller must have skipped whitespace already. A scalar is read in full, so the error
    // stands behind it, and if the scalar is malformed its own syntax error is returned instead.
    // Arrays and objects are not entered, so their error stands before the bracket.
    const int p = peek_or_null();
    switch (p) {
      case 'n':
        eat();
        if (auto st = ident("ull"); !st) return st.error();
        return fix(Err{invalid_type("null", expected)});
      case 't':
        eat();
        if (auto st = ident("rue"); !st) return st.error();
        return fix(Err{invalid_type(found_bool(true), expected)});
      case 'f':
        eat();
        if (auto st = ident("alse"); !st) return st.error();
        return fix(Err{invalid_type(found_bool(false), expected)});
      case '-': {
        eat();
        auto n = parse_integer(false);
        if (!n) return n.error();
        return fix(Err{invalid_type(n->found(), expected)});
      }
      case '"': {
        eat();
        auto s = parse_str();
        if (!s) return s.error();
        return fix(Err{invalid_type(found_string(*s), expected)});
      }
      case '[': return fix(Err{invalid_type("sequence", expected)});
      case '{': return fix(Err{invalid_type("map", expected)});
      default:
        if (p >= '0' && p <= '9') {
          auto n = parse_integer(true);
          if (!n) return n.error();
          return fix(Err{invalid_type(n->found(), expected)});
        }
        return peek_error("expected value");
    }
  }

  Status enter() {
    // The bracket is consumed only if a level is left, so the error points at the bracket that
    // goes too deep.
    if (--depth_ == 0) return peek_err("recursion limit exceeded");
    eat();
    return {};
  }
  void leave() { ++depth_; }

  // Closing of an object or array after its content was read (also after a failure inside it, where it
  // only moves the position at which an unplaced error is shown).
  Status end_map() {
    // next_key stops at the `}` without consuming it, and this call takes it. The other branches
    // are met when the content ended early, as after a failed body.
    const int c = ws();
    if (c == '}') {
      eat();
      return {};
    }
    if (c == ',') return peek_err("trailing comma");
    if (c >= 0) return peek_err("trailing characters");
    return peek_err("EOF while parsing an object");
  }
  Status end_seq() {
    const int c = ws();
    if (c == ']') {
      eat();
      return {};
    }
    // Reached when a structure written as an array has all its fields but the array goes on. With
    // two fields, `[1,2,3]` gives trailing characters at the 3, and `[1,2,]` gives a trailing
    // comma.
    if (c == ',') {
      eat();
      if (ws() == ']') return peek_err("trailing comma");
      return peek_err("trailing characters");
    }
    if (c >= 0) return peek_err("trailing characters");
    return peek_err("EOF while parsing a list");
  }

  // An array or object at the reader: opened (one level of the budget), `body` reads its content, then
  // it is closed. The closing runs after a failed body too: it moves where an unplaced error stands.
  template <typename F>
  Status nested(bool object, F&& body) {
    // A refused opening returns at once: nothing was opened, so there is nothing to close or to
    // give back.
    VK_TRY(enter());
    const Status ret = body();
    leave();
    const Status closed = object ? end_map() : end_seq();
    // The body's error wins over a closing error. If it has no position it gets one only now,
    // after the closing moved the reader: for `{"a":1}` with a required key missing, the error
    // stands behind the `}` at column 7.
    if (!ret) return std::unexpected(fix(ret.error()));
    if (!closed) return std::unexpected(fix(closed.error()));
    return {};
  }

  // Next element of an open array: true when one follows (positioned at it), false at ']'.
  Res<bool> next_element(bool& first) {
    // `first` belongs to the caller, starts true and is cleared when the first element is found;
    // from then on a comma is required. The `]` is left for end_seq, so asking again at the end
    // keeps returning false.
    int c = ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
      eat();
      c = ws();
    } else if (c >= 0) {
      if (!first) return peek_err("expected `,` or `]`");
      first = false;
    } else {
      return peek_err("EOF while parsing a list");
    }
    // A `]` can reach this line only after a comma, because a plain end has already returned.
    if (c == ']') return peek_err("trailing comma");
    if (c < 0) return peek_err("EOF while parsing a value");
    return true;
  }

  // Next key of an open object, or nullopt at '}'.
  Res<std::optional<std::string>> next_key(bool& first) {
    // Three outcomes: an error, an empty optional at the `}`, or a decoded key. After a key the
    // reader stands before the colon, so the caller has to call colon() before it reads the value.
    int c = ws();
    if (c == '}') return std::optional<std::string>{};
    if (c == ',' && !first) {
      eat();
      c = ws();
    } else if (c >= 0) {
      if (!first) return peek_err("expected `,` or `}`");
      first = false;
    } else {
      return peek_err("EOF while parsing an object");
    }
    if (c == '"') {
      eat();
      auto key = parse_str();
      if (!key) return std::unexpected(key.error());
      return std::optional<std::string>(std::move(*key));
    }
    if (c == '}') return peek_err("trailing comma");
    if (c < 0) return peek_err("EOF while parsing a value");
    return peek_err("key must be a string");
  }

  Status colon() {
    const int c = ws();
    if (c == ':') {
      eat();
      return {};
    }
    if (c >= 0) return peek_err("expected `:`");
    return peek_err("EOF while parsing an object");
  }

  // ---- the reader interface of json_records.hpp ----

  Status str(std::string& out) {
    // `out` is assigned only after the whole string was read, so it keeps its old value on any
    // error.
    const int p = ws();
    if (p < 0) return peek_err("EOF while parsing a value");
    if (p != '"') return std::unexpected(peek_invalid_type("a string"));
    eat();
    auto s = parse_str();
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  }

  Status boolean(bool& out) {
    const int p = ws();
    if (p < 0) return peek_err("EOF while parsing a value");
    if (p == 't') {
      eat();
      VK_TRY(ident("rue"));
      out = true;
      return {};
    }
    if (p == 'f') {
      eat();
      VK_TRY(ident("alse"));
      out = false;
      return {};
    }
    return std::unexpected(peek_invalid_type("a boolean"));
  }

  // Reads a number of any kind and leaves the range check to the caller. `expected` is used only
  // for the message when the value is not a number at all.
  Res<Number> number(std::string_view expected) {
    const int p = ws();
    if (p < 0) return peek_err("EOF while parsing a value");
    if (p == '-') {
      eat();
      return parse_integer(false);
    }
    if (p >= '0' && p <= '9') return parse_integer(true);
    return std::unexpected(peek_invalid_type(expected));
  }

  Status u64(std::uint64_t& out, std::string_view expected) {
    auto n = number(expected);
    if (!n) return std::unexpected(n.error());
    // A negative integer has the right type but a wrong value, while a double has the wrong type
    // even if it is whole: `-1` is an invalid value and `1.0` an invalid type. The number is
    // already consumed, so both errors stand behind it.
    switch (n->kind) {
      case Number::Kind::U64: out = n->u; return {};
      case Number::Kind::I64: return err(invalid_value(n->found(), expected));
      case Number::Kind::F64: return err(invalid_type(n->found(), expected));
    }
    return {};
  }

  Status u32(std::uint32_t& out) {
    auto n = number("u32");
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Kind::U64:
        if (n->u > UINT32_MAX) return err(invalid_value(n->found(), "u32"));
        out = static_cast<std::uint32_t>(n->u);
        return {};
      case Number::Kind::I64: return err(invalid_value(n->found(), "u32"));
      case Number::Kind::F64: return err(invalid_type(n->found(), "u32"));
    }
    return {};
  }

  Status i32(std::int32_t& out) {
    auto n = number("i32");
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Kind::U64:
        if (n->u > static_cast<std::uint64_t>(INT32_MAX)) return err(invalid_value(n->found(), "i32"));
        out = static_cast<std::int32_t>(n->u);
        return {};
      case Number::Kind::I64:
        // I64 values are negative here, so only the lower bound needs a test.
        if (n->i < INT32_MIN) return err(invalid_value(n->found(), "i32"));
        out = static_cast<std::int32_t>(n->i);
        return {};
      case Number::Kind::F64: return err(invalid_type(n->found(), "i32"));
    }
    return {};
  }

  Status f64(double& out) {
    auto n = number("f64");
    if (!n) return std::unexpected(n.error());
    // Integers are accepted as well; those beyond 2^53 may be rounded to the nearest double.
    switch (n->kind) {
      case Number::Kind::U64: out = static_cast<double>(n->u); break;
      case Number::Kind::I64: out = static_cast<double>(n->i); break;
      case Number::Kind::F64: out = n->d; break;
    }
    return {};
  }

  Status timestamp(Timestamp& out) {
    const int p = ws();
    if (p < 0) return peek_err("EOF while parsing a value");
    if (p != '"') return std::unexpected(peek_invalid_type("an RFC 3339 formatted date and time string"));
    eat();
    auto s = parse_str();
    if (!s) return std::unexpected(s.error());
    auto t = parse_timestamp(*s);
    // The string itself was well formed, so a bad date is placed behind its closing quote.
    if (!t) return err(t.error());
    out = *t;
    return {};
  }

  // Option<T>: null is absent.
  template <typename F>
  Status opt(F&& inner) {
    // Only null can start with `n`, so one byte decides. On null `inner` is not called and its
    // target keeps the value it had. The end of the text also goes to `inner`, which reports it.
    if (ws() == 'n') {
      eat();
      return ident("ull");
    }
    return inner(*this);
  }

  // Reads any value into a tree by calling itself for elements and members. Each array or object
  // goes through nested(), so the depth budget also bounds this recursion.
  Res<Node> any() {
    const int p = ws();
    if (p < 0) return peek_err("EOF while parsing a value");
    Node n;
    switch (p) {
      case 'n': eat(); VK_TRY(ident("ull")); return n;
      case 't': eat(); VK_TRY(ident("rue")); n.type = Node::Type::Bool; n.b = true; return n;
      case 'f': eat(); VK_TRY(ident("alse")); n.type = Node::Type::Bool; return n;
      case '"': {
        eat();
        auto s = parse_str();
        if (!s) return std::unexpected(s.error());
        n.type = Node::Type::Str;
        n.s = std::move(*s);
        return n;
      }
      case '[': {
        n.type = Node::Type::Arr;
        bool first = true;
        VK_TRY(nested(false, [&]() -> Status {
          for (;;) {
            auto more = next_element(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            auto e = any();
            if (!e) return std::unexpected(e.error());
            n.arr.push_back(std::move(*e));
          }
        }));
        return n;
      }
      case '{': {
        n.type = Node::Type::Obj;
        bool first = true;
        VK_TRY(nested(true, [&]() -> Status {
          for (;;) {
            auto key = next_key(first);
            if (!key) return std::unexpected(key.error());
            if (!*key) return {};
            VK_TRY(colon());
            auto v = any();
            if (!v) return std::unexpected(v.error());
            // Members are appended in text order and repeated keys are not merged, so the tree can
            // hold the same key twice.
            n.obj.emplace_back(std::move(**key), std::move(*v));
          }
        }));
        return n;
      }
      default:
        if (p == '-' || (p >= '0' && p <= '9')) {
          // parse_integer expects to stand at the first digit, so the minus is consumed here. `p`
          // still holds it and supplies the sign in the next line.
          if (p == '-') eat();
          auto num = parse_integer(p != '-');
          if (!num) return std::unexpected(num.error());
          switch (num->kind) {
            case Number::Kind::U64: n.type = Node::Type::U64; n.u = num->u; break;
            case Number::Kind::I64: n.type = Node::Type::I64; n.i = num->i; break;
            case Number::Kind::F64: n.type = Node::Type::F64; n.d = num->d; break;
          }
          return n;
        }
        return peek_err("expected value");
    }
  }

  Status json(Json& out) {
    auto n = any();
    if (!n) return std::unexpected(n.error());
    out = n->to_json();
    return {};
  }

  Status action(Action& out) {
    // The value is read completely before it is interpreted, so a syntax error is reported before
    // read_action_node sees anything.
    auto n = any();
    if (!n) return std::unexpected(n.error());
    out = read_action_node(*n, false);
    return {};
  }

  template <typename F>
  Status seq(F&& elem) {
    const int p = ws();
    if (p < 0) return peek_err("EOF while parsing a value");
    if (p != '[') return std::unexpected(peek_invalid_type("a sequence"));
    bool first = true;
    VK_TRY(nested(false, [&]() -> Status {
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        // `elem` is called with the reader at the start of an element and must consume exactly
        // that one; the next pass expects a comma or the `]`.
        VK_TRY(elem(*this));
      }
    }));
    return {};
  }

  template <typename F>
  Status map(F&& kv) {
    const int p = ws();
    if (p < 0) return peek_err("EOF while parsing a value");
    if (p != '{') return std::unexpected(peek_invalid_type("a map"));
    bool first = true;
    VK_TRY(nested(true, [&]() -> Status {
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) return {};
        VK_TRY(colon());
        // The key is handed over by move, after the colon is consumed. Repeated keys are not
        // detected here: `kv` is called once for each occurrence.
        VK_TRY(kv(std::move(**key), *this));
      }
    }));
    return {};
  }

  template <typename F>
  Status structure(const StructDesc& d, F&& field) {
    const int p = ws();
    if (p < 0) return peek_err("EOF while parsing a value");
    // One flag per field, indexed like d.fields, so a description must not have more than 16
    // fields.
    std::array<bool, 16> seen{};
    if (p == '[' && d.allow_seq) {
      bool first = true;
      VK_TRY(nested(false, [&]() -> Status {
        // In the array form a field is known by its place. If the array ends early, next_element
        // keeps returning false and the loop goes on through the fields that have a default. With
        // three fields and a default on the third, `[1,2]` is accepted and `[1]` fails at index 1.
        for (std::size_t idx = 0; idx < d.fields.size(); ++idx) {
          auto more = next_element(first);
          if (!more) return std::unexpected(more.error());
          if (!*more) {
            if (d.fields[idx].seq_default) continue;
            return fail(invalid_length(idx, d.seq_expecting));
          }
          VK_TRY(field(idx, *this));
        }
        return {};
      }));
      return {};
    }
    if (p == '{') {
      bool first = true;
      VK_TRY(nested(true, [&]() -> Status {
        for (;;) {
          auto key = next_key(first);
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          const std::size_t idx = find_field(d, **key);
          // An unknown key is not an error: its value is checked for syntax and dropped, and since
          // it has no flag it may be repeated.
          if (idx == npos) {
            VK_TRY(colon());
            VK_TRY(ignore_value());
            continue;
          }
          // Fails before the colon is read. The closing step then stops at the colon without
          // consuming it, so the error stands behind the repeated key.
          if (seen[idx]) return fail(duplicate_field(d.fields[idx].key));
          VK_TRY(colon());
          VK_TRY(field(idx, *this));
          seen[idx] = true;
        }
        // Runs only when the object's end was reached. The first missing field in the order of the
        // description is reported, whatever the order in the text; missing fields that are not
        // required are simply not written.
        for (std::size_t idx = 0; idx < d.fields.size(); ++idx)
          if (!seen[idx] && d.fields[idx].required_in_map) return fail(missing_field(d.fields[idx].key));
        return {};
      }));
      return {};
    }
    return std::unexpected(peek_invalid_type(d.expecting));
  }

  // An externally tagged enumeration: a string names a variant without payload; a one-key object names
  // the variant and holds its payload.
  template <typename P, typename U>
  Status enumeration(const EnumDesc& d, P&& payload, U&& unit) {
    const int p = ws();
    if (p == '{') {
      // Opened by hand instead of through nested(), so a failure inside does not try to close the
      // object. An error without a position leaves here unplaced and gets one from the enclosing
      // value.
      VK_TRY(enter());
      Status ret = [&]() -> Status {
        std::size_t variant = 0;
        VK_TRY(variant_name(d, variant));
        VK_TRY(colon());
        switch (d.payload[variant]) {
          // A variant without payload may also be written as an object, but then its value must be
          // null.
          case 0: {
            const int c = ws();
            if (c < 0) return peek_err("EOF while parsing a value");
            if (c != 'n') return std::unexpected(peek_invalid_type("unit"));
            eat();
            VK_TRY(ident("ull"));
            unit(variant);
            return {};
          }
          default: return payload(variant, *this);
        }
      }();
      leave();
      if (!ret) return ret;
      // Exactly one key is allowed, so a comma is refused like any other byte. These errors are
      // placed before the byte found, not on it.
      const int c = ws();
      if (c == '}') {
        eat();
        return {};
      }
      if (c >= 0) return err("expected value");
      return err("EOF while parsing an object");
    }
    if (p == '"') {
      std::size_t variant = 0;
      VK_TRY(variant_name(d, variant));
      // The string form has no room for a payload, so it is valid only for kind 0. Kind 1 and the
      // others differ only in the message.
      switch (d.payload[variant]) {
        case 0: unit(variant); return {};
        case 1: return fail(invalid_type("unit variant", "newtype variant"));
        default: return fail(invalid_type("unit variant", "struct variant"));
      }
    }
    if (p < 0) return peek_err("EOF while parsing a value");
    return peek_err("expected value");
  }

  // Shared by both forms of an enumeration. The index found in d.names is also the index into
  // d.payload, so the two lists must have the same order. An unknown name is placed behind its
  // closing quote.
  Status variant_name(const EnumDesc& d, std::size_t& variant) {
    const int p = ws();
    if (p < 0) return peek_err("EOF while parsing a value");
    if (p != '"') return std::unexpected(peek_invalid_type("variant identifier"));
    eat();
    auto name = parse_str();
    if (!name) return std::unexpected(name.error());
    for (std::size_t k = 0; k < d.names.size(); ++k) {
      if (d.names[k] == *name) {
        variant = k;
        return {};
      }
    }
    return err(unknown_variant(*name, d.names));
  }

 private:
  // A view, not a copy: the text must stay alive and unchanged as long as the reader is used.
  std::string_view s_;
  // Bytes consumed so far. It is both the read position and the source of error positions, so
  // moving it earlier or later changes what is reported.
  std::size_t i_ = 0;
  // Levels that may still be opened, plus one. Each successful enter() needs one leave(), on
  // failure paths too.
  int depth_ = kDepthBudget;
};

template <typename T, typename F>
ReadResult<T> read_whole(std::string_view text, F&& read) {
  // Reads one value and then requires that only whitespace follows, so `{} x` fails even though
  // the object was good. `out` starts value-initialized, and fields the text leaves out keep that
  // state.
  TextReader r(text);
  T out{};
  // An error that no enclosing value placed (possible only for a bare enumeration) stays unplaced.
  if (auto st = read(r, out); !st) return std::unexpected(st.error());
  if (auto st = r.end(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace
}  // namespace detail

namespace {
// The whole text as one value of codec C.
template <typename C>
ReadResult<typename C::V> read_text(std::string_view text) {
  // Adapts the codec's static read function to the callable that read_whole expects.
  return detail::read_whole<typename C::V>(text, [](detail::TextReader& r, typename C::V& v) { return C::read(r, v); });
}
}  // namespace

using detail::RecC;
using detail::ListC;
using detail::kWorkflowRec;
using detail::kRunRec;
using detail::kStepRunRec;
using detail::kInputRec;
using detail::kScheduleRec;
using detail::WorkflowStatusC;
using detail::RunStatusC;
using detail::StepRunStatusC;
using detail::OnErrorC;
using detail::InputKindC;
using detail::kScheduleRunRec;
using detail::kSummaryRec;
using detail::OptC;

ReadResult<Workflow> read_workflow(std::string_view t) { return read_text<RecC<kWorkflowRec>>(t); }
ReadResult<RunRecord> read_run_record(std::string_view t) { return read_text<RecC<kRunRec>>(t); }
ReadResult<StepRunRecord> read_step_run_record(std::string_view t) { return read_text<RecC<kStepRunRec>>(t); }
ReadResult<InputSpec> read_input_spec(std::string_view t) { return read_text<RecC<kInputRec>>(t); }
ReadResult<ScheduleConfig> read_schedule(std::string_view t) { return read_text<RecC<kScheduleRec>>(t); }
ReadResult<ScheduleRunRecord> read_schedule_run(std::string_view t) { return read_text<RecC<kScheduleRunRec>>(t); }
ReadResult<WorkflowSummary> read_summary(std::string_view t) { return read_text<RecC<kSummaryRec>>(t); }
// Here the text is an array of summaries, not an object that wraps one.
ReadResult<std::vector<WorkflowSummary>> read_index(std::string_view t) {
  return read_text<ListC<RecC<kSummaryRec>>>(t);
}
ReadResult<std::vector<ScheduleRunRecord>> read_schedule_runs(std::string_view t) {
  return read_text<ListC<RecC<kScheduleRunRec>>>(t);
}
ReadResult<std::vector<ScheduleRunRecord>> read_schedule_history(std::string_view t) {
  // The list is stored inside an outer record, so the whole record is read and checked first and
  // then only its runs are moved out to the caller.
  auto file = read_text<RecC<detail::kPersistedScheduleRunsRec>>(t);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->runs);
}
// Defined by its qualified name, so names inside the body are looked up in detail first. That is
// why kPersistedSchedulesRec needs no prefix here.
ReadResult<detail::PersistedSchedules> detail::read_persisted_schedules_text(std::string_view t) {
  return read_text<RecC<kPersistedSchedulesRec>>(t);
}
// From here on the text is a bare value with no enclosing record, so an enumeration error may come
// back without a position.
ReadResult<WorkflowStatus> read_workflow_status(std::string_view t) { return read_text<WorkflowStatusC>(t); }
ReadResult<RunStatus> read_run_status(std::string_view t) { return read_text<RunStatusC>(t); }
ReadResult<StepRunStatus> read_step_run_status(std::string_view t) { return read_text<StepRunStatusC>(t); }
ReadResult<OnError> read_on_error(std::string_view t) { return read_text<OnErrorC>(t); }
ReadResult<InputKind> read_input_kind(std::string_view t) { return read_text<InputKindC>(t); }
ReadResult<std::optional<RunStatus>> read_optional_run_status(std::string_view t) {
  return read_text<OptC<RunStatusC>>(t);
}

}  // namespace velkor::workflow
