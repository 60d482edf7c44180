#pragma once
// BrowserClient: the one handle of the process on the agent browser. It knows the executable and the
// managed profile, holds the DevTools connection, the current page and the browser process it started,
// and a few flags that live as long as the connection. Its caller holds it exclusively for every
// operation; the operations are coroutines run on the browser runtime.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/browser_error.hpp"
#include "browser/browser_process.hpp"
#include "browser/cdp_connection.hpp"
#include "browser/chrome_finder.hpp"

namespace velkor::browser {

using boost::asio::awaitable;

// The identity of the user's own browser, by which a moved debugging endpoint is found again.
struct ExternalIdentity {
  std::string name;
  std::string exe_path;
  std::optional<std::string> user_data_dir;
  bool operator==(const ExternalIdentity&) const = default;
};

// The name shown for the user's own browser when the configuration gives none.
inline constexpr const char* kDefaultExternalBrowserName = "指纹浏览器";

// One numbered element reference of the last page map, kept to resolve references in later actions.
struct SnapshotRef {
  std::string ref;
};

// Budgets of the connection operations.
inline constexpr std::chrono::milliseconds kLivenessProbeBudget{3000};
inline constexpr std::chrono::milliseconds kCloseStepBudget{5000};

class BrowserClient {
 public:
  // Finds the executable and makes the managed profile; connects nothing. Blocks for "which".
  static std::expected<BrowserClient, ChromeError> create(const ChromeSearch& search = {});

  BrowserClient(BrowserClient&&) noexcept = default;
  BrowserClient& operator=(BrowserClient&&) noexcept = default;
  ~BrowserClient();

  // ---- the record ----
  std::filesystem::path chrome_path;
  std::filesystem::path profile_dir;
  std::shared_ptr<CdpConnection> browser;  // absent while not connected
  std::shared_ptr<CdpPage> page;           // the current tab
  std::vector<SnapshotRef> refs;
  std::filesystem::path download_dir;  // `downloads` in the profile; made when pages are set up
  std::optional<std::string> download_warning;
  std::unique_ptr<BrowserProcess> child;  // the browser this client started
  std::optional<std::string> external_cdp_url;
  std::optional<ExternalIdentity> external_identity;
  bool helpers_injected = false;
  bool download_setup_done = false;
  bool download_dir_confirmed = false;
  // How the browser this client launched was started (true headless); none when attached or not connected.
  std::optional<bool> launched_headless;
  // The one configuration every connection of this client is opened with.
  HandlerConfig handler_config;

  // ---- process and connection tests ----
  // Whether the browser this client launched still runs; none when it launched none.
  std::optional<bool> child_process_alive();
  // True when the connection answers Browser.getVersion within 3 s. A connection whose reading side has
  // ended is dead without asking.
  awaitable<bool> is_connection_alive();
  // Whether 127.0.0.1:`port` accepts a TCP connection within `budget_ms`; nothing is sent.
  static awaitable<bool> loopback_port_alive(std::uint64_t budget_ms, std::uint16_t port);

  // Asks the browser to close (5 s), drops the connection, the page and the per-connection flags, and ends
  // a browser this client started (kill, then at most 5 s for its exit). Never fails.
  awaitable<void> close();

  // ---- configuration from the environment ----
  // VELKOR_MCP_BROWSER_CDP_URL trimmed, without trailing "/"; none when unset, not UTF-8 or blank.
  static std::optional<std::string> external_cdp_url_from_env();
  // VELKOR_BROWSER_EXE_PATH, VELKOR_BROWSER_NAME and VELKOR_BROWSER_USER_DATA_DIR, trimmed, blank as unset;
  // none without an executable path.
  static std::optional<ExternalIdentity> external_identity_from_env();

 private:
  BrowserClient() = default;
};

// A DevTools client error as the library's error: failures of the connection itself are Connection, the
// rest (an error answer, an unreadable reply, a time-out) Execution; the text is the error's own.
BrowserError cdp_err(const CdpError& e);

// Starts the task that reads the connection until it ends, on `executor`, and returns at once. Its end is
// logged: ERROR when the connection broke, WARN when it was closed.
void spawn_cdp_handler(const boost::asio::any_io_executor& executor, CdpHandler handler);

// Opens a connection to `url` with `config` within `budget` and starts its reading task on the caller's
// executor.
awaitable<CdpResult<std::shared_ptr<CdpConnection>>> connect_and_pump(std::string url, HandlerConfig config,
                                                                      std::chrono::milliseconds budget);

}  // namespace velkor::browser
