#define VLOG_TARGET "velkor_browser::client"
// The page operations of the client: the current page taken or opened and set up, navigation with a
// bounded wait for the load, evaluation, tabs, reconnect and bringing the window to the front; and the
// set-up every new page gets (anti-detection script, download folder).

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <fmt/format.h>

#include "browser/cdp_commands.hpp"
#include "browser/client.hpp"
#include "browser/download_watch.hpp"
#include "net/url.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser {

namespace {

constexpr std::chrono::milliseconds kPageInfoBudget{5000};

BrowserResult<void> succeeded() { return {}; }

std::string shown_cut(std::string_view text, std::size_t most) {
  if (char_count(text) <= most) return std::string(text);
  return std::string(take_chars(text, most - 1)) + "…";
}

// The title and address of a page, empty when it does not tell within the budget.
awaitable<std::pair<std::string, std::string>> page_identity(CdpPage& page) {
  auto op = cdp::evaluate(page, "[document.title, location.href]", kPageInfoBudget);
  auto r = co_await std::move(op);
  std::pair<std::string, std::string> out;
  if (r && !r->exception && r->value.is_array() && r->value.size() == 2) {
    if (r->value[0].is_string()) out.first = r->value[0].get<std::string>();
    if (r->value[1].is_string()) out.second = r->value[1].get<std::string>();
  }
  co_return out;
}

// Whether `url` is the browser's own New Tab page: the one a headed browser opens its first window with,
// or one the user opened. Nobody's page, so it is taken over as a blank one is.
bool new_tab_page(std::string_view url) {
  return url.starts_with("chrome://newtab") || url.starts_with("chrome://new-tab-page");
}

// The first blank page tab of the browser other than `skip` among those `holds` (an unreadable address
// counts as blank when `unreadable_is_blank`; the New Tab page is blank).
awaitable<BrowserResult<std::optional<std::string>>> blank_tab(CdpConnection& browser, std::string skip,
                                                               bool unreadable_is_blank,
                                                               std::function<bool(std::string_view)> holds,
                                                               std::chrono::milliseconds budget) {
  auto list = cdp::get_targets(browser, budget);
  auto targets = co_await std::move(list);
  if (!targets) co_return std::unexpected(cdp_err(targets.error()));
  for (const auto& t : *targets) {
    const bool blank = t.url == "about:blank" || new_tab_page(t.url) || (unreadable_is_blank && t.url.empty());
    if (t.type == "page" && blank && t.target_id != skip && holds(t.browser_context_id)) co_return t.target_id;
  }
  co_return std::nullopt;
}

// Whether the browser lists a page tab `id` among `targets`.
bool open_tab(const std::vector<cdp::TargetInfo>& targets, const std::string& id) {
  return std::ranges::any_of(targets, [&](const cdp::TargetInfo& t) { return t.type == "page" && t.target_id == id; });
}

}  // namespace

std::string shown_address(std::string_view url) { return shown_cut(url, 300); }
std::string shown_title(std::string_view title) { return shown_cut(title, 200); }

std::optional<std::string> take_refusal(BrowserPage& page, std::string_view host) {
  std::optional<std::string> refusal;
  bool named = false;  // the refusal kept names `host`
  const auto is_refusal = [](const std::string& note) { return note.find(" refused: ") != std::string::npos; };
  const auto keep = [&](std::string& note) {
    const bool names = !host.empty() && note.find(host) != std::string::npos;
    if (named && !names) return;
    refusal = std::move(note);
    named = names;
  };
  for (std::string& note : page.notes->take()) {
    if (is_refusal(note)) keep(note);
  }
  if (page.connection_notes) {
    // The connection's other notes (of popups, of other pages) stay for the operation that reads them.
    std::vector<std::string> others;
    for (std::string& note : page.connection_notes->take()) {
      if (is_refusal(note)) {
        keep(note);
      } else {
        others.push_back(std::move(note));
      }
    }
    for (std::string& note : others) page.connection_notes->add(std::move(note));
  }
  return refusal;
}

Json BrowserSetDownloadBehavior::to_params() const {
  Json params = Json::object();
  params["behavior"] = behavior;
  if (download_path) params["downloadPath"] = *download_path;
  if (events_enabled) params["eventsEnabled"] = *events_enabled;
  return params;
}

awaitable<BrowserResult<void>> BrowserClient::inject_anti_detection(CdpPage& page) {
  auto add = cdp::add_script_on_new_document(page, std::string(kAntiDetectionScript));
  if (auto added = co_await std::move(add); !added) co_return std::unexpected(cdp_err(added.error()));
  auto run = cdp::evaluate(page, std::string(kAntiDetectionScript));
  if (auto ran = co_await std::move(run); !ran) co_return std::unexpected(cdp_err(ran.error()));
  co_return succeeded();
}

awaitable<void> BrowserClient::watch_connection_downloads(const std::shared_ptr<CdpConnection>& connection) {
  if (download_watch_connection_ == connection.get()) co_return;
  // The folder is set on the browser's own session, which neither a closed tab takes the setting away from
  // nor misses the downloads of another tab: its download events are watched before it asks.
  watch_downloads(co_await boost::asio::this_coro::executor, CdpPage(connection, {}, {}), download_dir);
  download_watch_connection_ = connection.get();
}

bool BrowserClient::download_events_told(const BrowserPage& target) const {
  if (download_watch_connection_ != target.cdp.connection().get()) return false;
  if (target.context_id.empty()) return download_setup_done && download_dir_confirmed;
  const auto it = scopes_.find(target.scope);
  return it != scopes_.end() && it->second.downloads_set;
}

awaitable<BrowserResult<void>> BrowserClient::configure_download_dir() {
  if (!page) co_return std::unexpected(BrowserError::no_page());
  auto current = page;
  auto locking = current->mutex.lock();
  auto held = co_await std::move(locking);
  std::error_code ignored;
  std::filesystem::create_directories(download_dir, ignored);
  const std::string path_text = sanitize_utf8(download_dir.native());
  const std::shared_ptr<CdpConnection> connection = current->cdp.connection();
  co_await watch_connection_downloads(connection);
  const BrowserSetDownloadBehavior command{"allow", path_text, true};
  auto send = connection->send(std::string(BrowserSetDownloadBehavior::kMethod), command.to_params());
  auto sent = co_await std::move(send);
  if (!sent) {
    const std::string reason = sent.error().to_string();
    VLOG_WARN("[Browser] Failed to set download dir via CDP: {}. Downloads will use Chrome default.", reason);
    download_warning = fmt::format(
        "download directory could not be configured via CDP ({}); downloads land in Chrome's default download folder, "
        "not {}",
        reason, download_dir.string());
    download_setup_done = true;
    download_dir_confirmed = false;
  } else {
    VLOG_INFO("[Browser] Download dir set to: {}", path_text);
    download_setup_done = true;
    download_dir_confirmed = true;
    download_warning.reset();
  }
  co_return succeeded();
}

awaitable<void> BrowserClient::ensure_download_behavior() {
  if (download_setup_done && download_dir_confirmed) co_return;
  auto op = configure_download_dir();
  if (auto done = co_await std::move(op); !done) {
    VLOG_WARN("[Browser] ensure_download_behavior failed: {}", done.error().to_string());
  }
}

ScopeRules BrowserClient::rules_of(const std::string& scope) const {
  if (scope_rules) return scope_rules(scope);
  return ScopeRules{request_check, direct_request_check, egress_rules ? egress_rules->judge : net::EgressJudge()};
}

void BrowserClient::enter_scope(std::string scope) {
  if (scope == scope_) return;
  closed_tab_unreplaced_ = false;
  scopes_[scope_].page = std::move(page);
  scope_ = std::move(scope);
  page = scopes_[scope_].page;
}

namespace {

// Whether the pages of `scope` open in a browser context of their own: a conversation's, always; the shared
// one's in the user's own browser, so that they go out through the proxy and never among the user's tabs.
bool own_context(const BrowserClient& c, const std::string& scope) {
  return !scope.empty() || (c.external_cdp_url.has_value() && c.egress_rules.has_value());
}

}  // namespace

bool BrowserClient::scope_holds(std::string_view context_id) const {
  const auto it = scopes_.find(scope_);
  if (own_context(*this, scope_)) {
    return it != scopes_.end() && it->second.context_id && !it->second.context_id->empty() &&
           *it->second.context_id == context_id;
  }
  // The browser's default context: every page not in a context made for a scope.
  return std::ranges::none_of(scopes_, [&](const auto& entry) {
    return entry.second.context_id && !entry.second.context_id->empty() && *entry.second.context_id == context_id;
  });
}

std::optional<std::string> BrowserClient::made_context(const std::string& scope) const {
  if (!own_context(*this, scope)) return std::string();
  const auto it = scopes_.find(scope);
  if (it == scopes_.end()) return std::nullopt;
  return it->second.context_id;
}

awaitable<BrowserResult<std::string>> BrowserClient::scope_context() {
  if (const auto known = scopes_.find(scope_); known != scopes_.end() && known->second.context_id) {
    co_return *known->second.context_id;
  }
  if (!own_context(*this, scope_)) {
    scopes_[scope_].context_id = std::string();
    co_return std::string();
  }
  if (!browser) co_return std::unexpected(BrowserError::not_started());
  // The context's way out: the proxy's first listener for the shared scope, a listener of its own held to
  // the scope's rules for a conversation's.
  auto first = ensure_egress();
  if (!first) co_return std::unexpected(first.error());
  std::optional<std::uint16_t> proxy;
  if (*first) {
    if (scope_.empty()) {
      proxy = **first;
    } else if (const auto known = scope_ports_.find(scope_); known != scope_ports_.end()) {
      proxy = known->second;
    } else {
      auto listened = egress_proxy->listen(rules_of(scope_).judge);
      if (!listened) co_return std::unexpected(BrowserError::launch(listened.error()));
      proxy = *listened;
      scope_ports_.emplace(scope_, *listened);
    }
  }
  Json params{{"disposeOnDetach", true}};
  if (proxy) {
    params["proxyServer"] = fmt::format("http://127.0.0.1:{}", *proxy);
    // Loopback too goes through the proxy, whose judge knows what the scope may reach there.
    params["proxyBypassList"] = "<-loopback>";
  }
  auto handle = browser;
  auto make = handle->send("Target.createBrowserContext", std::move(params), {}, kPageTargetBudget);
  auto made = co_await std::move(make);
  if (!made) co_return std::unexpected(cdp_err(made.error()));
  const std::string id = made->is_object() ? made->value("browserContextId", std::string()) : std::string();
  if (id.empty()) co_return std::unexpected(BrowserError::execution("Target.createBrowserContext answered no context"));
  scopes_[scope_].context_id = id;
  if (context_checks_) context_checks_->add(id, noting(rules_of(scope_).check, page_requests));
  VLOG_INFO("[Browser] the pages of {} open in a browser context of their own{}",
            scope_.empty() ? std::string("the agent") : "a conversation",
            proxy ? fmt::format(", behind the proxy at 127.0.0.1:{}", *proxy) : std::string());
  co_return id;
}

awaitable<void> BrowserClient::set_context_downloads(BrowserPage& target) {
  if (target.context_id.empty()) co_return;
  ScopeState& state = scopes_[target.scope];
  if (state.downloads_set) co_return;
  std::error_code ignored;
  std::filesystem::create_directories(download_dir, ignored);
  const std::shared_ptr<CdpConnection> connection = target.cdp.connection();
  co_await watch_connection_downloads(connection);
  Json params = BrowserSetDownloadBehavior{"allow", sanitize_utf8(download_dir.native()), true}.to_params();
  params["browserContextId"] = target.context_id;
  auto send = connection->send(std::string(BrowserSetDownloadBehavior::kMethod), std::move(params));
  auto sent = co_await std::move(send);
  // The scope may have been left meanwhile; its state is looked up again.
  ScopeState& now = scopes_[target.scope];
  if (!sent) {
    const std::string reason = sent.error().to_string();
    VLOG_WARN("[Browser] downloads of a browser context could not be set to {}: {}", download_dir.string(), reason);
    // The listing says so, and the next tab opened or switched to asks again.
    now.downloads_refused = fmt::format(
        "download directory could not be configured via CDP ({}); downloads land in Chrome's default download folder, "
        "not {}",
        reason, download_dir.string());
    co_return;
  }
  now.downloads_set = true;
  now.downloads_refused.reset();
}

std::optional<std::string> BrowserClient::download_notice() const {
  if (const auto it = scopes_.find(scope_); it != scopes_.end() && it->second.context_id && !it->second.context_id->empty()) {
    return it->second.downloads_refused;
  }
  return download_warning;
}

awaitable<void> BrowserClient::watch(BrowserPage& target) {
  const ScopeRules rules = rules_of(target.scope);
  // A page whose connections the proxy carries is checked by its words alone (the proxy judges what a name
  // stands for); one it does not carry (the user's browser without the proxy) has its names resolved here.
  const bool proxied = egress_proxy && (!external_cdp_url || !target.context_id.empty());
  const RequestCheck request_check = noting(proxied ? rules.check : (rules.direct ? rules.direct : rules.check), page_requests);
  if (watched_connection_ != target.cdp.connection().get()) {
    watched_sessions_.clear();
    watched_connection_ = target.cdp.connection().get();
    // The proxy's refusals are the connection's too: what it refused for any page is read with the rest.
    connection_notes_ = egress_notes ? egress_notes : std::make_shared<PageNotes>();
    context_checks_ = std::make_shared<ContextChecks>(noting(rules_of("").check, page_requests));
    for (const auto& [name, state] : scopes_) {
      if (state.context_id && !state.context_id->empty()) context_checks_->add(*state.context_id, noting(rules_of(name).check, page_requests));
    }
    // The managed browser's popups and the tabs its pages open are held to the check of their context from
    // their first request. The user's own browser is left alone: its other tabs are the user's.
    if (request_check && !external_cdp_url && browser) {
      auto targets = watch_new_targets(co_await boost::asio::this_coro::executor, browser, connection_notes_, context_checks_);
      if (auto watching = co_await std::move(targets); !watching) {
        VLOG_ERROR("[Browser] new targets are not held to the request check: {}", watching.error().to_string());
        target.unguarded = true;
      }
    }
  }
  target.connection_notes = connection_notes_;
  if (std::ranges::find(watched_sessions_, target.cdp.session_id()) != watched_sessions_.end()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto start = watch_page(executor, target.cdp, target.notes, request_check, target.frames);
  if (auto started = co_await std::move(start); !started) {
    VLOG_ERROR("[Browser] page watcher not started: {}", started.error().to_string());
    target.unguarded = static_cast<bool>(request_check);
    co_return;
  }
  watched_sessions_.push_back(target.cdp.session_id());
}

void BrowserClient::keep_page(const std::shared_ptr<BrowserPage>& taken) {
  constexpr std::size_t kKeptPages = 32;
  std::erase_if(pages, [&](const std::shared_ptr<BrowserPage>& p) {
    return p->cdp.target_id() == taken->cdp.target_id() || p->cdp.connection() != taken->cdp.connection();
  });
  // A browser of many tabs keeps the ones used last; one dropped is attached afresh when switched to.
  if (pages.size() >= kKeptPages) pages.erase(pages.begin());
  pages.push_back(taken);
}

awaitable<std::shared_ptr<BrowserPage>> BrowserClient::adopt_page(CdpPage cdp) {
  auto adopted = std::make_shared<BrowserPage>(std::move(cdp));
  adopted->scope = scope_;
  adopted->context_id = scopes_[scope_].context_id.value_or("");
  page = adopted;
  keep_page(adopted);
  auto locking = adopted->mutex.lock();
  auto held = co_await std::move(locking);
  auto dom = cdp::enable_dom(adopted->cdp);
  (void)co_await std::move(dom);
  // A page without the script still serves: it only shows the automation marker.
  auto inject = inject_anti_detection(adopted->cdp);
  (void)co_await std::move(inject);
  auto watching = watch(*adopted);
  co_await std::move(watching);
  co_return adopted;
}

awaitable<void> BrowserClient::leave_closed_page() {
  if (!page || !browser || page->cdp.connection() != browser) co_return;
  auto handle = browser;
  auto list = cdp::get_targets(*handle, kPageTargetBudget);
  auto targets = co_await std::move(list);
  if (!targets) co_return;
  if (open_tab(*targets, page->cdp.target_id())) co_return;
  VLOG_INFO("[Browser] the current tab ({}) was closed in the browser", page->cdp.target_id());
  page.reset();
  std::erase_if(pages, [&](const std::shared_ptr<BrowserPage>& p) { return !open_tab(*targets, p->cdp.target_id()); });
  const std::string told = "The tab the agent was working in was closed in the browser window.";
  // The tab of this scope the agent used last before it.
  const auto last = std::ranges::find_if(pages.rbegin(), pages.rend(), [&](const std::shared_ptr<BrowserPage>& p) {
    return p->scope == scope_ && p->cdp.connection() == handle;
  });
  if (last != pages.rend()) {
    const std::string id = (*last)->cdp.target_id();
    auto go = switch_tab(id);
    if (auto went = co_await std::move(go); went && page) {
      // The window shows the tab the agent works in.
      auto activate = handle->send("Target.activateTarget", Json{{"targetId", id}}, {}, kPageInfoBudget);
      (void)co_await std::move(activate);
      auto identify = page_identity(page->cdp);
      const auto [title, address] = co_await std::move(identify);
      page_note = fmt::format("{} The current tab is now the one at {} (title: {}).", told, shown_address(address),
                              shown_title(title));
      closed_tab_unreplaced_ = false;
      co_return;
    }
    page.reset();
  }
  page_note = told;
  closed_tab_unreplaced_ = true;
}

awaitable<BrowserResult<std::shared_ptr<BrowserPage>>> BrowserClient::get_or_create_page() {
  if (page) {
    auto leave = leave_closed_page();
    co_await std::move(leave);
  }
  if (page) co_return page;
  if (!browser) co_return std::unexpected(BrowserError::not_started());
  const bool replacing = std::exchange(closed_tab_unreplaced_, false);
  auto making = scope_context();
  auto context = co_await std::move(making);
  if (!context) co_return std::unexpected(context.error());
  auto handle = browser;
  auto find = blank_tab(*handle, {}, true, [this](std::string_view id) { return scope_holds(id); }, page_target_budget);
  auto found = co_await std::move(find);
  if (!found) co_return std::unexpected(found.error());
  const std::optional<std::string> blank = std::move(*found);
  auto open = blank ? cdp::attach_page(handle, *blank, page_target_budget)
                    : cdp::open_page(handle, "about:blank", *context, page_target_budget);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(cdp_err(opened.error()));
  auto adopt = adopt_page(std::move(*opened));
  auto current = co_await std::move(adopt);
  if (replacing) {
    page_note = page_note.value_or("") + (blank ? " The current tab is now a blank tab of the browser." : " The current tab is now a new blank tab.");
  }
  if (!context->empty()) {
    auto set = set_context_downloads(*current);
    co_await std::move(set);
  } else if (!download_setup_done) {
    auto configure = configure_download_dir();
    if (auto configured = co_await std::move(configure); !configured) co_return std::unexpected(configured.error());
  }
  co_return current;
}

awaitable<BrowserResult<std::string>> BrowserClient::navigate(std::string url) {
  auto get = get_or_create_page();
  auto current = co_await std::move(get);
  if (!current) co_return std::unexpected(current.error());
  auto target = *current;
  auto locking = target->mutex.lock();
  auto held = co_await std::move(locking);
  CdpPage& cdp_page = target->cdp;
  if (target->unguarded) {
    co_return std::unexpected(BrowserError::navigation(
        shown_address(url) + ": the page's requests cannot be held to the address guard, so it is not navigated; retry after "
              "browser_close"));
  }
  auto enable = cdp_page.send("Page.enable");
  (void)co_await std::move(enable);
  // Subscribed before the command, so a quick load is not missed.
  auto loads = cdp_page.subscribe("Page.loadEventFired");
  const auto started = std::chrono::steady_clock::now();
  auto go = cdp_page.send("Page.navigate", Json{{"url", url}});
  auto sent = co_await std::move(go);
  if (!sent) co_return std::unexpected(cdp_err(sent.error()));
  if (auto error = sent->find("errorText"); error != sent->end() && error->is_string() && !error->get<std::string>().empty()) {
    std::string reason = error->get<std::string>();
    // A navigation the watcher or the egress proxy refused carries the guard's own words.
    const auto parts = net::parse_url(url);
    if (auto refusal = take_refusal(*target, parts ? std::string_view(parts->host) : std::string_view())) {
      reason = std::move(*refusal);
    }
    co_return std::unexpected(BrowserError::navigation(fmt::format("{}: {}", shown_address(url), reason)));
  }
  bool loaded = true;
  // A navigation within the document has no loader and fires no load event.
  if (sent->contains("loaderId")) {
    const auto remaining = page_load_budget - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started);
    auto wait = loads->next(std::max(remaining, std::chrono::milliseconds(0)));
    loaded = (co_await std::move(wait)).has_value();
    if (!loaded && cdp_page.connection()->is_closed()) {
      co_return std::unexpected(BrowserError::connection("the browser connection ended while the page was loading"));
    }
  }
  auto identify = page_identity(cdp_page);
  const auto [title, address] = co_await std::move(identify);
  if (!loaded) {
    VLOG_WARN("[Browser] {} had not finished loading after {} ms; going on with what it shows", url,
              page_load_budget.count());
    co_return fmt::format("Navigated to {} (still loading after {}s). Title: {}", shown_address(address.empty() ? url : address),
                          page_load_budget.count() / 1000.0, shown_title(title));
  }
  co_return fmt::format("Navigated to {}. Title: {}", shown_address(address.empty() ? url : address), shown_title(title));
}

awaitable<BrowserResult<Json>> BrowserClient::evaluate(std::string expression) {
  if (!page) co_return std::unexpected(BrowserError::no_page());
  auto target = page;
  if (expression.find("await") != std::string::npos) expression = "(async () => {\n" + expression + "\n})()";
  auto locking = target->mutex.lock();
  auto held = co_await std::move(locking);
  auto op = cdp::evaluate(target->cdp, std::move(expression));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(cdp_err(r.error()));
  if (r->exception) co_return std::unexpected(BrowserError::execution("JavaScript error: " + *r->exception));
  co_return std::move(r->value);
}

awaitable<BrowserResult<std::string>> BrowserClient::new_tab(std::string url) {
  if (!browser) co_return std::unexpected(BrowserError::not_started());
  closed_tab_unreplaced_ = false;
  auto making = scope_context();
  auto context = co_await std::move(making);
  if (!context) co_return std::unexpected(context.error());
  auto handle = browser;
  auto find = blank_tab(*handle, page ? page->cdp.target_id() : std::string(), false,
                        [this](std::string_view id) { return scope_holds(id); }, page_target_budget);
  auto found = co_await std::move(find);
  if (!found) co_return std::unexpected(found.error());
  const std::optional<std::string> blank = std::move(*found);
  // Opened blank and navigated once its watcher runs, so its first request is held to the check too.
  auto open = blank ? cdp::attach_page(handle, *blank) : cdp::open_page(handle, "about:blank", *context);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(cdp_err(opened.error()));
  std::string target_id = opened->target_id();
  auto adopt = adopt_page(std::move(*opened));
  auto adopted = co_await std::move(adopt);
  if (!context->empty()) {
    auto set = set_context_downloads(*adopted);
    co_await std::move(set);
  } else {
    auto ensure = ensure_download_behavior();
    co_await std::move(ensure);
  }
  if (url != "about:blank") {
    auto go = navigate(url);
    if (auto went = co_await std::move(go); !went) co_return std::unexpected(went.error());
  }
  co_return target_id;
}

awaitable<BrowserResult<void>> BrowserClient::switch_tab(std::string target_id) {
  if (!browser) co_return std::unexpected(BrowserError::not_started());
  closed_tab_unreplaced_ = false;
  if (!page || page->cdp.target_id() != target_id) {
    const auto known = std::ranges::find_if(pages, [&](const std::shared_ptr<BrowserPage>& p) {
      return p->cdp.target_id() == target_id && p->cdp.connection() == browser;
    });
    if (known != pages.end()) {
      page = *known;
    } else {
      auto attach = cdp::attach_page(browser, target_id);
      auto attached = co_await std::move(attach);
      if (!attached) co_return std::unexpected(cdp_err(attached.error()));
      page = std::make_shared<BrowserPage>(std::move(*attached));
      page->scope = scope_;
      page->context_id = scopes_[scope_].context_id.value_or("");
      keep_page(page);
      auto watching = watch(*page);
      co_await std::move(watching);
    }
  }
  // A tab of a context made for a scope has that context's downloads set; the browser-wide setting would
  // take the default context's, which in the user's own browser are the user's tabs.
  if (!page->context_id.empty()) {
    auto set = set_context_downloads(*page);
    co_await std::move(set);
  } else {
    auto ensure = ensure_download_behavior();
    co_await std::move(ensure);
  }
  co_return succeeded();
}

awaitable<BrowserResult<void>> BrowserClient::reconnect() {
  const bool headless = launched_headless == true;
  forget_connection();
  auto relaunch = launch(headless);
  if (auto launched = co_await std::move(relaunch); !launched) co_return launched;
  auto get = get_or_create_page();
  if (auto got = co_await std::move(get); !got) co_return std::unexpected(got.error());
  co_return succeeded();
}

awaitable<BrowserResult<void>> BrowserClient::bring_to_front() {
  for (int attempt = 0;; ++attempt) {
    auto get = get_or_create_page();
    auto current = co_await std::move(get);
    BrowserError failure = BrowserError::not_started();
    if (current) {
      auto target = *current;
      auto locking = target->mutex.lock();
      auto held = co_await std::move(locking);
      auto raise = target->cdp.send("Page.bringToFront");
      auto raised = co_await std::move(raise);
      if (raised) co_return succeeded();
      failure = cdp_err(raised.error());
    } else {
      failure = current.error();
    }
    const bool broken = failure.kind() == BrowserError::Kind::Connection || failure.kind() == BrowserError::Kind::NotStarted;
    if (attempt > 0 || !broken) co_return std::unexpected(failure);
    // The browser went away under us: start it again the way it was started, once.
    const bool headless = launched_headless == true;
    forget_connection();
    auto relaunch = launch(headless);
    if (auto launched = co_await std::move(relaunch); !launched) co_return launched;
  }
}

}  // namespace velkor::browser
