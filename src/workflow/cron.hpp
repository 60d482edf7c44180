#pragma once
// Schedule timing: five-field cron expressions evaluated in an IANA time zone, and fixed intervals on a
// grid fixed by an anchor instant. All instants are UTC; the zone only says how a cron expression reads.
//
// Cron fields follow standard cron: minute 0-59, hour 0-23, day of month 1-31, month 1-12 or jan-dec,
// day of week 0-7 or sun-sat (0 and 7 are Sunday, 1 is Monday); "*", ranges "a-b", lists "a,b", steps
// "*/n", "a-b/n" and "a/n" (a to the field's end). When both day fields are restricted (neither starts
// with "*"), a day matches when either matches, as cron has always done.
//
// Daylight-saving changes: a wall-clock time that a spring-forward skips fires at the first instant after
// the gap; one that a fall-back repeats fires once, at its first occurrence, except that a schedule whose
// hour field covers every hour follows real time through the repeated hour ("*/30 * * * *" keeps firing
// every half hour).

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "workflow/types.hpp"

namespace date {
class time_zone;
}

namespace velkor::workflow {

struct CronSchedule {
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days;      // 1-31
  std::bitset<13> months;    // 1-12
  std::bitset<7> weekdays;   // 0 = Sunday
  bool days_restricted = false;
  bool weekdays_restricted = false;
  bool operator==(const CronSchedule&) const = default;
};

// A zone of the system's time-zone database. Zones live as long as the program.
class TimeZone {
 public:
  explicit TimeZone(const date::time_zone* zone) : zone_(zone) {}
  const date::time_zone* get() const { return zone_; }
  std::string name() const;

 private:
  const date::time_zone* zone_;
};

// "Invalid IANA timezone: '<name>'" for a name the database does not hold (the empty name included).
[[nodiscard]] Result<TimeZone> parse_timezone(std::string_view name);
// The machine's zone; UTC when it cannot be determined.
TimeZone local_timezone();
// The zone of a schedule's text: the local zone when the text is empty.
[[nodiscard]] Result<TimeZone> schedule_timezone(std::string_view name);

// The instant as the zone's clock reads it, RFC 3339 to the second with the zone's offset at that
// instant: 2026-03-08T09:00:00+09:00.
std::string format_in_zone(Timestamp t, const TimeZone& zone);

// "Invalid cron expression '<expr>': expected exactly 5 fields", or ": " and what is wrong.
[[nodiscard]] Result<CronSchedule> parse_five_field_cron(std::string_view expression);

// 1 to 1440 minutes; else "Invalid interval_minutes '<n>': expected 1..=1440".
[[nodiscard]] Status validate_interval(std::uint64_t minutes);

// The first fire time strictly after `after`, nothing when the expression never fires again.
std::optional<Timestamp> next_occurrence(const CronSchedule& schedule, const TimeZone& zone, Timestamp after);
// The first point of the grid anchor + k * minutes strictly after `after` (the anchor itself when `after`
// lies before it); nothing for minutes outside 1-1440 or past the representable range.
std::optional<Timestamp> next_interval_occurrence(Timestamp anchor, std::uint64_t minutes, Timestamp after);

}  // namespace velkor::workflow
