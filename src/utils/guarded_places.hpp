#pragma once
// The places of the user's account that no tool changes or reads out unasked, named once for every rule
// that holds them: the security guard's prompts, the unattended runners' refusals and the shell's sandbox.
//   - kept from writes: the shell start-up files of the home, ~/.ssh, the autostart folders and the
//     program's own configuration, data and memory folders;
//   - kept from reads: the entries of the home that hold keys, passwords and tokens (~/.ssh, ~/.gnupg,
//     cloud and registry credentials ...), the program's own configuration (its providers' API keys), its
//     managed browser's profile (sign-ins; its downloads folder excepted), the copies the file tools keep of
//     such files before they change them, the system's secrets (/etc/shadow, the sudo rules, private TLS
//     and SSH host keys) and what processes hold (their environment and memory under /proc, the
//     program's own included).
// A file is judged by what it is as well as by its name: another name of a guarded file (a hard link) is
// guarded as it is.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velkor::guarded {

struct Places {
  std::filesystem::path home;
  // The program's configuration folders: kept from writes and from reads.
  std::vector<std::filesystem::path> own_config;
  // The program's data and memory folders: kept from writes.
  std::vector<std::filesystem::path> own_data;
  // The folders the desktop reads autostart entries from.
  std::vector<std::filesystem::path> autostart;
  // The program's own places that hold sign-ins or keys: its managed browser's profile (cookies, stored
  // logins, and the user's cookies it was given) and the file tools' copies of kept files
  // (kept_backups_dir). Kept from reads as the home's keys are.
  std::vector<std::filesystem::path> own_secrets;
  // Folders inside those that hold none of it: the managed browser's downloads, which the agent's tools read
  // and hand on as any file of the user's.
  std::vector<std::filesystem::path> open_in_secrets;

  // The places the environment names now (HOME, XDG_CONFIG_HOME, VELKOR_DATA_DIR ...).
  static Places from_environment();
};

// The files the program read its configuration from (its providers' API keys), wherever they lie: one
// named at start, one beside the program, ~/.velkor/config.toml. Each is guarded as the configuration
// folder is by every Places made from then on (from_environment and the rules' own). Any thread.
void guard_configuration_file(const std::filesystem::path& file);
std::vector<std::filesystem::path> configuration_files();

// Read and run by a shell, a login or an X session each time one starts: names in the home.
std::span<const std::string_view> startup_files();
bool is_startup_file(std::string_view name);
// Entries of the home that hold keys, passwords and tokens, as paths below the home.
std::span<const std::string_view> secret_home_entries();
// The system's own secrets, absolute; an entry ending in "*" is a prefix of file names.
std::span<const std::string_view> system_secrets();

// What guards a resolved path (folders and links resolved), the first that applies in this order.
enum class Guard : std::uint8_t {
  None,
  OwnConfig,     // the program's configuration: kept from writes and reads
  SystemSecret,  // kept from reads (the system keeps it from writes)
  ProcessMemory,  // a process's environment or memory (/proc/<pid>/environ, mem): kept from reads
  Ssh,           // ~/.ssh: kept from writes and reads
  HomeSecret,    // another entry of the home with keys or tokens, or the program's sign-ins: kept from reads
  StartupFile,   // kept from writes
  Autostart,     // kept from writes
  OwnData,       // kept from writes
};
Guard guard_of(const std::filesystem::path& resolved, const Places& places);
bool kept_from_reads(Guard guard);
bool kept_from_writes(Guard guard);

// The identity of a regular file that has other names (hard links); nothing for a file with one name, a
// folder or what does not exist.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
};
std::optional<Identity> linked_identity(const std::filesystem::path& path);

// Another name of the file with `identity` below `roots` (each a folder, or a file itself), looking at
// `bound` entries at most and never leaving the file's device; `itself` (resolved), the name the file is
// judged by, is not another (it may lie below a root: a folder inside a guarded one that is not guarded).
// `exhausted` is set when the bound stopped the search before it had looked everywhere.
std::optional<std::filesystem::path> other_name_below(const Identity& identity,
                                                      const std::vector<std::filesystem::path>& roots,
                                                      std::size_t bound, bool& exhausted,
                                                      const std::filesystem::path& itself = {});

// Where another name of a guarded file may lie, for the rule that `reads` or writes: the guarded files and
// folders themselves (those that exist).
std::vector<std::filesystem::path> guarded_roots(const Places& places, bool reads);

// Whether reading `path` reads out something kept from reads: the place it leads to (links followed), or a
// file that is another name (a hard link) of a kept file or whose other names could not all be looked for.
bool reads_kept(const std::filesystem::path& path, const Places& places);

// The paths a command line names, as a shell would take its words: split at blanks, at the shell's
// separators and redirections and at "=" (an option's value), quotes dropped, the home forms of
// expand_home() expanded against `home`, relative words joined to `cwd`. Lexically normal, not resolved;
// a word nothing could read as a path is left out. Wildcards stay as they are.
std::vector<std::filesystem::path> paths_named(std::string_view command, const std::filesystem::path& cwd,
                                               const std::filesystem::path& home);

// What an approval of a command that names guarded places leaves open inside it: the paths it names and
// its working folder `cwd`, each resolved (folders and a last link followed) as the command will reach it.
std::vector<std::filesystem::path> opened_by(std::string_view command, const std::filesystem::path& cwd,
                                             const std::filesystem::path& home);

}  // namespace velkor::guarded
