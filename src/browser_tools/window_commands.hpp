#pragma once
// The browser window commands: browser_open_url (a web address in a new page of the agent's browser,
// started headed or upgraded from headless, brought to the front), browser_show_window (shows or starts
// that window, opening a default address when no page is open) and set_browser_cdp_url (the user's own
// browser endpoint and identity, stored, exported to this process's children, and the shared client
// dropped so the next call attaches anew; an empty address returns to the managed browser).
//
// Only http: and https: addresses are opened or stored: a page cannot make the browser open file: or
// javascript: addresses.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/preferences.hpp"

namespace velkor {
class CommandRegistry;
}
namespace velkor::browser::shared {
class SharedClient;
}

namespace velkor::browser_tools {

class CookieVault;

// How long opening or showing the window may take (a headed start included).
inline constexpr std::chrono::seconds kWindowCommandBound{90};

struct WindowCommandDeps {
  std::shared_ptr<browser::shared::SharedClient> slot;  // null: the process-wide one
  CookieVault* vault = nullptr;                          // null: the process-wide one
  std::filesystem::path preferences_file;
};

// Whether `url` is an http: or https: address with a host.
bool is_web_address(std::string_view url);

[[nodiscard]] std::expected<void, std::string> open_url(const WindowCommandDeps& deps, std::string_view url);
[[nodiscard]] std::expected<void, std::string> show_window(const WindowCommandDeps& deps,
                                                           const std::optional<std::string>& default_url);
[[nodiscard]] std::expected<void, std::string> set_cdp_url(const WindowCommandDeps& deps, std::string_view url,
                                                           const std::optional<config::BrowserIdentity>& identity);

// VELKOR_MCP_BROWSER_CDP_URL and the identity's VELKOR_BROWSER_* variables as `prefs` has them; the ones it
// has not are left blank, which every reader takes for unset.
void apply_browser_environment(const config::UserPreferences& prefs);

// Adds each of those variables the environment lacks, blank, and leaves the others as they are. Called once
// at start, while the process has a single thread: a later change then replaces a value in place, where
// adding or removing a variable moves the environment under the threads reading it (getenv takes no lock).
void reserve_browser_environment();

void register_browser_window_commands(CommandRegistry& registry, WindowCommandDeps deps);

}  // namespace velkor::browser_tools
