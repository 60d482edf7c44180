#pragma once
// The desktop applications the user registered by hand: `desktop-applications.json` in the data folder,
// one JSON array of path strings. The catalogue reads it before each fresh listing and before a saved
// target is launched. This platform has no notion of an application file: every entry is dropped and
// every registration is refused, so the file is read but never written.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/texts.hpp"
#include "semantic_desktop/targets.hpp"

namespace velkor::semantic_desktop {

inline constexpr std::string_view kRegisteredFileName = "desktop-applications.json";
inline const std::string_view kRegisteredReadWarning = text_pattern(TextCode::SemRegisteredReadWarning);
inline const std::string_view kRegisterNeedsAbsolute = text_pattern(TextCode::SemRegisterNeedsAbsolute);
inline const std::string_view kRegisterNotAnApplication = text_pattern(TextCode::SemRegisterNotAnApplication);

// The file's content as its list of paths, or the parser's text (another shape, a non-string element,
// anything but white space after the array).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_registered_paths(std::string_view bytes);

// What one read of the file gives: its paths and, when they could not be had, the warning logged for it.
// A missing file gives neither.
struct RegisteredRead {
  std::vector<std::string> paths;
  std::optional<std::string> warning;
};
RegisteredRead read_registered_file(const std::filesystem::path& data_dir);

// The registered applications (never fails; a damaged file is logged and costs only its entries).
std::vector<Application> registered_applications(const std::filesystem::path& data_dir);

// Registers the application at `path`; the reason it is refused.
[[nodiscard]] std::expected<Json, std::string> register_application(std::string_view path);

}  // namespace velkor::semantic_desktop
