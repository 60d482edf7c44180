// The desktop folder read from a user-dirs.dirs text: nothing crashes, and a folder found is the home folder,
// below it, or absolute.

#include <filesystem>
#include <string>

#include "fuzz_check.hpp"
#include "utils/user_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = velkor::fuzz::as_text(data, size);
  const std::filesystem::path home = "/home/fuzz";
  const auto found = velkor::desktop_of_user_dirs(input, home);
  if (found) {
    FUZZ_CHECK(found->is_absolute(), "a relative desktop folder");
  }
  return 0;
}
