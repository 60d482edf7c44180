#include "browser_tools/window_commands.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include "browser/shared.hpp"
#include "browser_tools/backend.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "core/command_registry.hpp"
#include "net/url.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/log.hpp"

namespace velkor::browser_tools {
namespace {

namespace asio = boost::asio;
using browser::BrowserClient;
using browser::shared::SharedClient;

constexpr std::string_view kNotWebAddress = "只能打开 http 或 https 网址";

std::shared_ptr<SharedClient> slot_of(const WindowCommandDeps& deps) {
  return deps.slot ? deps.slot : browser::shared::shared_client();
}
CookieVault& vault_of(const WindowCommandDeps& deps) { return deps.vault != nullptr ? *deps.vault : vault(); }

// The endpoint of the user's own browser the client is on, adopted when it moved.
void adopt_endpoint_of(const BrowserClient& client, const std::filesystem::path& preferences_file) {
  if (client.external_cdp_url) adopt_moved_endpoint(preferences_file, *client.external_cdp_url);
}

// A headed browser (a headless one gives way to it), with `url` in a new page, or, without one, the
// current page (opening `fallback` when there is none), brought to the front. The user's own browser found
// on another port is adopted there, as after a browser tool's call.
asio::awaitable<std::expected<void, std::string>> show_on(std::shared_ptr<SharedClient> slot,
                                                          std::filesystem::path preferences_file,
                                                          std::optional<std::string> url,
                                                          std::optional<std::string> fallback) {
  auto get = browser::shared::get_or_launch(std::move(slot), false);
  auto lease = co_await std::move(get);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  BrowserClient* client = lease->client();
  if (client == nullptr) co_return std::unexpected(std::string("browser client unavailable"));
  // While the client is held; bringing the window to the front may attach once more.
  adopt_endpoint_of(*client, preferences_file);
  if (!url && !client->page && fallback) url = std::move(fallback);
  if (url) {
    auto open = client->new_tab(*url);
    if (auto opened = co_await std::move(open); !opened) co_return std::unexpected(opened.error().to_string());
  }
  auto front = client->bring_to_front();
  if (auto done = co_await std::move(front); !done) co_return std::unexpected(done.error().to_string());
  adopt_endpoint_of(*client, preferences_file);
  co_return std::expected<void, std::string>();
}

// With the slot held: runs `change` and, when it succeeds, closes the held client (ending a browser it
// started) and empties the slot, so that the next launch reads what `change` set. Nothing is changed when
// the slot cannot be had.
asio::awaitable<std::expected<void, std::string>> drop_on(std::shared_ptr<SharedClient> slot,
                                                          std::function<std::expected<void, std::string>()> change) {
  auto take = browser::shared::hold(std::move(slot));
  auto lease = co_await std::move(take);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  if (auto changed = change(); !changed) co_return changed;
  if (BrowserClient* client = lease->client()) {
    auto close = client->close();
    co_await std::move(close);
  }
  lease->slot_client().reset();
  co_return std::expected<void, std::string>();
}

std::expected<void, std::string> settle(Result<std::expected<void, std::string>> done) {
  if (!done) return std::unexpected(done.error().to_string());
  return std::move(*done);
}

constexpr std::array<const char*, 4> kBrowserVariables{"VELKOR_MCP_BROWSER_CDP_URL", "VELKOR_BROWSER_NAME",
                                                       "VELKOR_BROWSER_EXE_PATH", "VELKOR_BROWSER_USER_DATA_DIR"};

// A variable without a value (none, or one the environment cannot hold) is left blank rather than removed:
// removing it shifts the environment under another thread's getenv.
void set_or_blank(const char* name, const std::optional<std::string>& value) {
  const bool held = value && !value->empty() && value->find('\0') == std::string::npos;
  ::setenv(name, held ? value->c_str() : "", 1);
}

struct OpenUrlArgs {
  std::string url;
  static constexpr auto kArgs = std::tuple{command_arg("url", &OpenUrlArgs::url)};
};
struct ShowWindowArgs {
  std::optional<std::string> defaultUrl;
  static constexpr auto kArgs = std::tuple{command_arg("defaultUrl", &ShowWindowArgs::defaultUrl)};
};
// The identity as the settings page sends it: {name, exe_path, user_data_dir}.
struct IdentityArg {
  config::BrowserIdentity value;
  static constexpr std::string_view kCommandTypeName = "BrowserIdentity";
};
void from_json(const Json& j, IdentityArg& arg) {
  if (!j.is_object()) throw std::invalid_argument("identity must be an object");
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::invalid_argument(std::string(key) + " must be text");
    return it->get<std::string>();
  };
  arg.value.name = text("name").value_or(std::string());
  arg.value.exe_path = text("exe_path").value_or(std::string());
  arg.value.user_data_dir = text("user_data_dir");
}
struct SetCdpUrlArgs {
  std::string url;
  std::optional<IdentityArg> identity;
  static constexpr auto kArgs =
      std::tuple{command_arg("url", &SetCdpUrlArgs::url), command_arg("identity", &SetCdpUrlArgs::identity)};
};

}  // namespace

bool is_web_address(std::string_view url) {
  // The scheme as written, so the parser's guess for an address without one never counts.
  std::string head(url.substr(0, 8));
  std::ranges::transform(head, head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!head.starts_with("http://") && !head.starts_with("https://")) return false;
  const auto parts = net::parse_url(url);
  return parts && (parts->scheme == "http" || parts->scheme == "https") && !parts->host.empty();
}

std::expected<void, std::string> open_url(const WindowCommandDeps& deps, std::string_view url) {
  if (!is_web_address(url)) return std::unexpected(std::string(kNotWebAddress));
  auto show = show_on(slot_of(deps), deps.preferences_file, std::string(url), std::nullopt);
  auto done = browser::shared::runtime().block_on(std::move(show), kWindowCommandBound);
  if (auto settled = settle(std::move(done)); !settled) return settled;
  register_cookie_source(vault_of(deps), slot_of(deps));
  return {};
}

std::expected<void, std::string> show_window(const WindowCommandDeps& deps, const std::optional<std::string>& default_url) {
  std::optional<std::string> fallback;
  if (default_url && !default_url->empty()) {
    if (!is_web_address(*default_url)) return std::unexpected(std::string(kNotWebAddress));
    fallback = *default_url;
  }
  auto show = show_on(slot_of(deps), deps.preferences_file, std::nullopt, std::move(fallback));
  auto done = browser::shared::runtime().block_on(std::move(show), kWindowCommandBound);
  if (auto settled = settle(std::move(done)); !settled) return settled;
  register_cookie_source(vault_of(deps), slot_of(deps));
  return {};
}

std::expected<void, std::string> set_cdp_url(const WindowCommandDeps& deps, std::string_view url_in,
                                             const std::optional<config::BrowserIdentity>& identity) {
  std::string url(url_in);
  while (!url.empty() && (url.back() == '/' || url.back() == ' ')) url.pop_back();
  while (!url.empty() && url.front() == ' ') url.erase(url.begin());
  if (!url.empty() && !is_web_address(url)) return std::unexpected(std::string(kNotWebAddress));
  // Saved and exported while the shared client is held, then the client is dropped: the next browser call
  // attaches to the endpoint now configured, and a call still attaching to the old one has ended first.
  auto change = [url, identity, file = deps.preferences_file]() -> std::expected<void, std::string> {
    auto saved = config::UserPreferences::update_at(file, [&](config::UserPreferences& prefs) {
      prefs.browser_cdp_url = url.empty() ? std::nullopt : std::optional<std::string>(url);
      prefs.browser_identity = url.empty() ? std::nullopt : identity;
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    apply_browser_environment(*saved);
    return {};
  };
  auto dropped = settle(browser::shared::runtime().block_on(drop_on(slot_of(deps), change), kWindowCommandBound));
  if (!dropped) return dropped;
  vault_of(deps).set_source(nullptr);  // the cookies of the old endpoint go with it
  register_cookie_source(vault_of(deps), slot_of(deps));
  VLOG_INFO("[Browser] endpoint set to {}", url.empty() ? std::string("the managed browser") : url);
  return {};
}

void apply_browser_environment(const config::UserPreferences& prefs) {
  const bool external = prefs.browser_cdp_url && !prefs.browser_cdp_url->empty();
  const auto& identity = prefs.browser_identity;
  set_or_blank("VELKOR_MCP_BROWSER_CDP_URL", external ? prefs.browser_cdp_url : std::nullopt);
  set_or_blank("VELKOR_BROWSER_NAME", external && identity ? std::optional(identity->name) : std::nullopt);
  set_or_blank("VELKOR_BROWSER_EXE_PATH", external && identity ? std::optional(identity->exe_path) : std::nullopt);
  set_or_blank("VELKOR_BROWSER_USER_DATA_DIR", external && identity ? identity->user_data_dir : std::nullopt);
}

void reserve_browser_environment() {
  for (const char* name : kBrowserVariables) ::setenv(name, "", 0);
}

void register_browser_window_commands(CommandRegistry& registry, WindowCommandDeps deps) {
  // Each runs on the command's blocking-pool thread, bounded by kWindowCommandBound.
  registry.add_typed<OpenUrlArgs>("browser_open_url", [deps](OpenUrlArgs a) { return open_url(deps, a.url); });
  registry.add_typed<ShowWindowArgs>("browser_show_window",
                                     [deps](ShowWindowArgs a) { return show_window(deps, a.defaultUrl); });
  registry.add_typed<SetCdpUrlArgs>("set_browser_cdp_url", [deps](SetCdpUrlArgs a) {
    const std::optional<config::BrowserIdentity> identity =
        a.identity ? std::optional(a.identity->value) : std::nullopt;
    return set_cdp_url(deps, a.url, identity);
  });
}

}  // namespace velkor::browser_tools
