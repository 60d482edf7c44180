#pragma once
// The one browser client of the process, behind an asynchronous lock that every user holds for a whole
// operation (launch included), and the runtime all browser work runs on.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <mutex>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "browser/async_mutex.hpp"
#include "browser/client.hpp"
#include "browser/shared_entry.hpp"

namespace velkor {
class Runtime;
}

namespace velkor::browser::shared {

inline constexpr std::chrono::milliseconds kSlotWait{30000};

// The browser area's own runtime, started on first use and kept for the life of the process. Callers
// that are not coroutines run browser operations on it with a bounded blocking wait.
Runtime& runtime();

class ClientLease;

// How get_or_launch starts the managed browser: headless, headed, or headed where a window can be shown on
// this desktop and headless elsewhere (BrowserClient::launch_headed_where_possible).
enum class LaunchMode { Headless, Headed, HeadedWherePossible };

// The slot of the shared client: empty until the first get_or_launch creates the client.
class SharedClient {
 public:
  SharedClient() = default;
  explicit SharedClient(ChromeSearch search, std::chrono::milliseconds wait = kSlotWait)
      : search_(std::move(search)), wait_(wait) {}

  // The check every request of the slot's browser is held to, for the browser tools and the page render
  // alike; set once, before the first launch. Without one the page render does not run.
  // `direct` judges the requests of a browser the egress proxy does not carry (the user's own).
  void set_request_check(RequestCheck check, RequestCheck direct = {});
  bool has_request_check() const;
  // The rules of the proxy every connection of the slot's managed browser goes out through; set once,
  // before the first launch. Without them the page render does not run.
  void set_egress(net::EgressRules rules);
  bool has_egress() const;
  // The rules of each scope's pages (a conversation's that was let reach pages of this machine or the local
  // network; "" the shared one's, which are the request check's and the egress rules'); set once, before
  // the first launch.
  void set_scope_rules(ScopeRulesFor rules);

  // Ends the client (closing nothing in the browser) once no coroutine can use it any more: the process
  // is ending and the runtime is stopped.
  void release_client();

 private:
  friend class ClientLease;
  friend boost::asio::awaitable<std::expected<ClientLease, std::string>> hold(std::shared_ptr<SharedClient> slot);
  friend boost::asio::awaitable<std::expected<ClientLease, std::string>> get_or_launch(
      std::shared_ptr<SharedClient> slot, LaunchMode mode);
  ChromeSearch search_;
  std::chrono::milliseconds wait_ = kSlotWait;
  AsyncMutex mutex_;
  std::optional<BrowserClient> client_;  // touched only while mutex_ is held
  // While the client starts a headless browser in place of a window that cannot be shown: the refusal a
  // request for a window meets, answered without waiting for the slot.
  struct HeadlessStart {
    std::mutex mutex;
    std::optional<std::string> refusal;
  };
  std::shared_ptr<HeadlessStart> headless_start_ = std::make_shared<HeadlessStart>();
  mutable std::mutex check_mutex_;
  RequestCheck check_;
  RequestCheck direct_check_;
  std::optional<net::EgressRules> egress_;
  ScopeRulesFor scope_rules_;
};

// Exclusive use of the shared client; released when it goes.
class ClientLease {
 public:
  ClientLease() = default;
  ClientLease(std::shared_ptr<SharedClient> slot, AsyncLock lock) : slot_(std::move(slot)), lock_(std::move(lock)) {}
  // None when the slot holds no client.
  BrowserClient* client() const { return slot_ && slot_->client_ ? &*slot_->client_ : nullptr; }
  std::optional<BrowserClient>& slot_client() const { return slot_->client_; }

 private:
  std::shared_ptr<SharedClient> slot_;  // outlives the lock on its mutex (members go in reverse order)
  AsyncLock lock_;
};

// Waits (bounded by the slot's wait) for the slot and answers the hold, creating and launching nothing; or
// the busy text.
boost::asio::awaitable<std::expected<ClientLease, std::string>> hold(std::shared_ptr<SharedClient> slot);

// Waits (bounded by the slot's wait) for the slot, creates its client when it has none, launches it in
// `mode` (or with `headless`) and answers the hold; or the user-facing text of what failed.
boost::asio::awaitable<std::expected<ClientLease, std::string>> get_or_launch(std::shared_ptr<SharedClient> slot,
                                                                              LaunchMode mode);
boost::asio::awaitable<std::expected<ClientLease, std::string>> get_or_launch(std::shared_ptr<SharedClient> slot,
                                                                              bool headless);
boost::asio::awaitable<std::expected<ClientLease, std::string>> get_or_launch(bool headless);

// The reason a page render gives when the shared client could not be had: the launch's text `t`, named
// for what a user can do about it (no browser, an engine the protocol layer does not speak, a browser that
// did not start), or `t` itself.
std::string render_unavailable(std::string t);

// The page text a browser renders at `url`, at most `max_chars` UTF-16 units (a cut never splits a character
// outside the Basic Multilingual Plane: it is made before it): the shared client launched headless, the page
// navigated, two seconds for its scripts, the body's text read. An error text otherwise.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_via_browser(std::shared_ptr<SharedClient> slot,
                                                                                  std::string url,
                                                                                  std::uint64_t max_chars);

}  // namespace velkor::browser::shared
