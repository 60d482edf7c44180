#include "browser_tools/backend.hpp"

#include <cstdlib>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "browser/shared.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "browser_tools/definitions.hpp"
#include "browser_tools/operations.hpp"
#include "browser_tools/page_ops.hpp"
#include "security/guard.hpp"
#include "config/preferences.hpp"
#include "net/url.hpp"
#include "tools/execution.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/log.hpp"

namespace velkor::browser_tools {
namespace {

namespace asio = boost::asio;
using browser::BrowserClient;
using browser::shared::ClientLease;
using browser::shared::SharedClient;

constexpr std::string_view kUnavailablePrefix = "Browser automation unavailable: ";
constexpr const char* kCdpUrlVariable = "VELKOR_MCP_BROWSER_CDP_URL";

// Only a browser that was not found asks for one to be installed; a profile folder that could not be made
// is told as it stands.
std::string with_install_hint(std::string text) {
  if (text == std::string(kUnavailablePrefix) + browser::ChromeError::not_found().to_string()) text += kInstallBrowserHint;
  return text;
}

// The launch's failure, if any. `adopt` is given the endpoint the client ended up on when it is the user's own
// browser, while the client is still held: a new endpoint the settings page saves meanwhile waits for the
// client, so it is never taken for one the browser moved away from.
asio::awaitable<std::optional<std::string>> launch_on(std::shared_ptr<SharedClient> slot,
                                                      std::function<void(const std::string&)> adopt) {
  // A headed browser once up is kept for the background page fetch's headless requests, and the window
  // command's "show browser" brings this one to the front with its tabs. Where no window can be shown (as
  // root, no display answering, a visible browser's sandbox that cannot start) the tools run it headless.
  auto get = browser::shared::get_or_launch(std::move(slot), browser::shared::LaunchMode::HeadedWherePossible);
  auto lease = co_await std::move(get);
  if (!lease) co_return with_install_hint(std::move(lease.error()));
  if (BrowserClient* client = lease->client(); client != nullptr && client->external_cdp_url) {
    adopt(*client->external_cdp_url);
  }
  co_return std::nullopt;
}

// The reconnect's failure, if any; `adopt` as for a launch: the reconnect may find the user's browser on
// another port.
asio::awaitable<std::optional<std::string>> reconnect_on(std::shared_ptr<SharedClient> slot,
                                                         std::function<void(const std::string&)> adopt) {
  auto take = browser::shared::hold(std::move(slot));
  auto lease = co_await std::move(take);
  if (!lease) co_return std::move(lease.error());
  BrowserClient* client = lease->client();
  if (client == nullptr) co_return std::string("no browser client");
  auto again = client->reconnect();
  if (auto done = co_await std::move(again); !done) co_return done.error().to_string();
  if (client->external_cdp_url) adopt(*client->external_cdp_url);
  co_return std::nullopt;
}

asio::awaitable<bool> process_alive_on(std::shared_ptr<SharedClient> slot) {
  auto take = browser::shared::hold(std::move(slot));
  auto lease = co_await std::move(take);
  // Still held by the operation that timed out: the browser is busy, not gone.
  if (!lease) co_return true;
  BrowserClient* client = lease->client();
  if (client == nullptr) co_return false;
  auto classify = client->classify_connection_liveness();
  co_return co_await std::move(classify) == browser::ConnectionLiveness::ProcessAlive;
}

asio::awaitable<std::expected<std::vector<CookieEntry>, std::string>> cookies_on(std::shared_ptr<SharedClient> slot) {
  std::shared_ptr<browser::CdpConnection> connection;
  // The cookies of the pages no conversation was let reach further with: the shared scope's context.
  std::optional<std::string> context;
  {
    auto take = browser::shared::hold(std::move(slot));
    auto lease = co_await std::move(take);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    if (BrowserClient* client = lease->client()) {
      connection = client->browser;
      context = client->made_context({});
    }
  }
  if (!connection || connection->is_closed()) co_return std::unexpected(std::string("the browser is not connected"));
  // Its own context not made yet: the agent's pages have set no cookie.
  if (!context) co_return std::vector<CookieEntry>{};
  Json params = Json::object();
  if (!context->empty()) params["browserContextId"] = *context;
  auto send = connection->send("Storage.getCookies", std::move(params));
  auto reply = co_await std::move(send);
  if (!reply) co_return std::unexpected("Storage.getCookies failed: " + reply.error().to_string());
  co_return cookies_from_devtools(*reply);
}

asio::awaitable<BrowserOpAnswer> operate_on(std::shared_ptr<SharedClient> slot, std::string name, Json arguments,
                                            std::string scope, OperationOptions options) {
  auto take = browser::shared::hold(std::move(slot));
  auto lease = co_await std::move(take);
  if (!lease) co_return BrowserOpAnswer{ToolResult::failure(std::move(lease.error())), false};
  BrowserClient* client = lease->client();
  if (client == nullptr || !client->browser) {
    co_return BrowserOpAnswer{std::unexpected(std::string("the browser is not connected")), true};
  }
  // The call works among its scope's pages only.
  client->enter_scope(std::move(scope));
  // A current tab the user closed in the browser window is left before the call starts, so that what the
  // call notes and consents to is the tab it works in; the answer tells where that now is.
  client->page_note.reset();
  if (client->page) {
    auto leave = client->leave_closed_page();
    co_await std::move(leave);
  }
  // What the pages noted between the calls is told as such, not as this call's doing.
  if (client->page) {
    client->page->notes->begin_call();
    if (client->page->connection_notes) client->page->connection_notes->begin_call();
  }
  const std::optional<std::string> launched = std::exchange(client->launch_note, std::nullopt);
  auto run = run_operation(*client, std::move(name), std::move(arguments), std::move(options));
  BrowserOpAnswer answer = co_await std::move(run);
  if (answer.untouched) {
    // The connection went before the call reached its page: the entry reconnects and runs the call again,
    // and that answer tells what this one would have. A browser this client started is ended by the
    // reconnect and a new one started.
    std::optional<std::string> told = launched;
    if (client->child) told = told ? *told + " " + browser::kBrowserReplacedNote : browser::kBrowserReplacedNote;
    client->launch_note = std::move(told);
    co_return answer;
  }
  const std::optional<std::string> left = std::exchange(client->page_note, std::nullopt);
  for (const auto& note : {launched, left}) {
    if (!note) continue;
    const std::string told = "\n[browser] " + *note;
    if (!answer.outcome) {
      answer.outcome.error() += told;
    } else if (answer.outcome->success) {
      answer.outcome->output = answer.outcome->output.value_or("") + told;
    } else {
      answer.outcome->error = answer.outcome->error.value_or("") + told;
    }
  }
  co_return answer;
}

// The screenshot path passed the gate's write rule before the call ran (asked, or refused where nobody
// could answer); the system's folders stay closed whatever was answered.
std::optional<std::string> check_write_path(std::string_view path) {
  const auto verdict = security::check_system_path(path);
  if (verdict.kind == security::SecurityVerdict::Kind::Allow) return std::nullopt;
  return verdict.message.empty() ? std::string("the path is protected") : verdict.message;
}

class SharedBrowserBackend final : public BrowserToolBackend {
 public:
  explicit SharedBrowserBackend(BackendOptions options) : options_(std::move(options)) {
    if (!options_.slot) options_.slot = browser::shared::shared_client();
    if (options_.vault == nullptr) options_.vault = &vault();
    options_.slot->set_request_check(address_check(reach_), address_check(reach_, {}, options_.resolver));
    options_.slot->set_egress(egress_rules(reach_, options_.resolver));
    options_.slot->set_scope_rules(scope_rules(reach_, options_.resolver));
  }

  std::optional<BrowserOperationRow> operation(std::string_view name) const override {
    return find_operation(name);
  }

  std::optional<std::string> ensure_browser(std::stop_token) const override {
    auto adopt = [this](const std::string& url) { adopt_moved_endpoint(options_.preferences_file, url); };
    auto launched = browser::shared::runtime().block_on(launch_on(options_.slot, adopt), kBrowserLaunchBound);
    if (!launched) return "Failed to launch browser: " + launched.error().to_string();
    if (*launched) return *launched;
    register_cookie_source(*options_.vault, options_.slot);
    return std::nullopt;
  }

  BrowserOpAnswer run(std::string_view name, const Json& arguments, std::string_view conversation,
                      std::stop_token) const override {
    const auto row = find_operation(name);
    if (!row || !row->built) return {std::unexpected(tools::unknown_tool_text(name)), false};
    // The security gate asked the user before a call that sets allow_private ran at all; what was allowed
    // holds for the pages of this call's conversation, which from then on open in a browser context of
    // their own.
    const std::string granted_scope = grant_scope(conversation);
    if (auto grant = BrowserReach::asked_grant(name, arguments)) {
      reach_->grant(granted_scope, std::move(grant->first), grant->second);
    }
    std::string scope = reach_->holds_grants(granted_scope) ? granted_scope : std::string();
    OperationOptions options;
    options.check_write = check_write_path;
    // The entry gives up at the tool's own time-out; the margin only lets the operation's bounded steps end.
    const auto bound = browser_tool_timeout(row->timeout, arguments) + std::chrono::seconds(10);
    auto answered = browser::shared::runtime().block_on(
        operate_on(options_.slot, std::string(name), arguments, std::move(scope), std::move(options)), bound);
    if (!answered) return {ToolResult::failure(fmt::format("Browser '{}' failed: {}", name, answered.error().to_string())), false};
    return std::move(*answered);
  }

  std::optional<std::string> reconnect(std::stop_token) const override {
    auto adopt = [this](const std::string& url) { adopt_moved_endpoint(options_.preferences_file, url); };
    auto done = browser::shared::runtime().block_on(reconnect_on(options_.slot, adopt), kBrowserLaunchBound);
    if (!done) return done.error().to_string();
    return *done;
  }

  bool unresponsive_but_alive() const override {
    auto alive = browser::shared::runtime().block_on(process_alive_on(options_.slot), kSlotPeekBound * 2);
    return !alive || *alive;
  }

 private:
  BackendOptions options_;
  std::shared_ptr<BrowserReach> reach_ = std::make_shared<BrowserReach>(options_.guard);
};

}  // namespace

void adopt_moved_endpoint(const std::filesystem::path& preferences_file, const std::string& url) {
  // The variable as the client reads it: a trailing "/" or blanks the user wrote do not move the endpoint.
  if (BrowserClient::external_cdp_url_from_env() == url) return;
  VLOG_INFO("[Browser] the user's browser endpoint moved to {}", url);
  // Present since start (reserve_browser_environment), so replaced in place under the threads reading it.
  ::setenv(kCdpUrlVariable, url.c_str(), 1);
  if (preferences_file.empty()) return;
  auto saved = config::UserPreferences::update_at(preferences_file,
                                                  [&](config::UserPreferences& prefs) { prefs.browser_cdp_url = url; });
  if (!saved) VLOG_WARN("[Browser] moved endpoint not saved: {}", saved.error());
}

void BrowserReach::grant(const std::string& scope, std::string host, std::uint16_t port) {
  if (scope.empty()) return;
  std::lock_guard lock(mutex_);
  granted_.emplace(scope, std::move(host), port);
}

bool BrowserReach::holds_grants(const std::string& scope) const {
  if (scope.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto first = granted_.lower_bound({scope, std::string(), 0});
  return first != granted_.end() && std::get<0>(*first) == scope;
}

std::string grant_scope(std::string_view conversation) {
  return conversation.empty() ? std::string("(calls made in no conversation)") : std::string(conversation);
}

std::optional<std::string> BrowserReach::judge(const std::string& scope, const std::string& host, std::uint16_t port,
                                               const std::string& address) const {
  const auto reach = web::address_reach(address);
  const std::string what = host == address ? address : fmt::format("{} resolves to {}, which", host, address);
  if (!reach || *reach == web::AddressReach::Never) {
    return fmt::format("SSRF blocked: {} is a link-local, cloud metadata or reserved address; the browser never opens it",
                       what);
  }
  if (*reach == web::AddressReach::Global) return std::nullopt;
  if (!web::is_restricted_address(address, guard_)) return std::nullopt;
  {
    std::lock_guard lock(mutex_);
    if (!scope.empty() && granted_.contains({scope, host, port})) return std::nullopt;
  }
  return fmt::format(
      "SSRF blocked: {} is a {} address; the browser opens such a page only after the user allows it: call "
      "browser_navigate (or browser_new_tab) with this page's URL and allow_private: true, and the user is asked",
      what, *reach == web::AddressReach::Loopback ? "loopback (this machine's)" : "private (local network)");
}

std::optional<std::pair<std::string, std::uint16_t>> BrowserReach::asked_grant(std::string_view tool,
                                                                              const Json& arguments) {
  // Only a tool that opens pages asks for one (the guard put it to the user first).
  if (browser_declaration(tool).guard != tools::GuardRule::PrivatePage) return std::nullopt;
  if (!arguments.is_object()) return std::nullopt;
  const auto flag = arguments.find("allow_private");
  const auto url = arguments.find("url");
  if (flag == arguments.end() || !flag->is_boolean() || !flag->get<bool>()) return std::nullopt;
  if (url == arguments.end() || !url->is_string()) return std::nullopt;
  auto parts = net::parse_url(url->get<std::string>());
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->port <= 0 || parts->port > 65535) {
    return std::nullopt;
  }
  return std::pair{parts->host, static_cast<std::uint16_t>(parts->port)};
}

browser::RequestCheck address_check(std::shared_ptr<const BrowserReach> reach, std::string scope,
                                    web::HostResolver resolver) {
  return [reach = std::move(reach), scope = std::move(scope),
          resolver = std::move(resolver)](std::string_view url) -> std::optional<std::string> {
    auto parts = net::parse_url(url);
    if (!parts) return "invalid URL: " + parts.error();
    if (parts->scheme != "http" && parts->scheme != "https") {
      return fmt::format("unsupported scheme '{}' (only http/https)", parts->scheme);
    }
    const auto port = static_cast<std::uint16_t>(parts->port);
    if (web::address_reach(parts->host)) return reach->judge(scope, parts->host, port, parts->host);
    if (!resolver) return std::nullopt;
    auto addresses = resolver(parts->host, parts->port);
    if (!addresses) return fmt::format("DNS resolution failed for '{}': {}", parts->host, addresses.error());
    if (addresses->empty()) return fmt::format("DNS resolution failed for '{}': no addresses", parts->host);
    for (const auto& address : *addresses) {
      if (auto refused = reach->judge(scope, parts->host, port, address)) return refused;
    }
    return std::nullopt;
  };
}

net::EgressRules egress_rules(std::shared_ptr<const BrowserReach> reach, web::HostResolver resolver) {
  net::EgressRules rules;
  rules.resolve = std::move(resolver);
  rules.judge = [reach = std::move(reach)](const std::string& host, std::uint16_t port, const std::string& address) {
    return reach->judge({}, host, port, address);
  };
  return rules;
}

browser::ScopeRulesFor scope_rules(std::shared_ptr<const BrowserReach> reach, web::HostResolver resolver) {
  return [reach = std::move(reach), resolver = std::move(resolver)](const std::string& scope) {
    return browser::ScopeRules{
        .check = address_check(reach, scope),
        .direct = address_check(reach, scope, resolver),
        .judge = [reach, scope](const std::string& host, std::uint16_t port, const std::string& address) {
          return reach->judge(scope, host, port, address);
        }};
  };
}

void register_cookie_source(CookieVault& vault, std::shared_ptr<SharedClient> slot) {
  if (vault.has_source()) return;
  vault.set_source([slot = std::move(slot)]() -> std::expected<std::vector<CookieEntry>, std::string> {
    auto loaded = browser::shared::runtime().block_on(cookies_on(slot), kSlotPeekBound);
    if (!loaded) return std::unexpected(loaded.error().to_string());
    return std::move(*loaded);
  });
}

std::shared_ptr<const BrowserToolBackend> make_browser_backend(BackendOptions options) {
  return std::make_shared<SharedBrowserBackend>(std::move(options));
}

std::shared_ptr<const tools::BrowserToolFamily> make_browser_family(BackendOptions options) {
  // The family starts only from declarations and operations that name the same tools: a tool declared
  // without an operation would be offered and fail, an operation without a declaration never be offered.
  for (const auto& mismatch : declaration_mismatches()) VLOG_ERROR("[Browser] the tools and their operations part: {}", mismatch);
  return make_browser_entry(make_browser_backend(std::move(options)));
}

}  // namespace velkor::browser_tools
