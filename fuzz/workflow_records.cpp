// The readers of the run records, index rows and schedule history from text (its records, and the history
// file whole), chosen by the first byte: each either reads (and what it wrote reads back the same) or fails
// with a placed message.

#include "fuzz_check.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"

namespace {

template <typename T, typename Read>
void round_trip(std::string_view text, Read read) {
  auto first = read(text);
  if (!first) {
    FUZZ_CHECK(!first.error().message.empty(), "an error without a message");
    return;
  }
  const std::string written = velkor::workflow::to_pretty(*first);
  auto again = read(std::string_view(written));
  FUZZ_CHECK(again.has_value(), "written text does not read back");
  FUZZ_CHECK(velkor::workflow::to_value(*again) == velkor::workflow::to_value(*first), "reads back as another record");
}

// schedule_runs.json whole, written back as the scheduler writes it.
void history_round_trip(std::string_view text) {
  auto first = velkor::workflow::read_schedule_history(text);
  if (!first) {
    FUZZ_CHECK(!first.error().message.empty(), "an error without a message");
    return;
  }
  velkor::Json file = velkor::Json::object();
  file["runs"] = velkor::workflow::to_value(*first);
  const std::string written = velkor::dump_pretty(file);
  auto again = velkor::workflow::read_schedule_history(std::string_view(written));
  FUZZ_CHECK(again.has_value(), "written text does not read back");
  FUZZ_CHECK(velkor::workflow::to_value(*again) == velkor::workflow::to_value(*first), "reads back as another history");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::workflow;
  std::string_view text = velkor::fuzz::as_text(data, size);
  switch (velkor::fuzz::take_choice(text) % 7) {
    case 0: round_trip<RunRecord>(text, [](std::string_view t) { return read_run_record(t); }); break;
    case 1: round_trip<StepRunRecord>(text, [](std::string_view t) { return read_step_run_record(t); }); break;
    case 2: round_trip<InputSpec>(text, [](std::string_view t) { return read_input_spec(t); }); break;
    case 3: round_trip<ScheduleConfig>(text, [](std::string_view t) { return read_schedule(t); }); break;
    case 4: round_trip<std::vector<WorkflowSummary>>(text, [](std::string_view t) { return read_index(t); }); break;
    case 5:
      round_trip<std::vector<ScheduleRunRecord>>(text, [](std::string_view t) { return read_schedule_runs(t); });
      break;
    default: history_round_trip(text); break;
  }
  return 0;
}
