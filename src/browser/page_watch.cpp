#define VLOG_TARGET "velkor_browser::watch"
#include "browser/page_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include <fmt/format.h>

#include "net/url.hpp"
#include "utils/log.hpp"
#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

// How long the watcher waits for an event before it looks whether its connection still exists.
constexpr std::chrono::milliseconds kIdleLook{30000};
constexpr std::chrono::milliseconds kAnswerBudget{5000};
constexpr std::size_t kNoteChars = 300;

// The part of a URL that decides where it goes: scheme, host and port, for the notes of refusals.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, host_end));
}

}  // namespace

std::string proxy_host(const net::UrlParts& parts) {
  std::string host = ascii::lower(parts.host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

namespace {

// Held by value: it is also spawned on its own, past the frame that asked.
awaitable<void> send_quietly(std::weak_ptr<CdpConnection> weak, std::string session, std::string method,
                             Json params) {
  auto connection = weak.lock();
  if (!connection) co_return;
  auto op = connection->send(std::move(method), std::move(params), session, kAnswerBudget);
  if (auto sent = co_await std::move(op); !sent) VLOG_DEBUG("[Browser] watcher answer not taken: {}", sent.error().to_string());
}

awaitable<CdpResult<void>> start_watch(const asio::any_io_executor& executor, CdpPage page, std::shared_ptr<PageNotes> notes,
                                       RequestCheck check, bool is_page, std::shared_ptr<FrameSessions> frames,
                                       bool paused);

// A target that was attached paused (a frame in another process, a worker, a popup): its requests are held
// to the check before it is let run. A frame is listed among the page's frames, and watched like its page.
// Each runs on its own (spawned by adopt_spawned), so a target that answers slowly never holds the others,
// nor the requests of the page that attached it.
awaitable<void> adopt_child(std::weak_ptr<CdpConnection> weak, Json p, std::shared_ptr<PageNotes> notes,
                            RequestCheck check, std::shared_ptr<FrameSessions> frames) {
  auto connection = weak.lock();
  if (!connection) co_return;
  const std::string child_session = event_text(p, "sessionId");
  const Json info = p.value("targetInfo", Json::object());
  const std::string type = event_text(info, "type");
  if (child_session.empty()) co_return;
  CdpPage child(connection, event_text(info, "targetId"), child_session);
  const bool waiting = p.value("waitingForDebugger", false);
  if (waiting || (type == "iframe" && frames)) {
    // Named first: a temporary in a full expression that also awaits is destroyed twice by GCC 12.
    std::shared_ptr<FrameSessions> frames_below = type == "iframe" ? frames : nullptr;
    const auto executor = co_await asio::this_coro::executor;
    auto start = start_watch(executor, child, std::move(notes), check, type == "page" || type == "iframe",
                             std::move(frames_below), waiting);
    if (auto started = co_await std::move(start); !started) {
      // Never let an unchecked target run.
      VLOG_WARN("[Browser] a {} target could not be held to the request check: {}", type, started.error().to_string());
      if (check) {
        auto close = connection->send("Target.closeTarget", Json{{"targetId", child.target_id()}}, {}, kAnswerBudget);
        (void)co_await std::move(close);
        co_return;
      }
    }
  }
  if (type == "iframe" && frames) frames->add(child.target_id(), child_session);
  if (waiting) {
    auto resume = child.send("Runtime.runIfWaitingForDebugger", Json::object(), kAnswerBudget);
    (void)co_await std::move(resume);
  }
}

void adopt_spawned(const asio::any_io_executor& executor, const std::weak_ptr<CdpConnection>& weak, const Json& p,
                   std::shared_ptr<PageNotes> notes, RequestCheck check, std::shared_ptr<FrameSessions> frames) {
  asio::co_spawn(executor, adopt_child(weak, p, std::move(notes), std::move(check), std::move(frames)), asio::detached);
}

awaitable<void> watch(std::weak_ptr<CdpConnection> weak, std::string session, std::unique_ptr<CdpSubscription> events,
                      std::shared_ptr<PageNotes> notes, RequestCheck check, std::shared_ptr<FrameSessions> frames) {
  for (;;) {
    auto next = next_event(weak, *events);
    std::optional<CdpEvent> event = co_await std::move(next);
    if (!event) co_return;
    const Json& p = event->params;
    if (event->method == "Fetch.requestPaused") {
      const std::string id = event_text(p, "requestId");
      const std::string url = p.contains("request") ? event_text(p["request"], "url") : std::string();
      std::optional<std::string> refusal;
      // Each request is judged on its own: what a name stands for is the egress proxy's to judge, at the
      // connection, against the very address connected to.
      if (check && is_network_request(url)) refusal = check(url);
      if (refusal) {
        VLOG_WARN("[Browser] request refused by the address guard: {}", origin_of(url));
        notes->add(fmt::format("Request to {} refused: {}", take_chars(origin_of(url), kNoteChars), *refusal));
        if (const auto parts = net::parse_url(url); parts && parts->port > 0 && parts->port <= 65535) {
          notes->record_refusal(proxy_host(*parts), static_cast<std::uint16_t>(parts->port), *refusal);
        }
        auto fail = send_quietly(weak, session, "Fetch.failRequest",
                                 Json{{"requestId", id}, {"errorReason", "BlockedByClient"}});
        co_await std::move(fail);
      } else {
        auto go = send_quietly(weak, session, "Fetch.continueRequest", Json{{"requestId", id}});
        co_await std::move(go);
      }
    } else if (event->method == "Page.javascriptDialogOpening") {
      DialogAnswer answer = dialog_answer(event_text(p, "type"), take_chars(event_text(p, "message"), kNoteChars),
                                          event_text(p, "defaultPrompt"), notes->consent());
      Json params{{"accept", answer.accept}};
      if (answer.prompt_text) params["promptText"] = *answer.prompt_text;
      notes->add_dialog(std::move(answer.note));
      auto handle = send_quietly(weak, session, "Page.handleJavaScriptDialog", std::move(params));
      co_await std::move(handle);
    } else if (event->method == "Target.attachedToTarget") {
      // Named first: a temporary in a full expression that also awaits is destroyed twice by GCC 12.
      const auto executor = co_await asio::this_coro::executor;
      adopt_spawned(executor, weak, p, notes, check, frames);
    } else if (event->method == "Target.detachedFromTarget") {
      if (frames) frames->remove_session(event_text(p, "sessionId"));
    } else if (event->method == "Page.fileChooserOpened") {
      notes->add("A file chooser opened and was left closed: set the files with browser_upload_file (the @N ref "
                 "of the file input or of its label)");
    }
  }
}

}  // namespace

awaitable<std::optional<CdpEvent>> next_event(const std::weak_ptr<CdpConnection>& weak, CdpSubscription& events) {
  for (;;) {
    auto next = events.next(kIdleLook);
    std::optional<CdpEvent> event = co_await std::move(next);
    {
      auto connection = weak.lock();
      if (!connection || connection->is_closed()) co_return std::nullopt;
    }
    if (event) co_return event;
  }
}

void PageRequests::note(std::string_view url) {
  const auto parts = net::parse_url(url);
  if (!parts || parts->port <= 0 || parts->port > 65535) return;
  std::string host = proxy_host(*parts);
  const auto port = static_cast<std::uint16_t>(parts->port);
  std::lock_guard lock(mutex_);
  std::erase_if(asked_, [&](const auto& a) { return a.first == host && a.second == port; });
  constexpr std::size_t kKept = 512;
  if (asked_.size() >= kKept) asked_.erase(asked_.begin());
  asked_.emplace_back(std::move(host), port);
}

bool PageRequests::asked(std::string_view host, std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(asked_, [&](const auto& a) { return a.first == host && a.second == port; });
}

RequestCheck noting(RequestCheck check, std::shared_ptr<PageRequests> requests) {
  if (!check || !requests) return check;
  return [check = std::move(check), requests = std::move(requests)](std::string_view url) {
    auto refusal = check(url);
    if (!refusal) requests->note(url);
    return refusal;
  };
}

void ContextChecks::add(std::string context_id, RequestCheck check) {
  std::lock_guard lock(mutex_);
  checks_.emplace_back(std::move(context_id), std::move(check));
}

RequestCheck ContextChecks::check_of(std::string_view context_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, check] : checks_) {
    if (id == context_id) return check;
  }
  return fallback_;
}

void PageNotes::add(std::string note) {
  std::lock_guard lock(mutex_);
  // A page that raises dialogs in a loop must not grow this without end.
  if (notes_.size() < 50) notes_.push_back(std::move(note));
}

void PageNotes::begin_call() {
  std::lock_guard lock(mutex_);
  earlier_ = notes_.size();
}

std::vector<std::string> PageNotes::take() {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < earlier_ && i < notes_.size(); ++i) notes_[i] += " (after the previous call had answered)";
  earlier_ = 0;
  return std::exchange(notes_, {});
}

void PageNotes::record_refusal(std::string host, std::uint16_t port, std::string reason) {
  std::lock_guard lock(mutex_);
  std::erase_if(refusals_, [&](const Refusal& r) { return r.host == host && r.port == port; });
  constexpr std::size_t kKept = 32;
  if (refusals_.size() >= kKept) refusals_.erase(refusals_.begin());
  refusals_.push_back(Refusal{std::move(host), port, std::move(reason)});
}

std::optional<std::string> PageNotes::refusal_of(std::string_view host, std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  for (const Refusal& r : refusals_) {
    if (r.host == host && r.port == port) return r.reason;
  }
  return std::nullopt;
}

void PageNotes::set_consent(std::optional<DialogConsent> consent) {
  std::lock_guard lock(mutex_);
  consent_ = std::move(consent);
}

std::optional<DialogConsent> PageNotes::consent() const {
  std::lock_guard lock(mutex_);
  return consent_;
}

std::size_t PageNotes::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

void PageNotes::add_dialog(std::string note) {
  std::lock_guard lock(mutex_);
  ++dialogs_;
  if (notes_.size() < 50) notes_.push_back(std::move(note));
}

void FrameSessions::add(std::string frame_id, std::string session_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& entry) { return entry.first == frame_id; });
  // A page that makes frames in a loop must not grow this without end: the oldest go first.
  if (sessions_.size() >= 64) sessions_.erase(sessions_.begin());
  sessions_.emplace_back(std::move(frame_id), std::move(session_id));
}

void FrameSessions::remove_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second == session_id; });
}

std::optional<std::string> FrameSessions::session_of(std::string_view frame_id) {
  std::lock_guard lock(mutex_);
  for (const auto& [frame, session] : sessions_) {
    if (frame == frame_id) return session;
  }
  return std::nullopt;
}

DialogAnswer dialog_answer(std::string_view type, std::string_view message, std::string_view default_prompt,
                           const std::optional<DialogConsent>& consent) {
  if (type != "confirm" && type != "prompt") {
    return DialogAnswer{.accept = true, .note = fmt::format("A {} dialog was accepted: \"{}\"", type, message)};
  }
  const bool prompt = type == "prompt";
  if (consent && consent->accept) {
    DialogAnswer answer{.accept = true, .note = fmt::format("A {} dialog was accepted (accept_dialog): \"{}\"", type, message)};
    if (prompt) {
      answer.prompt_text = consent->prompt_text.value_or(std::string(default_prompt));
      answer.note += fmt::format(", answered \"{}\"", take_chars(*answer.prompt_text, kNoteChars));
    }
    return answer;
  }
  std::string note = fmt::format("A {} dialog was dismissed, so nothing it asked was agreed to: \"{}\"", type, message);
  if (consent && consent->offered) {
    note += prompt ? ". To accept it, repeat this action with accept_dialog: true and prompt_text set to the answer "
                     "(without prompt_text its default is given)"
                   : ". To accept it, repeat this action with accept_dialog: true";
  }
  return DialogAnswer{.accept = false, .note = std::move(note)};
}

bool is_network_request(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return true;  // unreadable: held to the check, which refuses it
  const std::string scheme = ascii::lower(url.substr(0, colon));
  return scheme != "data" && scheme != "blob" && scheme != "about" && scheme != "chrome-extension" &&
         scheme != "devtools" && scheme != "chrome";
}

namespace {

awaitable<CdpResult<void>> start_watch(const asio::any_io_executor& executor, CdpPage page, std::shared_ptr<PageNotes> notes,
                                       RequestCheck check, bool is_page, std::shared_ptr<FrameSessions> frames,
                                       bool paused) {
  // Subscribed before anything is enabled, so the first paused request is seen.
  auto events = page.subscribe("");
  if (is_page && paused) {
    // A paused tab may have no document yet (a link's new tab gets its renderer only once it runs): the
    // Page domain answers then, not before. Its enables are sent now, so they take effect before the page
    // runs, and not waited for; what must hold before it runs (the Fetch domain, the attachment of its
    // frames) is answered by the browser itself.
    asio::co_spawn(executor, send_quietly(page.connection(), page.session_id(), "Page.enable", Json::object()),
                   asio::detached);
    asio::co_spawn(executor,
                   send_quietly(page.connection(), page.session_id(), "Page.setInterceptFileChooserDialog",
                                Json{{"enabled", true}}),
                   asio::detached);
  } else if (is_page) {
    auto enable = page.send("Page.enable");
    if (auto done = co_await std::move(enable); !done) co_return std::unexpected(done.error());
    auto chooser = page.send("Page.setInterceptFileChooserDialog", Json{{"enabled", true}});
    (void)co_await std::move(chooser);  // an older browser without it still shows no chooser headless
  }
  // A worker has no Fetch domain: its connections are the egress proxy's to hold, and it is let run.
  if (check && is_page) {
    Json patterns = Json::array({Json{{"urlPattern", "*"}, {"requestStage", "Request"}}});
    auto fetch = page.send("Fetch.enable", Json{{"patterns", std::move(patterns)}},
                           paused ? std::optional(kAnswerBudget) : std::nullopt);
    if (auto done = co_await std::move(fetch); !done) co_return std::unexpected(done.error());
  }
  if (check || frames) {
    // Frames in other processes and workers make requests of their own: each is attached paused and held
    // to the check before it runs; the frames are listed so that the page map can read them.
    auto attach = page.send("Target.setAutoAttach",
                            Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                            paused ? std::optional(kAnswerBudget) : std::nullopt);
    if (auto done = co_await std::move(attach); !done && is_page) co_return std::unexpected(done.error());
  }
  auto task = watch(page.connection(), page.session_id(), std::move(events), std::move(notes), std::move(check),
                    std::move(frames));
  asio::co_spawn(executor, std::move(task), asio::detached);
  co_return CdpResult<void>();
}

// Holds each target the browser attaches from now on, until the connection ends.
awaitable<void> adopt_attached_targets(std::weak_ptr<CdpConnection> weak, std::unique_ptr<CdpSubscription> attached,
                                       std::shared_ptr<PageNotes> seen, std::shared_ptr<const ContextChecks> checks) {
  for (;;) {
    auto next = next_event(weak, *attached);
    std::optional<CdpEvent> event = co_await std::move(next);
    if (!event) co_return;
    const auto executor = co_await asio::this_coro::executor;
    const std::string context = event_text(event->params.value("targetInfo", Json::object()), "browserContextId");
    adopt_spawned(executor, weak, event->params, seen, checks->check_of(context), nullptr);
  }
}
}  // namespace

awaitable<CdpResult<void>> watch_page(const asio::any_io_executor& executor, CdpPage page,
                                      std::shared_ptr<PageNotes> notes, RequestCheck check,
                                      std::shared_ptr<FrameSessions> frames) {
  auto start = start_watch(executor, std::move(page), std::move(notes), std::move(check), true, std::move(frames), false);
  co_return co_await std::move(start);
}

std::string event_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

awaitable<CdpResult<void>> watch_new_targets(const asio::any_io_executor& executor, std::shared_ptr<CdpConnection> browser,
                                             std::shared_ptr<PageNotes> notes, std::shared_ptr<const ContextChecks> checks) {
  auto events = browser->subscribe("Target.attachedToTarget");
  auto attach = browser->send("Target.setAutoAttach",
                              Json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}, {},
                              kAnswerBudget);
  if (auto done = co_await std::move(attach); !done) co_return std::unexpected(done.error());
  asio::co_spawn(executor, adopt_attached_targets(browser, std::move(events), std::move(notes), std::move(checks)),
                 asio::detached);
  co_return CdpResult<void>();
}


}  // namespace velkor::browser
