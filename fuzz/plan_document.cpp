// The plan-document reader on any text: it never fails, its directions come out sorted by number, and a
// plan it read, written again, reads back with the same directions.

#include "fuzz_check.hpp"
#include "planner/plan_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::planner;
  const ParsedPlan plan = parse_plan_document(velkor::fuzz::as_text(data, size));
  for (std::size_t i = 1; i < plan.tasks.size(); ++i) {
    FUZZ_CHECK(plan.tasks[i - 1].id <= plan.tasks[i].id, "directions not sorted by number");
  }
  const ParsedPlan again = parse_plan_document(render_plan_document(plan, "2025-01-01"));
  FUZZ_CHECK(again.tasks.size() == plan.tasks.size(), "a written plan lost or gained directions");
  for (std::size_t i = 0; i < plan.tasks.size(); ++i) {
    FUZZ_CHECK(again.tasks[i].id == plan.tasks[i].id, "a direction's number changed");
    FUZZ_CHECK(again.tasks[i].name == plan.tasks[i].name, "a direction's name changed");
  }
  return 0;
}
