// A browser tool's answer before it reaches the model (a page's map, text, titles and notes, any bytes a
// page can make): it is held to its budget, cut only between characters, left whole when it fits, and a
// cut one keeps its start.

#include <string>

#include "browser_tools/page_ops.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  if (size < 2) return 0;
  // The first two bytes choose the budget (200 to 30,000 characters), the rest is the answer.
  const std::size_t budget = 200 + (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 29801;
  const std::string_view text = fuzz::as_text(data + 2, size - 2);
  const std::string out = browser_tools::bounded_answer(text, budget);
  if (char_count(text) <= budget) {
    FUZZ_CHECK(out == text, "an answer that fits was changed");
    return 0;
  }
  FUZZ_CHECK(char_count(out) <= budget, "an answer over its budget");
  FUZZ_CHECK(!is_valid_utf8(text) || is_valid_utf8(out), "a character split");
  FUZZ_CHECK(out.find(" characters of this answer left out here]") != std::string::npos, "a cut not told");
  const std::size_t head = out.find("\n… [");
  FUZZ_CHECK(head != std::string::npos && text.starts_with(std::string_view(out).substr(0, head)), "the start not kept");
  return 0;
}
