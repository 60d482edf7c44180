#pragma once
// The settings page's view of browsers the user runs with a debugging port: the ones found on this
// machine (their command lines, the DevToolsActivePort file of a browser started on port 0), each probed
// on 127.0.0.1 for its version and first page titles, and the check of an endpoint the user typed. Every
// request is a blocking one without proxy, bounded by kCdpProbeTimeout, and its answer is read up to
// kCdpProbeBodyLimit: callers keep these calls off the network workers.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/process_scan.hpp"
#include "utils/json.hpp"

namespace velkor::browser {

inline constexpr std::chrono::milliseconds kCdpProbeTimeout{5000};
inline constexpr std::size_t kCdpProbeBodyLimit = std::size_t{1} << 20;
inline constexpr std::size_t kDetectedPageTitles = 5;

struct DetectedBrowser {
  std::string name;
  std::string exe_path;
  std::uint16_t port = 0;
  std::string url;
  std::string version;
  std::vector<std::string> pages;
  std::optional<std::string> user_data_dir;
  bool operator==(const DetectedBrowser&) const = default;
};
void to_json(Json& j, const DetectedBrowser& browser);

// The display name of a browser from its executable path (the name table, else the parent folder's name).
std::string browser_display_name(const std::filesystem::path& exe);
// Whether the executable's file name looks like a browser's ("chrome", "browser" or "edge").
bool is_browser_exe(const std::filesystem::path& exe);
// Whether `profile_dir` is the managed profile or lies inside it (both made canonical where they can be).
bool is_self_managed_profile(const std::filesystem::path& profile_dir, const std::filesystem::path& managed_profile);

// The `Browser` text of an endpoint the browser tools can attach to (its answer names a WebSocket address),
// or the settings page's explanation of why `base_url` is no such endpoint.
[[nodiscard]] std::expected<std::string, std::string> cdp_probe(std::string_view base_url,
                                                                std::chrono::milliseconds timeout = kCdpProbeTimeout);
// "已连接：<version>" for a usable endpoint the user typed, else the reason.
[[nodiscard]] std::expected<std::string, std::string> test_browser_cdp_url(std::string_view url,
                                                                           std::chrono::milliseconds timeout = kCdpProbeTimeout);

// The debuggable browsers among `processes`, by port; the browser on `managed_profile` is left out.
std::vector<DetectedBrowser> detect_cdp_browsers(const std::vector<ProcessInfo>& processes,
                                                 const std::filesystem::path& managed_profile,
                                                 std::chrono::milliseconds timeout = kCdpProbeTimeout);

}  // namespace velkor::browser
