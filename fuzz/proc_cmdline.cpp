// A browser's command line as /proc gives it: split at NUL bytes (or, for a rewritten process title, before
// its switches) and read for the debugging port and the profile folder. Any bytes give arguments without
// NULs and switches read back from the arguments alone.

#include "browser/process_scan.hpp"
#include "fuzz_check.hpp"
#include "utils/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto input = fuzz::as_text(data, size);
  const auto args = browser::split_proc_cmdline(input);
  std::size_t bytes = 0;
  for (const auto& a : args) {
    FUZZ_CHECK(a.find('\0') == std::string::npos, "an argument holding a NUL");
    bytes += a.size();
  }
  FUZZ_CHECK(bytes <= input.size(), "arguments longer than the input");
  const auto found = browser::parse_debug_cmdline(args);
  if (found.user_data_dir) FUZZ_CHECK(is_valid_utf8(found.user_data_dir->string()), "a profile path that is not UTF-8");

  const auto read = browser::process_arguments(input);
  bytes = 0;
  for (const auto& a : read) {
    FUZZ_CHECK(a.find('\0') == std::string::npos, "a title argument holding a NUL");
    bytes += a.size();
  }
  FUZZ_CHECK(bytes <= input.size(), "title arguments longer than the input");
  FUZZ_CHECK(read.size() >= args.size(), "a title read as fewer arguments than its NUL-split form");
  const auto from_title = browser::parse_debug_cmdline(read);
  if (from_title.user_data_dir) FUZZ_CHECK(is_valid_utf8(from_title.user_data_dir->string()), "a title profile path that is not UTF-8");
  return 0;
}
