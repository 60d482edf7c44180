#pragma once
// Running browser processes as /proc shows them: name, argument list and executable, and what a browser's
// command line says about its debugging port and profile.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::browser {

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;                          // /proc/<pid>/comm
  std::vector<std::string> args;             // program name first (process_arguments of its cmdline)
  std::optional<std::filesystem::path> exe;  // the running image; none when it cannot be read
};

// /proc/<pid>/cmdline split at its NUL bytes (a trailing NUL ends the last argument).
std::vector<std::string> split_proc_cmdline(std::string_view bytes);

// The argument list of /proc/<pid>/cmdline, also when the process has rewritten its title. Chromium does
// in some starts (one was seen with the session bus switched off): the arguments area then holds the
// program and its switches joined by single spaces in one NUL-ended string, positional arguments last.
// Such a title (one argument holding " --") is split before each " --", and a switch without "=" is parted
// from the value that follows it ("--remote-debugging-port 9222"), so a switch value holding spaces (a
// profile folder under "My Profiles") stays whole. A positional argument after a switch with "=" cannot be
// told from that switch's value and stays with it.
std::vector<std::string> process_arguments(std::string_view cmdline);

// Every process that can be read now; processes that end meanwhile are left out. `proc` is the folder of
// the process file system.
std::vector<ProcessInfo> list_processes(const std::filesystem::path& proc = "/proc");

struct PortAndDir {
  std::optional<std::uint16_t> port;                 // the remote-debugging-port switch; 0 stays 0
  std::optional<std::filesystem::path> user_data_dir;  // the user-data-dir switch as written (may be empty)
  bool operator==(const PortAndDir&) const = default;
};

// Reads the two switches from an argument list, program name first. Arguments are taken as UTF-8 with
// invalid bytes replaced and double quotes stripped from both ends; matching is exact; a later switch
// replaces an earlier one, also with nothing.
PortAndDir parse_debug_cmdline(const std::vector<std::string>& args);

// One pair per running process whose executable is `exe` (compared by path components, links not
// followed), in the order /proc lists them.
std::vector<PortAndDir> find_identity_processes(const std::filesystem::path& exe,
                                                const std::filesystem::path& proc = "/proc");

// The main processes of a browser (by Linux process name: chromium, chrome, msedge; helpers carrying a
// "--type=" argument are not main processes) whose --user-data-dir is `profile_dir`, both made canonical.
std::vector<pid_t> find_profile_browsers(const std::filesystem::path& profile_dir,
                                         const std::vector<ProcessInfo>& processes);

// Whether `name` (any letter case) is the process name of a browser's main executable on Linux.
bool is_browser_process_name(std::string_view name);

}  // namespace velkor::browser
