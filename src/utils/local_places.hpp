#pragma once
// Where the program's front doors (the window's previews and inline reads, the phone's pictures) may read
// a local file they are asked for by path. Names are judged where they really lead, links and ".."
// resolved: the user's own files anywhere, never what sits in a hidden folder of the home (~/.ssh,
// ~/.config, ~/.gnupg) and never the system's own trees (/etc, /proc, /sys, /dev, /run, /boot, /var, the
// administrator's home), which hold keys, passwords and the environment of running programs. The
// program's own folders may be read even where they lie in a hidden folder of the home.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

namespace velkor::local_places {

struct Places {
  std::filesystem::path home;
  // Read below each, hidden or not (the data folder, captures, generated media).
  std::vector<std::filesystem::path> program_folders;
};

enum class Refusal : std::uint8_t {
  Missing,  // the path leads nowhere (or a link in it is broken)
  Hidden,   // in a hidden folder of the home, or a hidden entry of it
  System,   // in one of the system's own trees, or a file of the root folder itself
};

// The path resolved (absolute, relative to the working directory otherwise), or why it may not be read.
[[nodiscard]] std::expected<std::filesystem::path, Refusal> readable_place(const std::filesystem::path& path,
                                                                           const Places& places);

// Whether a resolved path is `folder` or lies below it (both resolved).
bool inside(const std::filesystem::path& resolved, const std::filesystem::path& folder);

// Whether a resolved path lies in one of the program's folders (each resolved now: one made since counts).
bool in_program_folder(const std::filesystem::path& resolved, const std::vector<std::filesystem::path>& folders);

// Whether a resolved path lies in a hidden folder of the home (or is a hidden entry of it): any part of the
// path below `home` that begins with a full stop.
bool in_hidden_home_entry(const std::filesystem::path& resolved, const std::filesystem::path& home);

// Whether a resolved path lies in one of the system's own trees, or is a file of the root folder.
bool in_system_tree(const std::filesystem::path& resolved, const std::filesystem::path& home);

// Whether a resolved path lies below a folder every user may write to and only owners may remove from (the
// sticky shared folders: /tmp, /var/tmp, /dev/shm), and it, or a folder between that one and it, belongs to
// another user than `self`: what someone else left there is theirs, not this user's to hand on.
bool others_in_shared_folder(const std::filesystem::path& resolved, unsigned self);

}  // namespace velkor::local_places
