// The OCR engine's character list file: every line break ends one entry, none holds a line break, and only a
// "\r" right before a break is dropped.

#include <algorithm>

#include "fuzz_check.hpp"
#include "perception/paddle_ocr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view input = fuzz::as_text(data, size);
  const auto lines = perception::split_character_list(input);
  const auto breaks = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
  const bool open_last = !input.empty() && input.back() != '\n';
  FUZZ_CHECK(lines.size() == breaks + (open_last ? 1 : 0), "entries and line breaks disagree");
  std::size_t bytes = 0;
  for (const auto& line : lines) {
    FUZZ_CHECK(line.find('\n') == std::string::npos, "an entry holds a line break");
    bytes += line.size();
  }
  FUZZ_CHECK(bytes <= input.size(), "the entries hold more than the file");
  return 0;
}
