// A target the model gives a browser tool, read as a frame ref: any text names a frame only when it starts
// with "@f", that frame's number (1 or more, six digits at most) and a colon.

#include <string>

#include "browser_tools/page_ops.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto input = fuzz::as_text(data, size);
  const auto number = browser_tools::frame_ref_number(input);
  if (number) {
    FUZZ_CHECK(*number >= 1 && *number <= 999999, "a frame number out of range");
    const std::string prefix = "@f" + std::to_string(*number) + ":";
    // Leading zeros read as the same number: the prefix is checked by value past them.
    FUZZ_CHECK(input.starts_with("@f") && input.find(':') != std::string_view::npos, "a frame ref without its parts");
    FUZZ_CHECK(browser_tools::frame_ref_number(prefix + "1") == number, "a frame number that does not read back");
  }
  return 0;
}
