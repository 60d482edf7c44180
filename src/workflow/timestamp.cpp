// RFC 3339 date-times as the workflow files hold them, read leniently (files are written by hand and by
// models too) and always held in UTC. The reading follows the date-time library the files were first
// written against, item by item, so that the same texts are accepted and the same messages given:
// white space may stand before each number and separator, numbers may be shorter than their width, the
// date and time are joined by "T", "t" or a blank, and the offset is "Z", "UTC" or a signed hh[:]mm.
#include <cctype>
#include <cstdint>

#include "workflow/json_read.hpp"

namespace velkor::workflow {

namespace {

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kRange = "input is out of range";
constexpr const char* kNotEnough = "input is not enough for unique date and time";

using SepResult = std::expected<void, const char*>;

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

struct Cursor {
  std::string_view s;
  void trim() {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  }
  // 1 to `max` digits.
  std::expected<std::int64_t, const char*> number(std::size_t max) {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') {
      if (v > (INT64_MAX - (s[n] - '0')) / 10) return std::unexpected(kRange);
      v = v * 10 + (s[n] - '0');
      ++n;
    }
    if (n == 0) return std::unexpected(s.empty() ? kShort : kInvalid);
    s.remove_prefix(n);
    return v;
  }
  SepResult literal(char c) {
    if (s.empty()) return std::unexpected(kShort);
    if (s.front() != c) return std::unexpected(kInvalid);
    s.remove_prefix(1);
    return {};
  }
};

std::expected<std::int64_t, const char*> field(Cursor& c, std::size_t width, bool signed_year = false) {
  c.trim();
  if (signed_year && !c.s.empty() && (c.s.front() == '-' || c.s.front() == '+')) {
    const bool neg = c.s.front() == '-';
    c.s.remove_prefix(1);
    auto v = c.number(SIZE_MAX);
    if (!v) return v;
    return neg ? -*v : *v;
  }
  return c.number(width);
}

std::expected<int, const char*> offset(Cursor& c) {
  c.trim();
  if (c.s.empty()) return std::unexpected(kShort);
  const char first = c.s.front();
  if (first == 'Z' || first == 'z') {
    c.s.remove_prefix(1);
    return 0;
  }
  if (first == 'U' || first == 'u') {
    if (c.s.size() >= 3 && (c.s[1] | 32) == 't' && (c.s[2] | 32) == 'c') {
      c.s.remove_prefix(3);
      return 0;
    }
    return std::unexpected(kInvalid);
  }
  if (first != '+' && first != '-') return std::unexpected(kInvalid);
  const bool negative = first == '-';
  c.s.remove_prefix(1);
  if (c.s.size() < 2) return std::unexpected(kShort);
  if (!std::isdigit(static_cast<unsigned char>(c.s[0])) || !std::isdigit(static_cast<unsigned char>(c.s[1])))
    return std::unexpected(kInvalid);
  const int hours = (c.s[0] - '0') * 10 + (c.s[1] - '0');
  c.s.remove_prefix(2);
  while (!c.s.empty() && (c.s.front() == ':' || is_space(c.s.front()))) c.s.remove_prefix(1);
  if (c.s.size() < 2) return std::unexpected(kShort);
  const char m1 = c.s[0], m2 = c.s[1];
  if (!std::isdigit(static_cast<unsigned char>(m1)) || !std::isdigit(static_cast<unsigned char>(m2)))
    return std::unexpected(kInvalid);
  if (m1 > '5') return std::unexpected(kRange);
  c.s.remove_prefix(2);
  const int seconds = hours * 3600 + ((m1 - '0') * 10 + (m2 - '0')) * 60;
  return negative ? -seconds : seconds;
}

}  // namespace

std::expected<Timestamp, std::string> parse_timestamp(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
#define VK_FIELD(var, ...)                             \
  const auto var##_r = __VA_ARGS__;                    \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  const std::int64_t var = *var##_r
#define VK_SEP(ch)                                          \
  c.trim();                                                 \
  if (auto l = c.literal(ch); !l) return std::unexpected(l.error())
  VK_FIELD(year, field(c, 4, true));
  VK_SEP('-');
  VK_FIELD(month, field(c, 2));
  VK_SEP('-');
  VK_FIELD(day, field(c, 2));
  if (c.s.empty()) return std::unexpected(kNotEnough);
  if (c.s.front() != 'T' && c.s.front() != 't' && c.s.front() != ' ') return std::unexpected(kInvalid);
  c.s.remove_prefix(1);
  VK_FIELD(hour, field(c, 2));
  VK_SEP(':');
  VK_FIELD(minute, field(c, 2));
  VK_SEP(':');
  VK_FIELD(second, field(c, 2));
  std::int64_t nanos = 0;
  if (!c.s.empty() && c.s.front() == '.') {
    c.s.remove_prefix(1);
    const std::size_t before = c.s.size();
    auto v = c.number(9);
    if (!v) return std::unexpected(v.error());
    nanos = *v;
    for (std::size_t k = before - c.s.size(); k < 9; ++k) nanos *= 10;
    while (!c.s.empty() && c.s.front() >= '0' && c.s.front() <= '9') c.s.remove_prefix(1);
  }
  const auto off = offset(c);
  if (!off) return std::unexpected(off.error());
  c.trim();
  if (!c.s.empty()) return std::unexpected(kTrailing);
#undef VK_FIELD
#undef VK_SEP
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 ||
      year < -262143 || year > 262142 || *off <= -86400 || *off >= 86400)
    return std::unexpected(kRange);
  const year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::unexpected(kRange);
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262; an instant outside cannot be held.
  const auto secs = sys_seconds{sys_days{ymd}} + hours{hour} + minutes{minute} + seconds{second} - seconds{*off};
  const auto limit = duration_cast<seconds>(nanoseconds::max()).count() - 1;
  if (secs.time_since_epoch().count() > limit || secs.time_since_epoch().count() < -limit)
    return std::unexpected(kRange);
  return Timestamp{duration_cast<nanoseconds>(secs.time_since_epoch()) + nanoseconds{nanos}};
}

}  // namespace velkor::workflow
