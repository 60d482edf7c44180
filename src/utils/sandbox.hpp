#pragma once
// The sandbox shell commands run in (bubblewrap, Debian's `bubblewrap`): the whole system as it is, with
// the guarded places of guarded_places.hpp kept from the command whatever its text says:
//   - read-only: the shell start-up files, ~/.ssh, the autostart folders, the program's data and memory
//     folders, and the top level of the home (so no missing start-up file or ~/.ssh can be made; the
//     home's folders and files themselves stay writable);
//   - hidden (an empty read-only folder or file in their place): the home's keys and tokens, the program's
//     configuration, its managed browser's profile (its downloads folder shown again inside) and the
//     system's secrets.
// What the command names and the user allowed is left open. No other namespace is made: the command sees
// the same processes, network, devices and desktop; run by root it keeps root's powers but those that
// would undo the mounts or read the program's memory.

#include <filesystem>
#include <string>
#include <vector>

#include "utils/guarded_places.hpp"
#include "utils/process.hpp"

namespace velkor::sandbox {

// Whether commands can run in the sandbox on this machine: the sandbox program (bwrap on PATH, or the one
// VELKOR_BWRAP names) is there and starts. Tried once per program, within a few seconds.
struct Availability {
  bool ready = false;
  std::string reason;  // why not, in the system's words
};
const Availability& shell_sandbox();

struct Shield {
  std::vector<std::filesystem::path> read_only;
  std::vector<std::filesystem::path> hidden_folders;
  std::vector<std::filesystem::path> hidden_files;
  // Folders inside hidden ones shown again as they are (the managed browser's downloads in its profile).
  std::vector<std::filesystem::path> shown_in_hidden;
  // The home whose top level is read-only, with `home_entries` (its folders and files) writable again;
  // empty: none.
  std::filesystem::path home;
  std::vector<std::filesystem::path> home_entries;
};

// The shield over `places`, leaving open the guarded places that the resolved paths of `opened` lie in.
Shield shield_for(const guarded::Places& places, const std::vector<std::filesystem::path>& opened);

// `options` with its program run inside the sandbox by `shield`.
SpawnOptions wrapped(SpawnOptions options, const Shield& shield);

// The spawn options of a shell `command` run in `cwd`, inside the sandbox over `places`, leaving open the
// guarded places the command names (the security guard put those to the user first); `opened` gets them.
SpawnOptions command_inside(SpawnOptions options, std::string_view command, const std::filesystem::path& cwd,
                            const guarded::Places& places, std::vector<std::filesystem::path>* opened = nullptr);

}  // namespace velkor::sandbox
