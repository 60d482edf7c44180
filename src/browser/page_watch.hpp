#pragma once
// What runs beside every page the client drives: JavaScript dialogs and file choosers are answered by a fixed
// policy so that no call ever waits on one, and, when the client holds a request check, every request the
// page makes (navigations, redirect hops, subresources, script fetches) is paused and held to that check
// before it leaves the browser.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp_connection.hpp"
#include "net/url.hpp"

namespace velkor::browser {

// None when the request may go; otherwise why it may not (the refusal the model reads).
using RequestCheck = std::function<std::optional<std::string>(std::string_view url)>;

// What the action now running lets a confirm or prompt it raises do. Without it (between actions, or an
// action that did not ask) such a dialog is dismissed.
struct DialogConsent {
  bool accept = false;
  std::optional<std::string> prompt_text;  // a prompt's answer; none: its default text
  // The action takes accept_dialog: a dismissed dialog's note says how to accept it.
  bool offered = false;
};

// What the watcher saw since an operation last asked: dialogs answered, file choosers, refused requests;
// and the consent of the action now running, which the watcher reads when a dialog opens.
class PageNotes {
 public:
  void add(std::string note);
  // A tool call begins: what was noted until now happened after the previous call had answered (a page's
  // late requests), and is told as such.
  void begin_call();
  // The notes since the last call, oldest first; those that came before the current call began say so.
  std::vector<std::string> take();

  void set_consent(std::optional<DialogConsent> consent);
  std::optional<DialogConsent> consent() const;
  // How many dialogs the watcher has answered so far.
  std::size_t dialogs() const;
  // Records a dialog's answer with its note (before the dialog is closed, so the action it blocked sees it).
  void add_dialog(std::string note);
  // A connection the check or the proxy refused (the last few are kept, whether or not their note was read):
  // what the map says of a frame that did not load.
  void record_refusal(std::string host, std::uint16_t port, std::string reason);
  std::optional<std::string> refusal_of(std::string_view host, std::uint16_t port) const;

 private:
  struct Refusal {
    std::string host;
    std::uint16_t port = 0;
    std::string reason;
  };
  mutable std::mutex mutex_;
  std::vector<Refusal> refusals_;
  std::vector<std::string> notes_;
  std::optional<DialogConsent> consent_;
  std::size_t dialogs_ = 0;
  std::size_t earlier_ = 0;  // how many of notes_ came before the current call began
};

// The sessions of the page's frames that run in processes of their own (cross-origin iframes), by frame id
// (the target id of such a frame), as the watcher attaches them and sees them go.
class FrameSessions {
 public:
  void add(std::string frame_id, std::string session_id);
  void remove_session(std::string_view session_id);
  // The session of the frame; none when it has none (a frame of the page's own process, or one gone).
  std::optional<std::string> session_of(std::string_view frame_id);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sessions_;
};

// The hosts and ports the pages asked for lately (their requests the check let go): a connection the egress
// proxy refused is the pages' to be told of only when a page asked for it; the browser's own (its update
// and account checks) are not. Bounded: the oldest go first.
class PageRequests {
 public:
  // Notes the host and port of `url` (an http: or https: address).
  void note(std::string_view url);
  // Whether a page asked for `host` (lower case, an IPv6 literal without brackets) at `port`.
  bool asked(std::string_view host, std::uint16_t port) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::uint16_t>> asked_;
};

// The host of an address as the proxy names it: lower case, an IPv6 literal without its brackets.
std::string proxy_host(const net::UrlParts& parts);

// `check` that notes in `requests` what it lets go.
RequestCheck noting(RequestCheck check, std::shared_ptr<PageRequests> requests);

// The request checks of the browser contexts a connection made, by context id, for the targets the browser
// opens on its own (a popup is in the context of the page that opened it); `fallback` for the others.
class ContextChecks {
 public:
  explicit ContextChecks(RequestCheck fallback) : fallback_(std::move(fallback)) {}
  void add(std::string context_id, RequestCheck check);
  RequestCheck check_of(std::string_view context_id) const;

 private:
  mutable std::mutex mutex_;
  RequestCheck fallback_;
  std::vector<std::pair<std::string, RequestCheck>> checks_;
};

// The next event of a watcher's subscription, however long it takes to come; none once the connection has
// ended (the watcher's end).
boost::asio::awaitable<std::optional<CdpEvent>> next_event(const std::weak_ptr<CdpConnection>& weak,
                                                           CdpSubscription& events);

// The dialog policy, stated once: alerts and beforeunload prompts are accepted; a confirm or a prompt
// answers yes to something the page asks (often to delete or send), so it is accepted only when the action
// that raised it said so (`consent`), a prompt with the text it gave or else its default; otherwise it is
// dismissed. The note is what the model reads of it.
struct DialogAnswer {
  bool accept = true;
  std::optional<std::string> prompt_text;
  std::string note;
};
DialogAnswer dialog_answer(std::string_view type, std::string_view message, std::string_view default_prompt,
                           const std::optional<DialogConsent>& consent);

// Whether a paused request is one the check governs: network schemes only (data:, blob: and the like never
// leave the browser).
bool is_network_request(std::string_view url);

// A string member of an event's parameters; empty when `obj` is no object or the member no string.
std::string event_text(const Json& obj, const char* key);

// Enables what the watcher needs on the page's session (Page events, the file chooser interception, the
// Fetch domain when `check` is set, and the attachment of its frames in other processes, each paused until
// it is watched the same way and listed in `frames`), then starts the watcher on `executor`; it ends with
// the connection. The enables are awaited, so no request of the page slips through before the check is in
// place. Workers have no Fetch domain: they are let run, their connections held by the egress proxy.
boost::asio::awaitable<CdpResult<void>> watch_page(const boost::asio::any_io_executor& executor, CdpPage page,
                                                   std::shared_ptr<PageNotes> notes, RequestCheck check,
                                                   std::shared_ptr<FrameSessions> frames = nullptr);

// Has the browser attach every target it creates from now on (popups, tabs a page opens) paused, and holds
// each to the check of its browser context before it runs; a target that cannot be held is closed.
boost::asio::awaitable<CdpResult<void>> watch_new_targets(const boost::asio::any_io_executor& executor,
                                                          std::shared_ptr<CdpConnection> browser,
                                                          std::shared_ptr<PageNotes> notes,
                                                          std::shared_ptr<const ContextChecks> checks);

}  // namespace velkor::browser
