#define VLOG_TARGET "velkor_browser::client"
#include "browser/shared.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/asio_runtime.hpp"
#include "utils/log.hpp"

namespace velkor::browser::shared {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kScriptSettle{2000};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// What a failed launch means for a page render, by the words of its text.
std::string render_unavailable(std::string t) {
  if (contains(t, "Chrome not found")) {
    return "CDP browser rendering unavailable: no Chrome/Chromium/Edge installed. Install a Chromium-based browser or "
           "use direct HTTP fetch.";
  }
  if (contains(t, "Failed to deserialize") || contains(t, "WebSocket") || contains(t, "WS Connection")) {
    return "CDP browser rendering unavailable: browser engine version mismatch (the installed Chrome/Edge version is "
           "incompatible with the CDP protocol layer). Use direct HTTP fetch as fallback.";
  }
  if (contains(t, "Connection refused") || contains(t, "timed out")) {
    return "CDP browser rendering unavailable: browser process failed to start (" + t + ").";
  }
  return t;
}

namespace {

// The runtime and the process-wide slot live and end together. The slot's client holds sockets and timers
// of the runtime's io_context, so it must go while that context still exists; two function-local statics
// would end in the reverse order of their first use, which is the wrong one whenever the slot was asked for
// before the runtime (as every tool registration does).
struct BrowserArea {
  Runtime rt{2};
  std::shared_ptr<SharedClient> slot = std::make_shared<SharedClient>();
  ~BrowserArea() {
    // No worker resumes a coroutine that uses the client any more; then the client goes, its connection's
    // socket with it, while the io_context is still there. Holders of the slot elsewhere keep an empty one.
    rt.stop();
    slot->release_client();
  }
};

BrowserArea& area() {
  static BrowserArea a;
  return a;
}

}  // namespace

Runtime& runtime() {
  Runtime& rt = area().rt;
  static std::once_flag started;
  std::call_once(started, [&rt] {
    if (auto s = rt.start(); !s) VLOG_ERROR("[Browser] browser runtime did not start: {}", s.error().to_string());
  });
  return rt;
}

std::shared_ptr<SharedClient> shared_client() { return area().slot; }

void SharedClient::release_client() { client_.reset(); }

void SharedClient::set_request_check(RequestCheck check, RequestCheck direct) {
  std::lock_guard lock(check_mutex_);
  check_ = std::move(check);
  direct_check_ = std::move(direct);
}

bool SharedClient::has_request_check() const {
  std::lock_guard lock(check_mutex_);
  return static_cast<bool>(check_);
}

void SharedClient::set_egress(net::EgressRules rules) {
  std::lock_guard lock(check_mutex_);
  egress_ = std::move(rules);
}

void SharedClient::set_scope_rules(ScopeRulesFor rules) {
  std::lock_guard lock(check_mutex_);
  scope_rules_ = std::move(rules);
}

bool SharedClient::has_egress() const {
  std::lock_guard lock(check_mutex_);
  return egress_.has_value();
}

asio::awaitable<std::expected<ClientLease, std::string>> hold(std::shared_ptr<SharedClient> slot) {
  auto locking = slot->mutex_.lock(slot->wait_);
  auto lock = co_await std::move(locking);
  if (!lock.owns()) {
    co_return std::unexpected(fmt::format(
        "Browser automation is busy: another operation in this process has held the shared browser client for over "
        "{}s; retry later.",
        std::chrono::duration<double>(slot->wait_).count()));
  }
  co_return ClientLease(std::move(slot), std::move(lock));
}

asio::awaitable<std::expected<ClientLease, std::string>> get_or_launch(std::shared_ptr<SharedClient> slot,
                                                                       LaunchMode mode) {
  // A window asked for while the client starts a headless browser because none can be shown: that start
  // may hold the slot for as long as a browser takes to start, and would end in the same refusal.
  if (mode == LaunchMode::Headed) {
    std::lock_guard starting(slot->headless_start_->mutex);
    if (slot->headless_start_->refusal) co_return std::unexpected("Failed to launch browser: " + *slot->headless_start_->refusal);
  }
  auto take = hold(slot);
  auto lease = co_await std::move(take);
  if (!lease) co_return lease;
  // The slot stays held through creation and launch: launches never overlap.
  if (!slot->client_) {
    auto created = BrowserClient::create(slot->search_);
    if (!created) co_return std::unexpected("Browser automation unavailable: " + created.error().to_string());
    slot->client_.emplace(std::move(*created));
  }
  {
    std::lock_guard check_lock(slot->check_mutex_);
    slot->client_->request_check = slot->check_;
    slot->client_->direct_request_check = slot->direct_check_;
    slot->client_->egress_rules = slot->egress_;
    slot->client_->scope_rules = slot->scope_rules_;
  }
  slot->client_->tell_headless_start = [start = slot->headless_start_](std::optional<std::string> refusal) {
    std::lock_guard told(start->mutex);
    start->refusal = std::move(refusal);
  };
  BrowserResult<void> launched;
  if (mode == LaunchMode::HeadedWherePossible) {
    auto launch = slot->client_->launch_headed_where_possible();
    launched = co_await std::move(launch);
  } else {
    auto launch = slot->client_->launch(mode == LaunchMode::Headless);
    launched = co_await std::move(launch);
  }
  if (!launched) co_return std::unexpected("Failed to launch browser: " + launched.error().to_string());
  co_return lease;
}

asio::awaitable<std::expected<ClientLease, std::string>> get_or_launch(std::shared_ptr<SharedClient> slot,
                                                                       bool headless) {
  return get_or_launch(std::move(slot), headless ? LaunchMode::Headless : LaunchMode::Headed);
}

asio::awaitable<std::expected<ClientLease, std::string>> get_or_launch(bool headless) {
  return get_or_launch(shared_client(), headless);
}

asio::awaitable<std::expected<std::string, std::string>> fetch_via_browser(std::shared_ptr<SharedClient> slot,
                                                                           std::string url, std::uint64_t max_chars) {
  // A page's scripts and redirects reach whatever the browser can: without the address guard on every
  // request, the render would hand private endpoints' answers to the model.
  if (!slot->has_request_check() || !slot->has_egress()) {
    co_return std::unexpected(std::string(
        "CDP browser rendering unavailable: the managed browser's requests are not held to the address guard"));
  }
  auto get = get_or_launch(std::move(slot), true);
  auto lease = co_await std::move(get);
  if (!lease) co_return std::unexpected(render_unavailable(std::move(lease.error())));
  BrowserClient* client = lease->client();
  if (client == nullptr) co_return std::unexpected(std::string("browser client unavailable"));
  // A render reaches what no conversation was let reach: the shared scope's pages.
  client->enter_scope({});
  auto go = client->navigate(url);
  if (auto went = co_await std::move(go); !went) co_return std::unexpected("browser navigate failed: " + went.error().to_string());
  // Pages that build their text by script get a moment to do so after the load.
  asio::steady_timer settle(co_await asio::this_coro::executor, kScriptSettle);
  boost::system::error_code ec;
  co_await settle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // A page that moved on by itself (a refresh, a script) to an address that was refused shows the browser's
  // error page, whose text is no page's.
  auto where = client->evaluate("location.href");
  auto at = co_await std::move(where);
  if (at && at->is_string() && at->get<std::string>().starts_with("chrome-error:")) {
    std::optional<std::string> refusal;
    if (client->page) refusal = take_refusal(*client->page);
    co_return std::unexpected(refusal ? *refusal : std::string("the page ended on the browser's error page"));
  }
  // The text is cut at `max_chars` UTF-16 units; a cut that would fall between the two halves of a
  // character outside the Basic Multilingual Plane is made before it. Half a character is no text: the
  // browser would send it as a lone surrogate escape, which no JSON reader takes, and the reply would be lost.
  auto read = client->evaluate(fmt::format(
      "(function() {{\n                const text = document.body.innerText || '';\n"
      "                let end = {};\n"
      "                if (end > 0 && end < text.length) {{\n"
      "                    const unit = text.charCodeAt(end - 1);\n"
      "                    if (unit >= 0xD800 && unit <= 0xDBFF) end -= 1;\n"
      "                }}\n"
      "                return text.substring(0, end);\n            }})()",
      max_chars));
  auto text = co_await std::move(read);
  if (!text) co_return std::unexpected("browser evaluate failed: " + text.error().to_string());
  co_return text->is_string() ? text->get<std::string>() : std::string();
}

std::expected<std::string, std::string> render_page_text(std::string_view url, std::uint64_t max_chars,
                                                         std::stop_token stop) {
  if (stop.stop_requested()) return std::unexpected(std::string("browser render cancelled"));
  auto rendered = runtime().block_on(fetch_via_browser(shared_client(), std::string(url), max_chars), kRenderBound);
  if (!rendered) return std::unexpected("browser render failed: " + rendered.error().to_string());
  return std::move(*rendered);
}

}  // namespace velkor::browser::shared
