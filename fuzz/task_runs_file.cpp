// task-runs.json: the runs the ledger's reader accepts are written back as text that reads as the same runs,
// and the run numbers it continues from are read from any run id without failing.

#include "agent/task_runs.hpp"
#include "fuzz_check.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::agent;
  auto runs = parse_task_runs(velkor::fuzz::as_text(data, size));
  if (!runs) return 0;
  for (const auto& run : *runs) (void)run_id_number(run.run_id);
  auto again = parse_task_runs(velkor::dump_compact(velkor::Json(*runs)));
  FUZZ_CHECK(again.has_value(), "written task runs do not read back");
  FUZZ_CHECK(*again == *runs, "task runs changed on the way back");
  return 0;
}
