#pragma once
// The program's command parts as most tests want them: no window controls, and a file chooser the user
// closes without a pick.

#include <expected>
#include <optional>
#include <string>

#include "src/window/program_commands.hpp"

namespace velkor::shell::testing {

inline ProgramCommandParts parts_without_chooser() {
  return {.controls = {},
          .pick_application_file = [](const semantic_desktop::ChooserRequest&)
              -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; }};
}

}  // namespace velkor::shell::testing
