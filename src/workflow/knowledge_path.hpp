#pragma once
// Where a chat step's knowledge entries lie: files inside the knowledge folder, named relative to it or by
// their full path. The chat step reads them through this, and the static check asks it whether an entry
// will be found.

#include <filesystem>
#include <string_view>

#include "utils/error.hpp"

namespace velkor::workflow {

// `entry` as a file inside `root`: relative to it or absolute, without "..", without NUL, and (links
// followed) inside the folder. The error says why it was refused or that it does not exist.
[[nodiscard]] Result<std::filesystem::path> confine_knowledge_path(const std::filesystem::path& root, std::string_view entry);

}  // namespace velkor::workflow
