#pragma once
// BrowserClient: the one handle of the process on the agent browser. It knows the executable and the
// managed profile, holds the DevTools connection, the current page and the browser process it started,
// and a few flags that live as long as the connection. Its caller holds it exclusively for every
// operation; the operations are coroutines run on the browser runtime.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/async_mutex.hpp"
#include "browser/browser_error.hpp"
#include "browser/browser_process.hpp"
#include "browser/cdp_connection.hpp"
#include "browser/chrome_finder.hpp"
#include "browser/monitors.hpp"
#include "browser/page_watch.hpp"
#include "net/egress_proxy.hpp"

namespace velkor::browser {

using boost::asio::awaitable;

// The identity of the user's own browser, by which a moved debugging endpoint is found again.
struct ExternalIdentity {
  std::string name;
  std::string exe_path;
  std::optional<std::string> user_data_dir;
  bool operator==(const ExternalIdentity&) const = default;
};

// What healing the user's browser endpoint found.
struct ExternalHeal {
  enum class Kind : std::uint8_t { NotRunning, PortUnresponsive, Healed };
  Kind kind = Kind::NotRunning;
  std::string address;  // Healed: "http://127.0.0.1:<port>"
  bool operator==(const ExternalHeal&) const = default;
};

// A page of the browser with the lock every operation on it holds.
struct BrowserPage {
  explicit BrowserPage(CdpPage p) : cdp(std::move(p)) {}
  CdpPage cdp;
  // The scope whose page it is, and its browser context (empty: the browser's default one).
  std::string scope;
  std::string context_id;
  AsyncMutex mutex;
  // What its watcher answered or refused since an operation last read it; and what the watcher of the
  // targets the browser opened on its own (popups) reported, shared by the connection's pages.
  std::shared_ptr<PageNotes> notes = std::make_shared<PageNotes>();
  std::shared_ptr<PageNotes> connection_notes;
  // The request check could not be put in place: the page must not be navigated.
  bool unguarded = false;
  // The isolated world of the tools' page helpers in the current document (0: none yet), and the epoch of
  // the document whose page map gave the refs the model holds.
  std::int64_t helper_world = 0;
  std::string snapshot_epoch;
  // Its frames in processes of their own, as its watcher attaches them; and the frames of other origins the
  // page map read, whose refs name them by their place here (ref "@f2:5" is element 5 of the second).
  std::shared_ptr<FrameSessions> frames = std::make_shared<FrameSessions>();
  struct MappedFrame {
    std::string frame_id;
    std::string session_id;  // its own, or that of the document holding it when it shares its process
    bool own_target = false;
    std::size_t parent = 0;  // the number of the frame whose document holds it; 0: the page's own
    std::int64_t helper_world = 0;  // the helpers' world in the frame's current document (0: none yet)
    std::string epoch;              // of the frame's document whose map gave the refs
    std::string page_epoch;         // of the page's document whose map listed the frame
  };
  std::deque<MappedFrame> mapped_frames;  // a deque: a frame's place stays put while others are added
  // The tab's last whole map and the epoch of its document: an action answers what changed against it.
  std::string last_map;
  std::string last_map_epoch;
};

// What holds for the pages of one scope (the calls of one conversation that the user let reach a page of this
// machine or the local network; "" for all others): the check of each request (`direct` for a page whose
// connections the egress proxy does not carry) and the judge of their connections at the proxy.
struct ScopeRules {
  RequestCheck check;
  RequestCheck direct;
  net::EgressJudge judge;
};
using ScopeRulesFor = std::function<ScopeRules(const std::string& scope)>;

// The name shown for the user's own browser when the configuration gives none.
inline constexpr const char* kDefaultExternalBrowserName = "指纹浏览器";

// One numbered element reference of the last page map, kept to resolve references in later actions.
struct SnapshotRef {
  std::string ref;
};

// Budgets of the connection operations.
inline constexpr std::chrono::milliseconds kLivenessProbeBudget{3000};
inline constexpr std::chrono::milliseconds kCloseStepBudget{5000};
inline constexpr std::uint64_t kPortProbeBudgetMs = 200;
inline constexpr std::chrono::milliseconds kAttachBudget{3000};
inline constexpr std::chrono::milliseconds kHeadlessProbeBudget{3000};
// After the headless browser of the profile was killed, before a headed one starts on the same profile.
inline constexpr std::chrono::milliseconds kUpgradeSettle{800};
// The user's browser: its /json/version answer, the WebSocket connect, a self-heal probe.
inline constexpr std::chrono::milliseconds kExternalVersionBudget{5000};
inline constexpr std::chrono::milliseconds kExternalConnectBudget{5000};
inline constexpr std::chrono::milliseconds kVersionProbeBudget{2000};
// Listing or opening the page an operation works in.
inline constexpr std::chrono::milliseconds kPageTargetBudget{15000};
// How long navigate waits for the load event before it answers with what the page shows so far.
inline constexpr std::chrono::milliseconds kPageLoadBudget{30000};
// How long a browser with windows that could open no tab is given to end its connection before that failure
// is taken as its own: one quitting with its last window refuses the tab (and may still list the one it
// closes) a moment before it goes.
inline constexpr std::chrono::milliseconds kQuitBound{5000};

// Registered in every page the client takes over or opens, and run once in its current document: the
// automation marker reads as undefined.
inline constexpr std::string_view kAntiDetectionScript =
    "\n            Object.defineProperty(navigator, 'webdriver', {"
    "\n                get: () => undefined,"
    "\n                configurable: true,"
    "\n            });"
    "\n        ";

// Browser.setDownloadBehavior as this program sends it; members absent are left out.
struct BrowserSetDownloadBehavior {
  static constexpr std::string_view kMethod = "Browser.setDownloadBehavior";
  std::string behavior;
  std::optional<std::string> download_path;
  std::optional<bool> events_enabled;
  Json to_params() const;
};

// What the next tool answer tells after the browser went away and a new one was started in its place.
inline constexpr const char* kBrowserReplacedNote =
    "The browser had closed (its last window was closed or it ended); a new one is started, without the tabs of "
    "the one before.";

// The text of a launch that will not touch the locks of a browser whose recorded debugging port answers but
// cannot be attached to.
inline constexpr const char* kLockRefusalText =
    "DevToolsActivePort points to a live Chrome instance but CDP attach keeps failing; refusing to delete its "
    "profile locks";

// The verdict on a held connection.
enum class ConnectionLiveness { Alive, ProcessAlive, Dead };

// Waits of a launch that tests shorten.
struct LaunchTunables {
  std::chrono::milliseconds startup_deadline{20000};
  std::chrono::milliseconds upgrade_settle = kUpgradeSettle;
  // Whether the program runs as root (none: ask the system); a root headless browser cannot keep its sandbox.
  std::optional<bool> as_root;
};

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
  std::shared_ptr<BrowserPage> page;       // the current tab
  // The tabs this connection has taken up, the current one among them: a tab switched back to is the page
  // it was, with its map and refs, while its document holds.
  std::vector<std::shared_ptr<BrowserPage>> pages;
  std::vector<SnapshotRef> refs;
  std::filesystem::path download_dir;  // `downloads` in the profile; made when pages are set up
  std::optional<std::string> download_warning;
  std::unique_ptr<BrowserProcess> child;  // the browser this client started
  std::optional<std::string> external_cdp_url;
  std::optional<ExternalIdentity> external_identity;
  bool helpers_injected = false;
  // The connection on which the browser tells of every target it creates (Target.setDiscoverTargets).
  const CdpConnection* discovering_targets = nullptr;
  bool download_setup_done = false;
  bool download_dir_confirmed = false;
  // How the browser this client launched was started (true headless); none when attached or not connected.
  std::optional<bool> launched_headless;
  // Why no visible browser can start, learned from a headed start whose sandbox failed. It holds for the
  // headless browser started in its place (and its reconnects): once that is closed or found gone, the
  // next start tries a window again, since the cause (a sandbox policy, the user namespaces) may be gone.
  std::optional<std::string> headed_refused;
  // Why no window could be shown, when finding out took long (a display on another host that stays
  // silent): held while the headless browser started in its place runs, so each call does not ask again.
  std::optional<std::string> display_refused;
  // Set while a headless browser starts because no display answered: its screens are not asked for.
  bool display_unanswered = false;
  // Told, as a headless browser starts in place of the window that cannot be shown, the refusal a request
  // for a window meets (and none once that start has ended): such a request, made while the start holds the
  // client, is answered at once rather than after the start.
  std::function<void(std::optional<std::string>)> tell_headless_start;
  // What a launch did that the next tool answer tells: a headless start where a window was asked for, a
  // new browser in place of one that had closed.
  std::optional<std::string> launch_note;
  // What became of a current tab that was closed in the browser (by the user, in its window), for the
  // answer of the call that met it.
  std::optional<std::string> page_note;
  // The one configuration every connection of this client is opened with.
  HandlerConfig handler_config;
  // Where the screen size of a headed window comes from, and the launch's waits.
  MonitorLister monitor_lister = list_monitors;
  LaunchTunables tunables;
  std::chrono::milliseconds page_load_budget = kPageLoadBudget;
  // How long the browser has to list its tabs, and to open or attach the one taken up as the current page.
  std::chrono::milliseconds page_target_budget = kPageTargetBudget;
  // How long the held connection has to answer before it is taken for not answering.
  std::chrono::milliseconds liveness_probe_budget = kLivenessProbeBudget;
  // How long a browser with windows that could open no tab has to end its connection (kQuitBound).
  std::chrono::milliseconds quit_bound = kQuitBound;
  // Every request of every page this client drives is held to it (none: requests are not intercepted).
  RequestCheck request_check;
  // The check in its place for a browser whose connections do not go out through the egress proxy (the
  // user's own): it judges what a name stands for at the request (none: request_check serves).
  RequestCheck direct_request_check;
  // Every connection of the browser this client launches goes out through a proxy of the program's own held
  // to these rules (none: the browser connects by itself). The proxy starts with the first launch and lives
  // as long as the client; what it refuses is told in `egress_notes`, which the pages' operations read
  // beside their own notes.
  std::optional<net::EgressRules> egress_rules;
  std::shared_ptr<net::EgressProxy> egress_proxy;
  std::shared_ptr<PageNotes> egress_notes = std::make_shared<PageNotes>();
  // What the pages asked for: a refusal of the proxy reaches the notes only when a page asked for that host
  // and port (the browser's own connections are its own business).
  std::shared_ptr<PageRequests> page_requests = std::make_shared<PageRequests>();
  // The rules of each scope (none: request_check, direct_request_check and the egress rules serve all).
  ScopeRulesFor scope_rules;

  // ---- launch ----
  // Makes sure the client holds a connection that serves commands: keeps a live one, re-uses the managed
  // browser already running on the profile (a headless one gives way when a headed one is asked for), or
  // starts a new one. Opens no page.
  awaitable<BrowserResult<void>> launch(bool headless);
  // A headed browser where a window can be shown on this desktop, else a headless one; the first answer of
  // a headless browser started so tells why it has no window. The user's own browser is attached as it runs.
  awaitable<BrowserResult<void>> launch_headed_where_possible();
  // Why the managed browser cannot be a window here, or none: as root (Chromium keeps no window with its
  // sandbox on), no display set or none answering, or a visible browser's sandbox that failed to start.
  // A headed launch that would need one fails with this reason and leaves a headless browser as it is.
  std::optional<std::string> window_refusal() const;
  // Alive when the connection answers; else ProcessAlive while the browser process runs (or cannot be
  // tested), Dead when it is gone. A connection whose reading side has ended is Dead: it can serve nothing.
  awaitable<ConnectionLiveness> classify_connection_liveness();
  // Attaches to the browser the profile's DevToolsActivePort names (3 s to connect, 3 s for its targets).
  awaitable<BrowserResult<void>> try_attach();
  // Whether the connected browser runs headless ("HeadlessChrome" in its user agent), within 3 s.
  awaitable<BrowserResult<bool>> probe_headless_instance();
  static std::optional<std::uint16_t> devtools_port_of(const std::filesystem::path& dir);

  // ---- the user's own browser ----
  // Attaches to external_cdp_url; when that fails, finds the identity's browser on another port (healing
  // external_cdp_url) and attaches there. Failures carry the user-facing texts of attach_failure_message.
  awaitable<BrowserResult<void>> attach_external();
  // Reads `address`/json/version (no proxy, 5 s) and connects to the WebSocket it names (5 s), which must
  // be on the endpoint's own host.
  awaitable<BrowserResult<void>> try_attach_external(std::string address);

  // ---- scopes ----
  // Makes `scope` the one the next operations work in: its pages in a browser context of its own (behind a
  // listener of the egress proxy held to its rules), "" the shared one (the user's own browser: a context
  // of the agent's, behind the proxy; the managed browser: its default context). Each scope keeps its own
  // current page; no page of another scope is offered to it.
  void enter_scope(std::string scope);
  const std::string& scope() const { return scope_; }
  // Whether a target of the browser context `context_id` is a page of the current scope.
  bool scope_holds(std::string_view context_id) const;
  // The browser context made for `scope` ("" for the default one); none while its pages need one of their
  // own that is not made yet (they have opened no page).
  std::optional<std::string> made_context(const std::string& scope) const;
  // The browser context of the current scope ("" for the default one), made with its proxy on first use.
  awaitable<BrowserResult<std::string>> scope_context();
  // The egress proxy, started once (none without egress rules): its first listener's port.
  BrowserResult<std::optional<std::uint16_t>> ensure_egress();

  // ---- pages ----
  // The current page; without one, a blank tab of the browser taken over or a new blank page, set up. A
  // current page whose tab was closed in the browser is left first (leave_closed_page).
  awaitable<BrowserResult<std::shared_ptr<BrowserPage>>> get_or_create_page();
  // When the current page's tab is no longer open in the browser: the tab of this scope used last that
  // still is becomes the current page, else there is none (the next page call opens one); page_note says
  // so. A browser that does not list its tabs is left to the operation that meets it.
  awaitable<void> leave_closed_page();
  // Opens `url` in the current page and waits for its load (page_load_budget); answers its title and
  // address, with a note when it was still loading.
  awaitable<BrowserResult<std::string>> navigate(std::string url);
  // The value of `expression` in the current page; one that contains "await" runs inside an async
  // function, and a promise is awaited.
  awaitable<BrowserResult<Json>> evaluate(std::string expression);
  // Makes a new tab (or a blank one re-used, then navigated) at `url` the current page; its target id.
  awaitable<BrowserResult<std::string>> new_tab(std::string url);
  // Makes the tab `target_id` the current page.
  awaitable<BrowserResult<void>> switch_tab(std::string target_id);
  // Drops the connection without closing the browser, ends a launched browser, launches again in the last
  // mode and sets up a first page.
  awaitable<BrowserResult<void>> reconnect();
  // Brings the current page's window to the front, restarting the browser once when its connection broke.
  awaitable<BrowserResult<void>> bring_to_front();

  // ---- page set-up ----
  static awaitable<BrowserResult<void>> inject_anti_detection(CdpPage& page);
  // Points the browser's downloads at download_dir; a refusal is kept in download_warning, not returned.
  awaitable<BrowserResult<void>> configure_download_dir();
  // configure_download_dir unless the browser has already accepted it on this connection.
  awaitable<void> ensure_download_behavior();
  // Why the current scope's downloads do not land in download_dir, if they do not: the browser-wide
  // refusal (download_warning), or the refusal of the scope's own browser context.
  std::optional<std::string> download_notice() const;
  // Whether the browser's own session tells of the downloads of `page` (Browser.downloadWillBegin and
  // Browser.downloadProgress with the file's path): the browser took the download folder of its context
  // on the page's connection.
  bool download_events_told(const BrowserPage& page) const;

  // ---- process and connection tests ----
  // Whether the browser this client launched still runs; none when it launched none.
  std::optional<bool> child_process_alive();
  // True when the connection answers Browser.getVersion within 3 s. A connection whose reading side has
  // ended is dead without asking.
  awaitable<bool> is_connection_alive();
  // Whether 127.0.0.1:`port` accepts a TCP connection within `budget_ms`; nothing is sent.
  static awaitable<bool> loopback_port_alive(std::uint64_t budget_ms, std::uint16_t port);

  // Asks the browser to close (5 s; never the user's own), drops the connection, the page and the
  // per-connection flags and a sandbox refusal learned for it, and ends a browser this client started
  // (kill, then at most 5 s for its exit). Never fails.
  awaitable<void> close();

  // ---- configuration from the environment ----
  // VELKOR_MCP_BROWSER_CDP_URL trimmed, without trailing "/"; none when unset, not UTF-8 or blank.
  static std::optional<std::string> external_cdp_url_from_env();
  // VELKOR_BROWSER_EXE_PATH, VELKOR_BROWSER_NAME and VELKOR_BROWSER_USER_DATA_DIR, trimmed, blank as unset;
  // none without an executable path.
  static std::optional<ExternalIdentity> external_identity_from_env();

 private:
  BrowserClient() = default;
  // Forgets the connection and its per-connection state and ends a launched browser, asking nothing.
  void forget_connection();
  // Makes `cdp` the current page and prepares it (DOM, anti-detection script, its watcher).
  awaitable<std::shared_ptr<BrowserPage>> adopt_page(CdpPage cdp);
  // Adds a tab to `pages` (once; the oldest give way past a bound).
  void keep_page(const std::shared_ptr<BrowserPage>& taken);
  // The rules of a scope: scope_rules, else the client's own checks.
  ScopeRules rules_of(const std::string& scope) const;
  // The scopes of this connection: the browser context each made (none yet: not made), its current page.
  struct ScopeState {
    std::optional<std::string> context_id;
    std::shared_ptr<BrowserPage> page;
    // The browser took the context's download folder; until then each tab opened or switched to asks again.
    bool downloads_set = false;
    // Why the context's downloads do not go to download_dir (the browser refused), for the download listing.
    std::optional<std::string> downloads_refused;
  };
  std::map<std::string, ScopeState> scopes_;
  std::string scope_;
  // The current tab was closed and no other took its place: the page opened next is named in page_note.
  bool closed_tab_unreplaced_ = false;
  // The proxy's listener of each conversation's scope, which outlives a connection as the proxy does.
  std::map<std::string, std::uint16_t> scope_ports_;
  std::shared_ptr<ContextChecks> context_checks_;
  // Sets downloads of a context made for a scope into the download folder, until the browser takes it.
  awaitable<void> set_context_downloads(BrowserPage& page);
  // Starts the watcher of a page once per connection and session.
  awaitable<void> watch(BrowserPage& page);
  std::vector<std::string> watched_sessions_;
  const CdpConnection* watched_connection_ = nullptr;
  // The connection whose download events are watched (one watcher per connection, on the browser's session).
  const CdpConnection* download_watch_connection_ = nullptr;
  awaitable<void> watch_connection_downloads(const std::shared_ptr<CdpConnection>& connection);
  std::shared_ptr<PageNotes> connection_notes_;
};

// The refusal the page's watcher or the egress proxy noted since the notes were last read ("… refused: …"):
// the last that names `host`, else the last; taken out of the notes, the other notes stay. None when nothing
// was refused.
std::optional<std::string> take_refusal(BrowserPage& page, std::string_view host = {});

// An address and a title as the page map's first line shows them: at most 300 and 200 characters, a
// longer one cut with "…".
std::string shown_address(std::string_view url);
std::string shown_title(std::string_view title);

// The user-facing text of a failed attach to the user's own browser.
std::string attach_failure_message(std::string_view address, const std::optional<ExternalIdentity>& identity,
                                   const std::optional<ExternalHeal>& heal);

// Looks for the identity's running browser (only its own profile, when it names one) on the loopback ports
// its command lines name, and answers the first port whose /json/version answers.
awaitable<ExternalHeal> heal_external_endpoint(ExternalIdentity identity, std::filesystem::path proc = "/proc");

// The product text of a DevTools endpoint at `base` ("unknown" when it gives none); none when it is not one
// or does not answer within 2 s. No proxy is ever used.
awaitable<std::optional<std::string>> probe_cdp_version(std::string base);

// A /json/version answer as read.
struct JsonVersion {
  std::optional<std::string> ws_url;  // webSocketDebuggerUrl, when it is text
  std::string browser;                // Browser, "unknown" when it is not text
};
// The body parsed (bounded); the JSON error's text otherwise. Not an object reads as neither member.
std::expected<JsonVersion, std::string> read_json_version(std::string_view body);

// Whether the WebSocket address `ws_url` is on the host of `endpoint` (loopback names counting as one).
bool same_endpoint_host(std::string_view endpoint, std::string_view ws_url);

// Kills the main browser processes running on `profile_dir` and lets them settle for `settle`; fails when
// there is none.
awaitable<BrowserResult<void>> kill_chrome_for_profile(const std::filesystem::path& profile_dir,
                                                       std::chrono::milliseconds settle = kUpgradeSettle);

// Removes those of `lockfile`, `SingletonLock` and `SingletonSocket` that exist (after following links) as
// files; the rest of the profile is untouched. Never fails.
void remove_stale_profile_locks(const std::filesystem::path& profile_dir);

// The process `SingletonLock` names ("<host>-<pid>") when it is on this host and is a running main browser
// process whose --user-data-dir is `profile_dir`.
std::optional<pid_t> live_profile_lock_holder(const std::filesystem::path& profile_dir);

// Lists the browser's existing targets (3 s) after an attach of kind `what`; a failure is only logged.
awaitable<void> list_targets_after_attach(std::shared_ptr<CdpConnection> browser, std::string_view what);

// A DevTools client error as the library's error: failures of the connection itself are Connection, the
// rest (an error answer, an unreadable reply, a time-out) Execution; the text is the error's own.
BrowserError cdp_err(const CdpError& e);

// Starts the task that reads the connection until it ends, on `executor`, and returns at once. Its end is
// logged: ERROR when the connection broke, WARN when it was closed; not while `unheard` holds true (a
// browser still starting, whose failure its start-up tells).
void spawn_cdp_handler(const boost::asio::any_io_executor& executor, CdpHandler handler,
                       std::shared_ptr<const std::atomic<bool>> unheard = nullptr);

// Opens a connection to `url` with `config` within `budget` and starts its reading task on the caller's
// executor.
awaitable<CdpResult<std::shared_ptr<CdpConnection>>> connect_and_pump(std::string url, HandlerConfig config,
                                                                      std::chrono::milliseconds budget);

}  // namespace velkor::browser
