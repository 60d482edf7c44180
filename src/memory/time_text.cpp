/*
 * Turns system_clock instants into RFC 3339 text and back. Both writers go through one formatter
 * and differ only in the suffix, while the parser tries a numeric offset first and a literal Z
 * second.
 */
#include "memory/time_text.hpp"

#include <date/date.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <sstream>

namespace velkor::memory {
namespace {

// Expects 0 to 999'999'999. The zero-padded width keeps leading zeros: 1'500'000 ns is not whole
// milliseconds, so it becomes 1500 µs and prints as ".001500".
std::string fraction_digits(std::int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

std::string format_utc(std::chrono::system_clock::time_point t, std::string_view suffix) {
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  // Flooring, unlike truncation, keeps the fraction non-negative before 1970: -0.25 s gives second
  // -1 and 750'000'000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const auto day = std::chrono::floor<date::days>(secs);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss hms{secs - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), fraction_digits((ns - secs).count()), suffix);
}

}  // namespace

std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t) { return format_utc(t, "+00:00"); }
std::string rfc3339_utc_z(std::chrono::system_clock::time_point t) { return format_utc(t, "Z"); }

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  std::istringstream in{std::string(text)};
  date::sys_time<std::chrono::nanoseconds> tp;
  // %Ez reads "+00:00"; a "Z" is tried second.
  in >> date::parse("%FT%T%Ez", tp);
  // The end-of-text check refuses trailing characters after a valid time.
  if (!in.fail() && in.peek() == std::char_traits<char>::eof()) return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp);
  // A failed read leaves the first stream consumed and in an error state, so the second attempt
  // needs a fresh one.
  std::istringstream in_z{std::string(text)};
  in_z >> date::parse("%FT%TZ", tp);
  if (!in_z.fail() && in_z.peek() == std::char_traits<char>::eof()) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp);
  }
  return std::nullopt;
}

}  // namespace velkor::memory
