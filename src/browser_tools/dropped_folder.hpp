#pragma once
// What a page may be handed when a folder is dropped on it: the page reads every entry below the folder
// (webkitGetAsEntry), so the folder is judged by all it holds, not by its own name alone.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::browser_tools {

// Past either limit the folder is refused unread: a page is never handed what nobody has looked at.
inline constexpr std::size_t kDroppedFolderEntries = 5000;
inline constexpr int kDroppedFolderDepth = 16;

struct DroppedFolderRules {
  std::filesystem::path home;  // empty: none known
  // The program's own folders (configuration, data, the agent browser's profile): never handed over,
  // whether the folder holds them or lies inside them.
  std::vector<std::filesystem::path> own_folders;
  // Folders inside those that hold none of the program's own files (the agent browser's downloads): they and
  // what lies in them are judged as any folder and file of the user's.
  std::vector<std::filesystem::path> open_folders;
  // The rule for one file, as an upload or a drop of that file alone would be judged; none when it may go.
  std::function<std::optional<std::string>(const std::filesystem::path& file)> file_rule;
  std::size_t max_entries = kDroppedFolderEntries;
  int max_depth = kDroppedFolderDepth;
};

// Why the folder `real` (resolved) may not be dropped on a page: it is the home folder, or holds, at any
// depth, a hidden entry, a key file, the program's own files, a link that leads out of the folder, or a
// file its own rule refuses; or it is larger or deeper than the limits. None when all of it may go.
std::optional<std::string> dropped_folder_refusal(const std::filesystem::path& real, std::string_view shown,
                                                  const DroppedFolderRules& rules);

// The program's own folders as the environment names them now.
std::vector<std::filesystem::path> program_own_folders();

}  // namespace velkor::browser_tools
