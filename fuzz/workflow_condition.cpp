// Conditions as a workflow carries them: any JSON text read as a condition and, when it reads, evaluated
// against fixed run variables (patterns included); evaluation never fails and gives the same answer twice.

#include "core/bounded_json.hpp"
#include "fuzz_check.hpp"
#include "utils/json.hpp"
#include "workflow/conditions.hpp"
#include "workflow/json_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::workflow;
  static const velkor::Json vars = velkor::Json::parse(R"({
    "s": "abc", "n": 10, "f": 2.5, "nul": null, "o": {"k": null, "a.b": "x"}, "l": ["x", "y"], "digits": "123",
    "zh": "张三\u3000４２"
  })");
  auto value = velkor::parse_json(velkor::fuzz::as_text(data, size));
  if (!value) return 0;
  auto condition = read_condition(*value);
  if (!condition) return 0;
  const bool first = eval_condition(*condition, vars);
  FUZZ_CHECK(first == eval_condition(*condition, vars), "a condition changed its answer");
  return 0;
}
