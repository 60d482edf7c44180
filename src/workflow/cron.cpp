#include "workflow/cron.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <vector>

#include "utils/utf8.hpp"

namespace velkor::workflow {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

struct FieldSpec {
  const char* what;
  int min;
  int max;
  const std::string_view* names;  // names[i] is the value min_name + i
  std::size_t name_count;
  int first_name_value;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<int, std::string> read_value(std::string_view text, const FieldSpec& f) {
  if (text.empty()) return std::unexpected(std::string("a value is missing in the ") + f.what + " field");
  if (std::isdigit(static_cast<unsigned char>(text.front()))) {
    int v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size())
      return std::unexpected("'" + std::string(text) + "' is no number in the " + f.what + " field");
    if (v < f.min || v > f.max)
      return std::unexpected(std::to_string(v) + " is out of range in the " + f.what + " field (" + std::to_string(f.min) +
                             "-" + std::to_string(f.max) + ")");
    return v;
  }
  const std::string name = lower(text);
  for (std::size_t i = 0; i < f.name_count; ++i) {
    if (name == f.names[i] || (name.size() == 3 && f.names[i].starts_with(name)))
      return f.first_name_value + static_cast<int>(i);
  }
  return std::unexpected("'" + std::string(text) + "' is not valid in the " + f.what + " field");
}

std::expected<std::uint64_t, std::string> parse_field(std::string_view text, const FieldSpec& f) {
  std::uint64_t mask = 0;
  for (;;) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item.empty()) return std::unexpected(std::string("empty list item in the ") + f.what + " field");
    const auto slash = item.find('/');
    const std::string_view base = item.substr(0, slash);
    int step = 1;
    if (slash != std::string_view::npos) {
      const std::string_view s = item.substr(slash + 1);
      const auto res = std::from_chars(s.data(), s.data() + s.size(), step);
      if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size() || step < 1 || step > f.max - f.min + 1)
        return std::unexpected("step '" + std::string(s) + "' is not valid in the " + f.what + " field");
    }
    int lo = f.min, hi = f.max;
    if (base != "*") {
      const auto dash = base.find('-');
      auto first = read_value(base.substr(0, dash), f);
      if (!first) return std::unexpected(first.error());
      lo = *first;
      hi = slash == std::string_view::npos ? lo : f.max;
      if (dash != std::string_view::npos) {
        auto last = read_value(base.substr(dash + 1), f);
        if (!last) return std::unexpected(last.error());
        hi = *last;
        if (hi < lo)
          return std::unexpected("range '" + std::string(base) + "' runs backwards in the " + f.what + " field");
      }
    }
    for (int v = lo; v <= hi; v += step) mask |= std::uint64_t{1} << v;
    if (comma == std::string_view::npos) return mask;
    text.remove_prefix(comma + 1);
  }
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = decode_char_at(text, i);
    if (is_white_space(c.value)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

template <std::size_t N>
std::bitset<N> to_bits(std::uint64_t mask) {
  return std::bitset<N>(mask & ((N >= 64) ? ~std::uint64_t{0} : ((std::uint64_t{1} << N) - 1)));
}

bool day_matches(const CronSchedule& s, const date::year_month_day& ymd) {
  if (!s.months.test(static_cast<unsigned>(ymd.month()))) return false;
  const bool dom = s.days.test(static_cast<unsigned>(ymd.day()));
  const bool dow = s.weekdays.test(date::weekday(date::sys_days(ymd)).c_encoding());
  if (s.days_restricted && s.weekdays_restricted) return dom || dow;
  return dom && dow;
}

// Far enough for any date a valid expression can name (29 February on a given weekday repeats within 28
// years); an expression with no fire time in that span has none at all.
constexpr int kSearchDays = 366 * 29;

}  // namespace

std::string TimeZone::name() const { return std::string(zone_->name()); }

std::string format_in_zone(Timestamp t, const TimeZone& zone) {
  const auto at = floor<seconds>(t);
  const seconds offset = zone.get()->get_info(at).offset;
  const auto whole = std::chrono::abs(offset).count() / 60;
  return fmt::format("{}{}{:02}:{:02}", date::format("%FT%T", at + offset), offset < seconds(0) ? '-' : '+',
                     whole / 60, whole % 60);
}

Result<TimeZone> parse_timezone(std::string_view name) {
  if (!name.empty()) {
    try {
      return TimeZone(date::locate_zone(name));
    } catch (const std::exception&) {
    }
  }
  return fail(VelkorError::agent("Invalid IANA timezone: '" + std::string(name) + "'"));
}

TimeZone local_timezone() {
  try {
    return TimeZone(date::current_zone());
  } catch (const std::exception&) {
    return TimeZone(date::locate_zone("UTC"));
  }
}

Result<TimeZone> schedule_timezone(std::string_view name) {
  if (name.empty()) return local_timezone();
  return parse_timezone(name);
}

Result<CronSchedule> parse_five_field_cron(std::string_view expression) {
  const auto invalid = [&](const std::string& why) {
    return fail(VelkorError::agent("Invalid cron expression '" + std::string(expression) + "': " + why));
  };
  const auto fields = split_white_space(expression);
  if (fields.size() != 5) return invalid("expected exactly 5 fields");
  static const FieldSpec specs[5] = {
      {"minute", 0, 59, nullptr, 0, 0},
      {"hour", 0, 23, nullptr, 0, 0},
      {"day-of-month", 1, 31, nullptr, 0, 0},
      {"month", 1, 12, kMonths.data(), kMonths.size(), 1},
      {"day-of-week", 0, 7, kWeekdays.data(), kWeekdays.size(), 0},
  };
  std::uint64_t masks[5];
  for (int i = 0; i < 5; ++i) {
    auto m = parse_field(fields[i], specs[i]);
    if (!m) return invalid(m.error());
    masks[i] = *m;
  }
  CronSchedule s;
  s.minutes = to_bits<60>(masks[0]);
  s.hours = to_bits<24>(masks[1]);
  s.days = to_bits<32>(masks[2]);
  s.months = to_bits<13>(masks[3]);
  // 7 is Sunday as well as 0.
  s.weekdays = to_bits<7>(masks[4] | ((masks[4] >> 7) & 1));
  s.days_restricted = !fields[2].starts_with("*");
  s.weekdays_restricted = !fields[4].starts_with("*");
  return s;
}

Status validate_interval(std::uint64_t minutes) {
  if (minutes >= 1 && minutes <= 1440) return {};
  return fail(VelkorError::agent("Invalid interval_minutes '" + std::to_string(minutes) + "': expected 1..=1440"));
}

std::optional<Timestamp> next_occurrence(const CronSchedule& s, const TimeZone& tz, Timestamp after) {
  const date::time_zone& zone = *tz.get();
  // A schedule that runs every hour follows real time through a repeated hour; others fire once there.
  const bool hourly = s.hours.all();
  // Wall-clock minutes are tried in order. The scan starts a few hours before `after`'s own wall-clock
  // time, since after a fall-back the second pass of a repeated hour lies at earlier wall-clock times.
  const auto scan_from = floor<minutes>(zone.to_local(floor<seconds>(after))) - hours(3);
  const auto first_day = floor<days>(scan_from);
  std::optional<Timestamp> best;
  const auto consider = [&](sys_seconds instant) {
    if (Timestamp(instant) > after && (!best || Timestamp(instant) < *best)) best = Timestamp(instant);
  };
  for (int d = 0; d < kSearchDays; ++d) {
    const date::local_days day = first_day + days(d);
    if (!day_matches(s, date::year_month_day(date::sys_days(day.time_since_epoch())))) continue;
    for (int h = 0; h < 24; ++h) {
      if (!s.hours.test(static_cast<std::size_t>(h))) continue;
      for (int m = 0; m < 60; ++m) {
        if (!s.minutes.test(static_cast<std::size_t>(m))) continue;
        const date::local_seconds local = day + hours(h) + minutes(m);
        if (local < scan_from) continue;
        const auto info = zone.get_info(local);
        const sys_seconds wall(local.time_since_epoch());
        if (info.result == date::local_info::nonexistent) {
          consider(info.second.begin);  // the first instant after the gap
        } else {
          consider(wall - info.first.offset);
          if (info.result == date::local_info::ambiguous && hourly) consider(wall - info.second.offset);
        }
        // Later wall-clock times only give later instants once this one's first instant is past `after`
        // (the second pass of a repeated hour comes before anything after it).
        const bool settled =
            info.result == date::local_info::nonexistent ? Timestamp(info.second.begin) > after
                                                         : Timestamp(wall - info.first.offset) > after;
        if (settled && best) return best;
      }
    }
  }
  return best;
}

std::optional<Timestamp> next_interval_occurrence(Timestamp anchor, std::uint64_t minutes_count, Timestamp after) {
  if (minutes_count < 1 || minutes_count > 1440) return std::nullopt;
  const std::int64_t step = static_cast<std::int64_t>(minutes_count) * 60;
  const auto elapsed = after - anchor;
  if (elapsed < nanoseconds(0)) return anchor;
  const std::int64_t whole = duration_cast<seconds>(elapsed).count();
  const std::int64_t k = std::min<std::int64_t>(whole / step + 1, std::numeric_limits<std::int32_t>::max());
  // A Timestamp counts nanoseconds in 64 bits: about 292 years either side of 1970.
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  const std::int64_t anchor_s = duration_cast<seconds>(anchor.time_since_epoch()).count();
  if (k > (limit - anchor_s) / step) return std::nullopt;
  return anchor + seconds(k * step);
}

}  // namespace velkor::workflow
