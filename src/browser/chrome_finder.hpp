#pragma once
// Where the browser executable is and which profile folder the managed browser uses.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velkor::browser {

// The fixed places a Chromium-family browser is installed, tried in this order before "which".
inline constexpr const char* kChromePaths[] = {
    "/usr/bin/google-chrome",   "/usr/bin/google-chrome-stable", "/usr/bin/chromium",
    "/usr/bin/chromium-browser", "/usr/bin/microsoft-edge",      "/snap/bin/chromium",
};
// The names handed to one run of "which" when no fixed path exists.
inline constexpr const char* kWhichNames[] = {"google-chrome", "chromium", "chromium-browser", "microsoft-edge"};

// Runs "which" with the names and answers its standard output, or nothing when it cannot be started.
using WhichRunner = std::function<std::optional<std::string>(const std::vector<std::string>& names)>;

struct ChromeSearch {
  // The fixed paths are looked up below this folder (tests point it at a scratch tree).
  std::filesystem::path root = "/";
  // Empty: the real "which".
  WhichRunner which;
};

// The first fixed path that exists (after following links; any kind of entry), else the first line of
// "which" naming an existing path, else nothing.
std::optional<std::filesystem::path> find_chrome(const ChromeSearch& search = {});

// `browser_profile_v2` in the program folder `Velkor` of the OS data directory (else of the working
// directory, else relative). Creates nothing.
std::filesystem::path get_profile_dir();

// get_profile_dir() after making sure it exists. The profile holds the agent browser's cookies and logins,
// so the folder is made readable by its owner alone (an older, looser one is tightened).
std::expected<std::filesystem::path, std::error_code> ensure_profile_dir();

}  // namespace velkor::browser
