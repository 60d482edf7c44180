// The plan excerpt a dispatched sub-task gets from a plan document: any document gives an excerpt that
// ends with a line feed, is valid UTF-8 when the document is, and ends with the brief when the direction
// has no body.

#include "fuzz_check.hpp"
#include "runtime/plan_context.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned task_no = velkor::fuzz::take_choice(input) % 4;
  const std::string excerpt = velkor::runtime::extract_focused_plan_context(input, task_no, "BRIEF");
  FUZZ_CHECK(!excerpt.empty() && excerpt.back() == '\n', "excerpt without its closing line feed");
  if (velkor::is_valid_utf8(input)) FUZZ_CHECK(velkor::is_valid_utf8(excerpt), "excerpt of valid text is not valid UTF-8");
  // The fallback's heading, where the document does not carry that heading itself.
  if (input.find("## 当前执行任务") == std::string_view::npos && excerpt.find("## 当前执行任务\n") != std::string::npos) {
    FUZZ_CHECK(excerpt.ends_with("## 当前执行任务\nBRIEF\n"), "the fallback does not end with the brief");
  }
  return 0;
}
