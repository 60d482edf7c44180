#pragma once
// Files the program leaves for the user to find: where the desktop is, and new files that never replace one
// already there.

#include <filesystem>
#include <optional>
#include <string_view>

#include "utils/error.hpp"

namespace velkor {

// The user's desktop folder as the platform names it: the `XDG_DESKTOP_DIR` line of `user-dirs.dirs` in the
// OS configuration directory ("$HOME/..." or an absolute path), else an absolute `XDG_DESKTOP_DIR` in the
// environment; when neither names an existing folder, the home folder (`HOME`, else the account's). Nothing
// when no folder is found. Not created here.
std::optional<std::filesystem::path> user_desktop_dir();

// The desktop folder a `user-dirs.dirs` text names: its last `XDG_DESKTOP_DIR="..."` line whose value is
// "$HOME/..." (under `home`) or an absolute path; nothing when no line does.
std::optional<std::filesystem::path> desktop_of_user_dirs(std::string_view text, const std::filesystem::path& home);

// Writes `content` to a new file `<stem><extension>` in `folder`, never over an existing one: the file is
// created exclusively (O_EXCL, links not followed, 0600), and a name already taken gets "-2", "-3"... before
// the extension (up to "-99"). Answers the path written; a failed write removes the partial file.
[[nodiscard]] Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder, std::string_view stem,
                                                           std::string_view extension, std::string_view content);

}  // namespace velkor
