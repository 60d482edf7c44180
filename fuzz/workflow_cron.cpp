// Cron expressions as users type them: any text either parses or fails with a message naming it; what
// parses gives fire times that lie strictly after the instant asked about, in two zones with daylight
// saving changes.

#include "fuzz_check.hpp"
#include "workflow/cron.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::workflow;
  const std::string_view text = velkor::fuzz::as_text(data, size);
  auto schedule = parse_five_field_cron(text);
  if (!schedule) {
    FUZZ_CHECK(schedule.error().to_string().find("Invalid cron expression '") != std::string::npos,
               "a refusal without the expected text");
    return 0;
  }
  static const TimeZone zones[] = {parse_timezone("America/New_York").value(), parse_timezone("Europe/Berlin").value()};
  // Just before the autumn change in Berlin, so a year of searching covers both changes.
  Timestamp cursor{std::chrono::seconds(1'792'800'000)};
  for (const auto& zone : zones) {
    Timestamp t = cursor;
    for (int i = 0; i < 4; ++i) {
      auto next = next_occurrence(*schedule, zone, t);
      if (!next) break;
      FUZZ_CHECK(*next > t, "a fire time not after the instant asked about");
      t = *next;
    }
  }
  return 0;
}
