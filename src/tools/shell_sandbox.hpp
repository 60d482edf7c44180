#pragma once
// A model's shell command as it runs: inside the sandbox where that starts, and the line its answer adds
// about it, so that the model knows what the command could reach. The shell tool and the sub-agent's
// streamed shell both run their commands through it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "utils/guarded_places.hpp"
#include "utils/process.hpp"

namespace velkor::tools {

struct SandboxedCommand {
  SpawnOptions options;
  bool inside = false;
  std::string unsandboxed;                    // why not inside
  std::vector<std::filesystem::path> opened;  // what the user allowed it, among the guarded places

  // The line the answer adds: always outside the sandbox; inside it, when the command met a place the
  // sandbox kept (`err`, what it wrote to its error stream, says so), or was allowed some.
  [[nodiscard]] std::string note_for(std::string_view err) const;
};

// `options` running `command` in `cwd` inside the sandbox over `places`, the guarded places the command names
// left open (the security guard put those to the user first); as they are where the sandbox cannot start.
SandboxedCommand sandbox_command(SpawnOptions options, std::string_view command, const std::filesystem::path& cwd,
                                 const guarded::Places& places);

// A finished command's output with a line feed and the note after it; unchanged for no note.
std::string with_output_note(std::string out, std::string_view note);
// Its error stream with the note on a line of its own after it; unchanged for no note.
std::string with_note(std::string err, std::string_view note);

}  // namespace velkor::tools
