/*
 * Checks when schedules fire: cron expressions in a time zone, and fixed intervals counted from an
 * anchor. An expression and a zone name are parsed first, then next_occurrence is asked for the
 * first instant strictly after a cursor, and feeding each answer back in as the cursor walks
 * through successive firings. Instants are written and compared as UTC text, so a shift in a
 * zone's offset shows up directly in the expected values. Other tests fix the exact refusal
 * messages for bad expressions, zones and intervals.
 */
#include <gtest/gtest.h>

#include "workflow/cron.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"

namespace velkor::workflow {
namespace {

// A text that does not parse records a failure and yields a default Timestamp, so the calling test
// goes on with a wrong instant instead of dereferencing nothing.
Timestamp at(const char* rfc3339) {
  auto t = parse_timestamp(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(Timestamp{});
}

// The cron fields are read in zone's local time, while after and fires are UTC instants.
struct FireCase {
  const char* cron;
  const char* zone;
  const char* after;
  std::vector<const char*> fires;  // successive fire times, each computed after the one before
};

// Expected instants worked out by hand from the zones' 2026 rules: New York moves 02:00 EST -> 03:00 EDT
// on 8 March and 02:00 EDT -> 01:00 EST on 1 November; Berlin 02:00 CET -> 03:00 CEST on 29 March and
// 03:00 CEST -> 02:00 CET on 25 October.
TEST(NextOccurrence, FireTimesAcrossDaylightSavingChanges) {
  // In the first row 02:30 does not exist on 8 March, so the firing moves to 03:00 EDT, which is
  // 07:00Z; a day later 02:30 EDT is 06:30Z. The leap day row needs a search that reaches four
  // years ahead, from 2028 to 2032. In the last row 5/20 means minutes 5, 25 and 45, and 10-12/2
  // means hours 10 and 12; 12:45 on 31 January is itself a firing, so the next one is 1 December
  // at 10:05.
  const FireCase cases[] = {
      // A time the spring-forward skips fires when the gap ends; the next day is normal again.
      {"30 2 * * *", "America/New_York", "2026-03-07T12:00:00Z", {"2026-03-08T07:00:00Z", "2026-03-09T06:30:00Z"}},
      {"30 2 * * *", "Europe/Berlin", "2026-03-28T12:00:00Z", {"2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z"}},
      // A repeated time fires once, at its first occurrence.
      {"30 1 * * *", "America/New_York", "2026-10-31T12:00:00Z", {"2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"}},
      {"30 2 * * *", "Europe/Berlin", "2026-10-24T12:00:00Z", {"2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z"}},
      // Every half hour keeps to real time through the repeated hour.
      {"*/30 * * * *", "America/New_York", "2026-11-01T05:10:00Z",
       {"2026-11-01T05:30:00Z", "2026-11-01T06:00:00Z", "2026-11-01T06:30:00Z", "2026-11-01T07:00:00Z"}},
      {"0,30 * * * *", "Europe/Berlin", "2026-10-25T00:15:00Z",
       {"2026-10-25T00:30:00Z", "2026-10-25T01:00:00Z", "2026-10-25T01:30:00Z", "2026-10-25T02:00:00Z"}},
      // 1 is Monday; 0 and 7 are Sunday.
      {"0 9 * * 1", "America/New_York", "2026-03-06T00:00:00Z", {"2026-03-09T13:00:00Z", "2026-03-16T13:00:00Z"}},
      {"0 0 * * 0", "Europe/Berlin", "2026-12-15T00:00:00Z", {"2026-12-19T23:00:00Z"}},
      {"0 0 * * 7", "Europe/Berlin", "2026-12-15T00:00:00Z", {"2026-12-19T23:00:00Z"}},
      {"0 9 * * mon-fri", "UTC", "2026-03-06T10:00:00Z", {"2026-03-09T09:00:00Z", "2026-03-10T09:00:00Z"}},
      {"0 9 * * *", "Asia/Shanghai", "2026-03-06T02:00:00Z", {"2026-03-07T01:00:00Z"}},
      // Both day fields restricted: either one matches (the 13th, or a Friday).
      {"0 0 13 * 5", "UTC", "2026-02-01T00:00:00Z", {"2026-02-06T00:00:00Z", "2026-02-13T00:00:00Z", "2026-02-20T00:00:00Z"}},
      {"0 0 13 * *", "UTC", "2026-02-01T00:00:00Z", {"2026-02-13T00:00:00Z", "2026-03-13T00:00:00Z"}},
      {"0 0 29 feb *", "UTC", "2026-01-01T00:00:00Z", {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z"}},
      {"*/5 * * * *", "UTC", "2026-01-01T00:00:00Z", {"2026-01-01T00:05:00Z", "2026-01-01T00:10:00Z"}},
      {"5/20 10-12/2 * JAN,December *", "UTC", "2026-01-31T12:45:00Z", {"2026-12-01T10:05:00Z", "2026-12-01T10:25:00Z"}},
  };
  for (const auto& c : cases) {
    auto schedule = parse_five_field_cron(c.cron);
    // The message may call error() because gtest evaluates it only when the check fails, which is
    // when an error exists.
    ASSERT_TRUE(schedule) << c.cron << ": " << schedule.error().to_string();
    auto zone = parse_timezone(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    Timestamp cursor = at(c.after);
    for (const char* want : c.fires) {
      auto next = next_occurrence(*schedule, *zone, cursor);
      ASSERT_TRUE(next) << c.cron << " after " << format_timestamp(cursor);
      EXPECT_EQ(format_timestamp(*next), want) << c.cron << " in " << c.zone << " after " << format_timestamp(cursor);
      // Moves on from the computed instant, so a result that was not strictly later than its
      // cursor would repeat and fail the next comparison.
      cursor = *next;
    }
  }
}

TEST(NextOccurrence, NeverAndSecondsAfterAFireTime) {
  const auto zone = parse_timezone("UTC").value();
  // February has no 31st, so the search has to give up and return nothing.
  EXPECT_FALSE(next_occurrence(parse_five_field_cron("0 0 31 2 *").value(), zone, at("2026-01-01T00:00:00Z")));
  // Strictly after: a fire time itself, or a moment inside its minute, gives the next one.
  const auto every = parse_five_field_cron("* * * * *").value();
  EXPECT_EQ(format_timestamp(*next_occurrence(every, zone, at("2026-01-01T00:00:00Z"))), "2026-01-01T00:01:00Z");
  // The cursor is a tenth of a second before the next minute, and the answer is that minute:
  // fractions of a second are neither rounded up past it nor carried into the result.
  EXPECT_EQ(format_timestamp(*next_occurrence(every, zone, at("2026-01-01T00:00:59.9Z"))), "2026-01-01T00:01:00Z");
}

TEST(ParseCron, RefusalsNameTheExpression) {
  // The reason names the offending value and its field. Day-of-week accepts 0 to 7, since both
  // ends stand for Sunday, and "mo" is refused although mon is accepted elsewhere: a shorter
  // prefix of a name is not enough.
  const std::pair<const char*, const char*> bad[] = {
      {"0 9 * * * *", "expected exactly 5 fields"},
      {"0 9 * *", "expected exactly 5 fields"},
      {"", "expected exactly 5 fields"},
      {"60 * * * *", "60 is out of range in the minute field (0-59)"},
      {"* 24 * * *", "24 is out of range in the hour field (0-23)"},
      {"* * 0 * *", "0 is out of range in the day-of-month field (1-31)"},
      {"* * * 13 *", "13 is out of range in the month field (1-12)"},
      {"* * * * 8", "8 is out of range in the day-of-week field (0-7)"},
      {"*/0 * * * *", "step '0' is not valid in the minute field"},
      {"5-1 * * * *", "range '5-1' runs backwards in the minute field"},
      {"1,,2 * * * *", "empty list item in the minute field"},
      {"* * * * mo", "'mo' is not valid in the day-of-week field"},
      {"? * * * *", "'?' is not valid in the minute field"},
  };
  for (const auto& [expr, why] : bad) {
    auto r = parse_five_field_cron(expr);
    ASSERT_FALSE(r) << expr;
    EXPECT_EQ(r.error().to_string(), std::string("Agent error: Invalid cron expression '") + expr + "': " + why);
  }
  EXPECT_TRUE(parse_five_field_cron("  0 9 * * 1  "));
  // A tab and the ideographic space U+3000 separate fields just as a plain space does, and full
  // day names work in upper case.
  EXPECT_TRUE(parse_five_field_cron("0\t9\u3000* * SUNDAY"));
  // Both spellings of Sunday must end up as the same stored weekday set, not merely fire on the
  // same days.
  EXPECT_EQ(parse_five_field_cron("0 0 * * 0")->weekdays, parse_five_field_cron("0 0 * * 7")->weekdays);
}

TEST(TimeZones, KnownNamesAndTheLocalZone) {
  EXPECT_EQ(parse_timezone("Europe/Berlin")->name(), "Europe/Berlin");
  for (const char* bad : {"", "Mars/Base", "../etc/passwd"})
    EXPECT_EQ(parse_timezone(bad).error().to_string(), std::string("Agent error: Invalid IANA timezone: '") + bad + "'");
  // An empty name is an error for parse_timezone, but schedule_timezone takes it to mean the local
  // zone.
  EXPECT_EQ(schedule_timezone("")->name(), local_timezone().name());
}

TEST(IntervalOccurrence, GridFromTheAnchor) {
  const Timestamp anchor = at("2026-05-01T10:00:00Z");
  // Firings lie at the anchor plus whole multiples of 15 minutes. Before the anchor the answer is
  // the anchor itself; exactly on a grid point it is the following one, so 10:15 gives 10:30.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-05-01T09:00:00Z", "2026-05-01T10:00:00Z"},
      {"2026-05-01T10:00:00Z", "2026-05-01T10:15:00Z"},
      {"2026-05-01T10:14:59.9Z", "2026-05-01T10:15:00Z"},
      {"2026-05-01T10:15:00Z", "2026-05-01T10:30:00Z"},
  };
  for (const auto& [after, want] : cases) EXPECT_EQ(format_timestamp(*next_interval_occurrence(anchor, 15, at(after))), want);
  EXPECT_FALSE(next_interval_occurrence(anchor, 0, anchor));
  EXPECT_FALSE(next_interval_occurrence(anchor, 1441, anchor));
  // The anchor lies in the last day that a signed 64-bit count of nanoseconds since 1970 can hold.
  // Adding 1440 minutes would pass that end, and the result is empty instead of a wrapped date.
  EXPECT_FALSE(next_interval_occurrence(at("2262-04-11T00:00:00Z"), 1440, at("2262-04-11T00:00:00Z")));
  EXPECT_TRUE(validate_interval(1) && validate_interval(1440));
  EXPECT_EQ(validate_interval(1441).error().to_string(), "Agent error: Invalid interval_minutes '1441': expected 1..=1440");
  EXPECT_FALSE(validate_interval(0));
}

}  // namespace
}  // namespace velkor::workflow
