// The run-trace readers on any file text (index.json and invocation files may be cut short by a crash or
// changed by hand): they never fail badly, and a record they read, written back, reads as the same record.

#include "fuzz_check.hpp"
#include "workflow/trace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::workflow;
  const auto text = velkor::fuzz::as_text(data, size);
  if (auto run = trace::read_run_trace(text)) {
    auto again = trace::read_run_trace(velkor::dump_compact(trace::to_value(*run)));
    FUZZ_CHECK(again.has_value(), "a written run record does not read back");
    FUZZ_CHECK(*again == *run, "a written run record reads back changed");
  }
  if (auto inv = trace::read_invocation(text)) {
    auto again = trace::read_invocation(velkor::dump_compact(trace::to_value(*inv)));
    FUZZ_CHECK(again.has_value(), "a written invocation does not read back");
    FUZZ_CHECK(*again == *inv, "a written invocation reads back changed");
  }
  return 0;
}
