// The workflow.json reader: any text either reads or fails with a placed message; what reads is written
// back in all three forms alike and reads back, from text and from a value; once written, a record reads
// back as itself (the first writing may settle a custom action whose text repeated a key, which reads as
// its kind once the repetition is gone); the compiler and the run-time reference checks take every
// record that reads without failing.

#include "fuzz_check.hpp"
#include "workflow/compiler.hpp"
#include "workflow/json_read.hpp"
#include "workflow/json_write.hpp"
#include "workflow/references.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::workflow;
  const std::string_view text = velkor::fuzz::as_text(data, size);
  auto wf = read_workflow(text);
  if (!wf) {
    FUZZ_CHECK(!wf.error().message.empty(), "an error without a message");
    FUZZ_CHECK(wf.error().has_position(), "an error read from text without a position");
    return 0;
  }
  const std::string pretty = to_pretty(*wf);
  FUZZ_CHECK(velkor::Json::parse(pretty) == to_value(*wf), "pretty text and the value differ");
  FUZZ_CHECK(velkor::Json::parse(to_compact(*wf)) == to_value(*wf), "compact text and the value differ");
  auto again = read_workflow(std::string_view(pretty));
  FUZZ_CHECK(again.has_value(), "written text does not read back");
  const std::string settled = to_pretty(*again);
  auto third = read_workflow(std::string_view(settled));
  FUZZ_CHECK(third.has_value() && to_pretty(*third) == settled, "written text does not read back as itself");
  auto from_value = read_workflow(to_value(*wf));
  FUZZ_CHECK(from_value.has_value(), "the written value does not read back");
  (void)Compiler::validate_workflow_with(*wf, {}, nullptr);
  for (const auto& step : wf->steps) (void)validate_step_fields(step, velkor::Json::object(), true);
  return 0;
}
