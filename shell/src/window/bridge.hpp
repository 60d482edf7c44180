#pragma once
// The page side of commands and events. The shell installs a script in the top frame of every page of its
// own origin that defines window.__VELKOR__ {invoke, invokeText, listen}; invoke posts {token, cmd, args}
// to the native message handler and resolves with the command's JSON (invokeText takes the arguments and
// gives the answer as JSON text, so integers past a script number's reach keep their digits). The token
// is made once per start and lives only inside that script's closure, so a frame, a preview page or a
// foreign page that posts to the handler directly has nothing to show and gets refused. Events are delivered by evaluating a call of the
// page's dispatcher with the event's name and JSON.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/bounded_json.hpp"
#include "core/command_registry.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::shell::window {

inline constexpr std::string_view kBridgeHandlerName = "velkor";

// A page sends paths, texts and pictures, and the largest of all, a file dropped into the conversation as
// base64 text (up to 50 MiB of file, some 70 MB of text, in save_dropped_file). A message with several
// large pictures can come to more: the chat page measures it first and keeps it when it does not fit. A
// bigger message is refused before it is read, a deeper or wider one before it becomes a value.
inline constexpr JsonLimits kBridgeMessageLimits{
    .max_depth = 64, .max_bytes = 72 * 1024 * 1024, .max_object_members = 10'000};
// While start-up has no dispatcher yet a message is read on the UI thread, so only a small one: reading it
// takes microseconds.
inline constexpr std::size_t kMaxInlineBridgeMessageBytes = 64 * 1024;

struct BridgeCall {
  std::string token;
  std::string command;
  // The argument object (an empty object when the page sent none).
  Json args;
};

// Reads a message a page posted: {"token": text, "cmd": text, "args": object (optional)}, within
// kBridgeMessageLimits. The error says what is wrong with the message; it is the page's answer.
[[nodiscard]] Result<BridgeCall> parse_bridge_message(std::string_view text);

// An error text as the page's error API can carry it: that API takes a C string, so a NUL byte (a page
// can send one in a command name) would cut the text short; it is spelled out instead.
std::string bridge_error_text(std::string_view text);

// Where one posted message comes from and how it is answered. `reply` is called exactly once, on the UI
// thread.
struct BridgeSender {
  // The URI of the sending view's top-level page when the message arrived.
  std::string page_uri;
  std::string expected_token;
  // The window's own commands, run on the UI thread: true when it took the call (and answers `reply`
  // itself), false to pass it on to the dispatcher.
  std::function<bool(BridgeCall&, CommandReply&)> window_commands;
  CommandReply reply;
};

// The way of one posted message to its answer: the size cap, the read off the UI thread (through
// `dispatcher`; inline for a small message while there is none yet), the caller check, then the window's
// own commands or the dispatcher. Called on the UI thread; returns at once.
void route_bridge_message(std::shared_ptr<const CommandDispatcher> dispatcher, std::string text, BridgeSender sender);

// Why a call is refused, or nothing when it may run. `page_uri` is the URI of the web view's top-level
// page as the shell sees it.
std::optional<std::string> refuse_call(std::string_view page_uri, std::string_view expected_token,
                                       const BridgeCall& call);

// The script installed in every top-level page of the app origin. `composited`: whether the views draw
// with compositing; the pages read it as `window.__VELKOR__.drawing` ("composited" or "software").
std::string bridge_init_script(std::string_view token, bool composited = true);

// The script that hands one event to the page's listeners; `payload_json` must be valid JSON.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);
// The same for an event given to a page again (a question still open when the page was loaded anew): one
// that comes before the page listens is kept, in order with others like it, for its first listener.
std::string event_replay_script(std::string_view event, std::string_view payload_json);

// What a log line may say about an event sent to the windows: its name, its kind ("type", also inside an
// agent event's "event") and its numbers and ids, each id kept only when it looks like one. Texts, arguments
// and results of the payload never reach the log.
std::string event_log_summary(std::string_view event, const Json& payload);

// A fresh per-start token (32 hex digits).
std::string make_bridge_token();

}  // namespace velkor::shell::window
