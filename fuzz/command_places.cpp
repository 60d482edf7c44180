// The words of a model's shell command read as the paths it names: any text ends, every path named is
// absolute and lexically normal, and a command naming the home's start-up file in the ways a shell writes
// it is always seen to name it.

#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "utils/guarded_places.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const std::string_view command = velkor::fuzz::as_text(data, size);
  const fs::path home = "/home/u";
  const fs::path cwd = "/home/u/project";
  for (const fs::path& path : velkor::guarded::paths_named(command, cwd, home)) {
    FUZZ_CHECK(path.is_absolute(), "a named path that is not absolute");
    FUZZ_CHECK(path == path.lexically_normal(), "a named path that is not normal");
  }
  // The command followed by a write of the start-up file: that is named whatever came before it.
  for (const char* tail : {"; echo x >> ~/.bashrc", "\n cp a $HOME/.bashrc", " && tee -a ${HOME}/.bashrc"}) {
    const auto named = velkor::guarded::paths_named(std::string(command) + tail, cwd, home);
    // An open quote or a trailing backslash before the tail makes it part of one word with what came before.
    const bool open = std::count(command.begin(), command.end(), '\'') % 2 != 0 ||
                      std::count(command.begin(), command.end(), '"') % 2 != 0 || command.ends_with('\\');
    if (open) continue;
    bool seen = false;
    for (const fs::path& path : named) seen = seen || path == home / ".bashrc";
    FUZZ_CHECK(seen, "the start-up file named at the end is not seen");
  }
  return 0;
}
