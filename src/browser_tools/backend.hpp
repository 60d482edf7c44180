#pragma once
// The browser backend of the tool entry (entry.hpp) over the process-wide shared browser client: launch
// or re-use (headless), the cookie vault's source, the reconnect, the liveness test after a time-out, and
// the adoption of a user endpoint that moved to another port.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "browser/page_watch.hpp"
#include "browser/shared_entry.hpp"
#include "browser_tools/entry.hpp"
#include "web_tools/address_guard.hpp"

namespace velkor::browser_tools {

class CookieVault;

// The suffix of the text a launch answers when no browser is installed.
inline constexpr std::string_view kInstallBrowserHint = ". Please install Google Chrome or Microsoft Edge.";
// How long the vault and the liveness test wait for the shared client that an operation may hold.
inline constexpr std::chrono::milliseconds kSlotPeekBound{5000};

struct BackendOptions {
  std::shared_ptr<browser::shared::SharedClient> slot;  // null: the process-wide one
  CookieVault* vault = nullptr;                          // null: the process-wide one
  // Where a moved endpoint is saved (preferences.json); empty: not saved, only exported.
  std::filesystem::path preferences_file;
  // The address guard every request of the slot's browser is held to, as the web tools' direct fetch is.
  web::GuardOptions guard;
  web::HostResolver resolver = web::system_resolver();
};

// The request check of that guard: a URL passes when the web tools' guard lets it through.
browser::RequestCheck address_check(web::GuardOptions guard, web::HostResolver resolver);

std::shared_ptr<const BrowserToolBackend> make_browser_backend(BackendOptions options = {});
// The browser family the registry is given: the entry (entry.hpp) over make_browser_backend(options).
std::shared_ptr<const tools::BrowserToolFamily> make_browser_family(BackendOptions options = {});

// Registers the shared client of `slot` as the vault's source: the cookies of the browser it is connected
// to, read over its DevTools connection (Storage.getCookies); an error while it is not connected. Never
// starts a browser.
void register_cookie_source(CookieVault& vault, std::shared_ptr<browser::shared::SharedClient> slot);

}  // namespace velkor::browser_tools
