#pragma once
// The directory walk of Glob and Grep: the root first, then depth first in the order the file system
// gives, skipping what .ignore files and (inside a git repository) .gitignore files, the repository's
// info/exclude and the user's global excludes file name. Links are reported, never followed.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

namespace velkor::file_tools {

enum class EntryType { File, Dir, Link, Other };

struct WalkEntry {
  const std::filesystem::path& path;
  std::size_t depth;  // 0 for the root
  EntryType type;
};

struct WalkOptions {
  bool skip_hidden = true;                // names starting with "."; the root is never skipped
  std::optional<std::size_t> max_depth;  // entries deeper than this are not reported
  // The global excludes file; nothing: git's default ($XDG_CONFIG_HOME/git/ignore, ~/.config/git/ignore).
  std::optional<std::filesystem::path> global_excludes;
  // The folder Write and Edit keep their backups in (".velkor/backup", wherever the walk meets it) is not
  // entered: its copies are earlier states of the tree's files, not files of the tree.
  bool skip_backups = false;
};

// Calls `visit` for each entry, in the order above, until it answers false; a few threads read the folders
// ahead of the visit, which runs on the calling thread. Unreadable folders are passed over.
// The cores this process may run on (its affinity mask), at least one.
std::size_t usable_cores();

void walk(const std::filesystem::path& root, const WalkOptions& options,
          const std::function<bool(const WalkEntry& entry)>& visit);

}  // namespace velkor::file_tools
