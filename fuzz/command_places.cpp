// The words of a model's shell command read as the paths it names: any text ends, every path named is
// absolute and lexically normal, and a command naming the home's start-up file in the ways a shell writes
// it is always seen to name it.

#include <algorithm>
#include <string>

#include "fuzz_check.hpp"
#include "utils/guarded_places.hpp"

namespace {

// Whether a command leaves a quote open or ends on a backslash, read as the shell reads its words: a
// backslash outside quotes takes the next character whole (an escaped quote opens nothing), inside quotes
// only the same quote ends them.
bool left_open(std::string_view command) {
  char quote = 0;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      if (++i == command.size()) return true;
    }
  }
  return quote != 0;
}

}  // namespace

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
    const bool open = left_open(command);
    if (open) continue;
    bool seen = false;
    for (const fs::path& path : named) seen = seen || path == home / ".bashrc";
    FUZZ_CHECK(seen, "the start-up file named at the end is not seen");
  }
  return 0;
}
