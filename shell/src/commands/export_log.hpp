#pragma once
// Two small commands for the pages: export_error_log saves the report the crash screen composed to a new,
// time-stamped file on the user's desktop and answers its path; get_changelog answers the program's release
// history (CHANGELOG.md, compiled into the program).

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::shell::export_log {

// "velkor-error-YYYYmmdd_HHMMSS" in local time.
std::string report_stem(std::chrono::system_clock::time_point when);

// Writes `content` exactly into `folder`/<report_stem(when)>.log, created anew (a second report of the same
// second gets "-2", ...); the error's text is what the page shows.
[[nodiscard]] std::expected<std::filesystem::path, std::string> export_report(const std::filesystem::path& folder,
                                                                               std::string_view content,
                                                                               std::chrono::system_clock::time_point when);

// The release history as compiled in.
std::string_view changelog();

// export_error_log {content} (into user_desktop_dir()) and get_changelog.
void register_export_log_commands(CommandRegistry& registry);

}  // namespace velkor::shell::export_log
