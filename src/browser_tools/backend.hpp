#pragma once
// The browser backend of the tool entry (entry.hpp) over the process-wide shared browser client: launch
// or re-use (headed where a window can be shown), the cookie vault's source, the reconnect, the liveness
// test after a time-out, and the adoption of a user endpoint that moved to another port.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>
#include <optional>
#include <string>

#include "browser/client.hpp"
#include "browser/page_watch.hpp"
#include "browser/shared_entry.hpp"
#include "browser_tools/entry.hpp"
#include "net/egress_proxy.hpp"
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

// Where the browser's pages may connect: what the web tools' guard opens, and the loopback and LAN hosts the
// user let the pages of one scope (a conversation) open (a navigation with `allow_private`, which the
// security gate puts to the user). Link local and cloud metadata addresses are never opened, whatever was
// granted; the shared scope ("") is granted nothing.
class BrowserReach {
 public:
  explicit BrowserReach(web::GuardOptions guard) : guard_(guard) {}
  // Lets the pages of `scope` reach `host` at `port` on a loopback or private address from now on (never
  // the shared scope's).
  void grant(const std::string& scope, std::string host, std::uint16_t port);
  // Whether `scope` was granted anything.
  bool holds_grants(const std::string& scope) const;
  // None when a page of `scope` may connect to `address`, one of the answers for `host`; otherwise why not,
  // in words that say what to do.
  std::optional<std::string> judge(const std::string& scope, const std::string& host, std::uint16_t port,
                                   const std::string& address) const;
  // The grant a call asks for: the host and port of its `url` when it sets `allow_private` and its tool
  // declares that it opens pages (the "private_page" guard rule).
  static std::optional<std::pair<std::string, std::uint16_t>> asked_grant(std::string_view tool, const Json& arguments);

 private:
  web::GuardOptions guard_;
  mutable std::mutex mutex_;
  std::set<std::tuple<std::string, std::string, std::uint16_t>> granted_;
};

// The user's browser answered on another port than the one configured: `url`, the endpoint the shared client
// ended up on, is used from now on, by this process's children and, saved in `preferences_file` (empty: not
// saved), after a restart. Called while the client is held, so that an endpoint the settings page saves
// meanwhile is never taken for one the browser moved away from.
void adopt_moved_endpoint(const std::filesystem::path& preferences_file, const std::string& url);

// The scope a grant of a call made in `conversation` goes to (a call made in none has a scope of its own,
// apart from every conversation's and from the shared one).
std::string grant_scope(std::string_view conversation);

// The request check of the page watcher for the pages of `scope`: only http: and https: leave the browser,
// and an address written in the URL is judged at once. Without a resolver what a name stands for is left
// to the egress proxy, which judges it when it connects; with one (for a browser the proxy does not carry)
// the name is resolved and every answer judged at the request.
browser::RequestCheck address_check(std::shared_ptr<const BrowserReach> reach, std::string scope = {},
                                    web::HostResolver resolver = {});

// The egress proxy's rules over `reach` for the shared scope, names resolved by `resolver`.
net::EgressRules egress_rules(std::shared_ptr<const BrowserReach> reach, web::HostResolver resolver);

// The rules of each scope's pages over `reach`: their request checks and the judge of their own listener.
browser::ScopeRulesFor scope_rules(std::shared_ptr<const BrowserReach> reach, web::HostResolver resolver);

std::shared_ptr<const BrowserToolBackend> make_browser_backend(BackendOptions options = {});
// The browser family the registry is given: the entry (entry.hpp) over make_browser_backend(options).
std::shared_ptr<const tools::BrowserToolFamily> make_browser_family(BackendOptions options = {});

// Registers the shared client of `slot` as the vault's source: the cookies of the browser it is connected
// to, read over its DevTools connection (Storage.getCookies); an error while it is not connected. Never
// starts a browser.
void register_cookie_source(CookieVault& vault, std::shared_ptr<browser::shared::SharedClient> slot);

}  // namespace velkor::browser_tools
