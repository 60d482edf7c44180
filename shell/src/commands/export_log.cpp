/*
 * Saves an error report under a time-stamped name and hands out the embedded release history. The
 * export command finds the desktop folder, takes the current time and leaves naming and writing to
 * export_report, which takes both as parameters and so works with any folder and moment.
 */
#include "src/commands/export_log.hpp"

#include <ctime>

#include <fmt/format.h>

#include "core/command_registry.hpp"
#include "core/texts.hpp"
#include "shell/changelog_file.hpp"
#include "utils/user_files.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::export_log {

namespace {

struct ExportArgs {
  std::string content;
  static constexpr auto kArgs = std::tuple{command_arg("content", &ExportArgs::content)};
};

// constinit forces the lookup to happen at compile time, so a build without this entry fails
// instead of throwing at start-up.
constinit const std::string_view kChangelog = changelog_assets::kEmbeddedFiles.at("CHANGELOG.md");

}  // namespace

std::string report_stem(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  // strftime returns the length without the terminator, 15 for a four-digit year, so the stamp
  // fits the buffer and is copied by length.
  return "velkor-error-" + std::string(stamp, n);
}

std::expected<std::filesystem::path, std::string> export_report(const std::filesystem::path& folder,
                                                                std::string_view content,
                                                                std::chrono::system_clock::time_point when) {
  // The stem and the extension are passed separately, so a number for a repeated name can go
  // between them.
  auto written = write_new_file(folder, report_stem(when), ".log", content);
  if (!written) return std::unexpected(render(TextCode::LogExportNotWritten, {written.error().to_string()}));
  return *written;
}

std::string_view changelog() { return kChangelog; }

void register_export_log_commands(CommandRegistry& registry) {
  registry.add_typed<ExportArgs>("export_error_log", [](ExportArgs a) -> std::expected<std::string, std::string> {
    const auto folder = user_desktop_dir();
    if (!folder) return std::unexpected(render(TextCode::LogExportNoFolder));
    auto path = export_report(*folder, a.content, std::chrono::system_clock::now());
    if (!path) return std::unexpected(std::move(path.error()));
    // The path may hold bytes that are not UTF-8, which the answer's text must not.
    return sanitize_utf8(path->string());
  });
  registry.add_typed<NoArgs>("get_changelog", [](NoArgs) { return std::string(kChangelog); });
}

}  // namespace velkor::shell::export_log
