#pragma once
// What the experience library and the UI maps share about their files: one-level names checked before
// they become path components, time stamps, whole-file reads that tell a missing file from an unreadable
// one, and atomic replacement.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::agent_tools {

// A name given for one folder level (an experience domain or category, a UI-map category), unchanged; a
// separator, a NUL, "." or ".." names no such level and is never joined into a path.
std::optional<std::string> one_folder_level(std::string_view value);

// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that show `t` exactly.
std::string library_time(std::chrono::system_clock::time_point t);

// A file's JSON text, or why it could not be had.
struct FileRead {
  enum class State { Missing, Unreadable, Read } state = State::Missing;
  Json json;
};

// Reads and parses a whole file (UTF-8, valid JSON, no member given twice; with `settled_member`, the names
// inside the top-level member of that name may repeat, the last one counting).
FileRead read_json_file(const std::filesystem::path& path, std::string_view settled_member = {});

// Pretty JSON (two spaces, no final line break) written atomically; the prefixes name the failing step.
std::expected<void, std::string> write_json_file(const std::filesystem::path& path, const Json& value,
                                                 std::string_view dir_failure, std::string_view write_failure);

}  // namespace velkor::agent_tools
