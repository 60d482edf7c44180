#define VLOG_TARGET "velkor_browser::client"
#include "browser/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdlib>

#include "browser/cdp_commands.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// An environment value trimmed; none when unset, not UTF-8 or blank.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !is_valid_utf8(raw)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

awaitable<void> pump(CdpHandler handler, std::shared_ptr<const std::atomic<bool>> unheard) {
  auto op = handler.run();
  const auto end = co_await std::move(op);
  if (unheard && unheard->load()) co_return;
  if (end) {
    VLOG_ERROR(
        "[browser] CDP handler stream ended with an error: {}. The browser connection is dead — later commands "
        "fail fast and the tool layer reconnects; a browser left resident for this profile survives.",
        end->to_string());
  } else {
    VLOG_WARN(
        "[browser] CDP handler stream closed cleanly (browser closed). The connection is dead — later commands "
        "fail fast and the tool layer reconnects.");
  }
}

}  // namespace

std::expected<BrowserClient, ChromeError> BrowserClient::create(const ChromeSearch& search) {
  auto chrome = find_chrome(search);
  if (!chrome) return std::unexpected(ChromeError::not_found());
  auto profile = ensure_profile_dir();
  if (!profile) return std::unexpected(ChromeError::io(profile.error()));
  BrowserClient client;
  client.chrome_path = std::move(*chrome);
  client.profile_dir = std::move(*profile);
  client.download_dir = client.profile_dir / "downloads";
  client.external_cdp_url = external_cdp_url_from_env();
  client.external_identity = external_identity_from_env();
  return client;
}

BrowserClient::~BrowserClient() = default;

std::optional<bool> BrowserClient::child_process_alive() {
  if (!child) return std::nullopt;
  auto running = child->running();
  return running && *running;
}

awaitable<bool> BrowserClient::is_connection_alive() {
  if (!browser) co_return false;
  if (browser->is_closed()) {
    VLOG_DEBUG("[Browser] liveness probe failed: {}", "the connection's reading side has ended");
    co_return false;
  }
  auto handle = browser;
  auto op = cdp::get_version(*handle, liveness_probe_budget);
  auto version = co_await std::move(op);
  if (version) co_return true;
  if (version.error().kind() == CdpError::Kind::Timeout) {
    VLOG_DEBUG("[Browser] liveness probe timed out");
  } else {
    VLOG_DEBUG("[Browser] liveness probe failed: {}", version.error().to_string());
  }
  co_return false;
}

awaitable<bool> BrowserClient::loopback_port_alive(std::uint64_t budget_ms, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(std::chrono::milliseconds(budget_ms));
  beast::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  co_await stream.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  beast::error_code ignored;
  stream.socket().close(ignored);
  co_return !ec;
}

awaitable<void> BrowserClient::close() {
  // The user's own browser is the user's to close: only the connection goes, and with it the browser
  // context the agent's pages live in there.
  if (auto handle = browser; handle && !external_cdp_url) {
    auto op = cdp::close_browser(*handle, kCloseStepBudget);
    (void)co_await std::move(op);
  }
  forget_connection();
  // The browser that ran headless for want of a window is gone: the next start may show one.
  headed_refused.reset();
  display_refused.reset();
}

void BrowserClient::forget_connection() {
  browser.reset();
  page.reset();
  pages.clear();
  // The browser contexts of the scopes went with the connection.
  scopes_.clear();
  context_checks_.reset();
  refs.clear();
  watched_sessions_.clear();
  watched_connection_ = nullptr;
  download_watch_connection_ = nullptr;
  connection_notes_.reset();
  helpers_injected = false;
  closed_tab_unreplaced_ = false;
  discovering_targets = nullptr;
  download_setup_done = false;
  download_dir_confirmed = false;
  download_warning.reset();
  launched_headless.reset();
  if (auto process = std::move(child)) process->kill_and_wait(kCloseStepBudget);
}

std::optional<std::string> BrowserClient::external_cdp_url_from_env() {
  auto url = env_text("VELKOR_MCP_BROWSER_CDP_URL");
  if (!url) return std::nullopt;
  while (!url->empty() && url->back() == '/') url->pop_back();
  if (url->empty()) return std::nullopt;
  return url;
}

std::optional<ExternalIdentity> BrowserClient::external_identity_from_env() {
  auto exe = env_text("VELKOR_BROWSER_EXE_PATH");
  if (!exe) return std::nullopt;
  return ExternalIdentity{env_text("VELKOR_BROWSER_NAME").value_or(kDefaultExternalBrowserName), std::move(*exe),
                          env_text("VELKOR_BROWSER_USER_DATA_DIR")};
}

BrowserError cdp_err(const CdpError& e) {
  switch (e.kind()) {
    case CdpError::Kind::WebSocket:
    case CdpError::Kind::Io:
    case CdpError::Kind::NoResponse:
    case CdpError::Kind::ChannelSend:
    case CdpError::Kind::ConnectTimeout:
      return BrowserError::connection(e.to_string());
    case CdpError::Kind::Protocol:
    case CdpError::Kind::Decode:
    case CdpError::Kind::Timeout:
      break;
  }
  return BrowserError::execution(e.to_string());
}

void spawn_cdp_handler(const asio::any_io_executor& executor, CdpHandler handler,
                       std::shared_ptr<const std::atomic<bool>> unheard) {
  auto task = pump(std::move(handler), std::move(unheard));
  asio::co_spawn(executor, std::move(task), asio::detached);
}

awaitable<CdpResult<std::shared_ptr<CdpConnection>>> connect_and_pump(std::string url, HandlerConfig config,
                                                                      std::chrono::milliseconds budget) {
  auto op = connect_cdp(std::move(url), config, budget);
  auto connected = co_await std::move(op);
  if (!connected) co_return std::unexpected(connected.error());
  spawn_cdp_handler(co_await asio::this_coro::executor, std::move(connected->handler));
  co_return std::move(connected->browser);
}

}  // namespace velkor::browser
