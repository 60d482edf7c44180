// The Read tool over a file of any content, with the window the model asks for (offsets before the start,
// past the end, from the end; any limit): it answers a page or a message, and a page is valid UTF-8.
//
// Input: two bytes for the offset (signed, small) and one for the limit, then the file's bytes.

#include <fstream>
#include <string>

#include "file_tools/file_tools.hpp"
#include "file_tools/handlers.hpp"
#include "fuzz_check.hpp"
#include "temp_folder.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  std::string_view input = fuzz::as_text(data, size);
  const auto base = static_cast<std::int8_t>(fuzz::take_choice(input));
  const int offset = base * (fuzz::take_choice(input) % 4 + 1);
  const unsigned char limit = fuzz::take_choice(input);
  const auto path = fuzz::temp_folder() / "page.txt";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  file_tools::FileToolServices services;
  services.project_dir = [] { return fuzz::temp_folder().string(); };
  Json args = {{"path", "page.txt"}, {"offset", offset}};
  if (limit != 0) args["limit"] = limit == 255 ? Json(-1) : Json(limit);
  const auto outcome = file_tools::read_tool(services, args);
  if (outcome) {
    FUZZ_CHECK(outcome->output || outcome->error, "an answer without text");
    if (outcome->output) FUZZ_CHECK(is_valid_utf8(*outcome->output), "the page is not UTF-8");
  } else {
    FUZZ_CHECK(!outcome.error().empty(), "a failure without text");
  }
  return 0;
}
