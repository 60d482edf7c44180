#pragma once
// The page side of commands and events. The shell installs a script in the top frame of every page of its
// own origin that defines window.__VELKOR__ {invoke, listen}; invoke posts {token, cmd, args} to the
// native message handler and resolves with the command's JSON. The token is made once per start and lives
// only inside that script's closure, so a frame, a preview page or a foreign page that posts to the
// handler directly has nothing to show and gets refused. Events are delivered by evaluating a call of the
// page's dispatcher with the event's name and JSON.

#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::shell::window {

inline constexpr std::string_view kBridgeHandlerName = "velkor";

struct BridgeCall {
  std::string token;
  std::string command;
  // The argument object (an empty object when the page sent none).
  Json args;
};

// Reads a message a page posted: {"token": text, "cmd": text, "args": object (optional)}.
[[nodiscard]] Result<BridgeCall> parse_bridge_message(std::string_view text);

// Why a call is refused, or nothing when it may run. `page_uri` is the URI of the web view's top-level
// page as the shell sees it.
std::optional<std::string> refuse_call(std::string_view page_uri, std::string_view expected_token,
                                       const BridgeCall& call);

// The script installed in every top-level page of the app origin.
std::string bridge_init_script(std::string_view token);

// The script that hands one event to the page's listeners; `payload_json` must be valid JSON.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

// What a log line may say about an event sent to the windows: its name, its kind ("type", also inside an
// agent event's "event") and its numbers and ids, each id kept only when it looks like one. Texts, arguments
// and results of the payload never reach the log.
std::string event_log_summary(std::string_view event, const Json& payload);

// A fresh per-start token (32 hex digits).
std::string make_bridge_token();

}  // namespace velkor::shell::window
