/*
 * Carries commands from a page to the program and events from the program to a page. A message
 * passes a size check, is read as JSON, is matched against the sender's page and token, and then
 * goes to the window's own commands or to the shared dispatcher; each refusal on the way is sent
 * through the sender's reply. In the other direction small scripts are built that call the
 * dispatch function which the init script put into the page. The token made here has to be the
 * same in the init script and in the sender's expected token, or the page's calls are refused.
 */
#include "src/window/bridge.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "core/bounded_json.hpp"
#include "src/window/app_protocol.hpp"
#include "utils/log.hpp"

namespace velkor::shell::window {

// Checks the shape only: an empty token string passes here and is turned down later by
// refuse_call. The token is looked at before the command, so a message lacking both is reported as
// having no token.
Result<BridgeCall> parse_bridge_message(std::string_view text) {
  auto read = parse_bounded_json(text, kBridgeMessageLimits);
  if (!read) return std::unexpected(VelkorError::json("bridge message: " + read.error().detail()));
  Json parsed = std::move(*read);
  if (!parsed.is_object()) return std::unexpected(VelkorError::json("bridge message is not a JSON object"));
  BridgeCall call;
  const auto token = parsed.find("token");
  const auto cmd = parsed.find("cmd");
  if (token == parsed.end() || !token->is_string()) {
    return std::unexpected(VelkorError::json("bridge message has no token"));
  }
  if (cmd == parsed.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return std::unexpected(VelkorError::json("bridge message names no command"));
  }
  call.token = token->get<std::string>();
  call.command = cmd->get<std::string>();
  // Absent and null arguments both become an empty object, so a command is always handed an
  // object; an array or a plain value is an error.
  call.args = Json::object();
  if (const auto args = parsed.find("args"); args != parsed.end() && !args->is_null()) {
    if (!args->is_object()) return std::unexpected(VelkorError::json("bridge message arguments are not an object"));
    call.args = std::move(*args);
  }
  return call;
}

std::string bridge_error_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') out += "\\u0000";
    else out += c;
  }
  return out;
}

namespace {

// The checks after reading, on the UI thread: who sent it, then who answers it.
void dispatch_call(const std::shared_ptr<const CommandDispatcher>& dispatcher, Result<BridgeCall> call,
                   BridgeSender& sender) {
  if (!call) {
    VLOG_WARN("[Bridge] refused a call: {}", call.error().to_string());
    sender.reply(std::unexpected(bridge_error_text(call.error().detail())));
    return;
  }
  // This has to come before either handler sees the call. The command name is still unchecked text
  // from the page here, so the log gets it with its NUL bytes spelt out.
  if (auto refusal = refuse_call(sender.page_uri, sender.expected_token, *call)) {
    VLOG_WARN("[Bridge] refused '{}': {}", bridge_error_text(call->command), *refusal);
    sender.reply(std::unexpected(*refusal));
    return;
  }
  // Asked before the dispatcher is needed, so the window's own commands work while the application
  // is still starting. True means the call was taken and its answer is left to that handler.
  if (sender.window_commands && sender.window_commands(*call, sender.reply)) return;
  if (!dispatcher) {
    sender.reply(std::unexpected("the application is still starting; try again in a moment"));
    return;
  }
  const std::string name = call->command;
  // False is taken to mean that no command has this name, and the reply is sent here; after true
  // this function must not reply, or the page would be answered twice.
  if (!dispatcher->invoke_async(name, std::move(call->args), sender.reply)) {
    sender.reply(std::unexpected(bridge_error_text(command_not_found_text(name))));
  }
}

}  // namespace

void route_bridge_message(std::shared_ptr<const CommandDispatcher> dispatcher, std::string text, BridgeSender sender) {
  // Measured before anything reads the text, so an oversized message costs no parsing on any
  // thread. A text of exactly the limit passes.
  if (text.size() > kBridgeMessageLimits.max_bytes) {
    const std::string reason = fmt::format("bridge message: the text is {} bytes, more than the {} allowed; refused",
                                           text.size(), kBridgeMessageLimits.max_bytes);
    VLOG_WARN("[Bridge] {}", reason);
    sender.reply(std::unexpected(reason));
    return;
  }
  // Without a dispatcher there is no pool to read on, so the text is read on the calling thread,
  // and only up to the smaller inline limit to keep that short. It is still read at all because
  // window commands may answer it.
  if (!dispatcher) {
    if (text.size() > kMaxInlineBridgeMessageBytes) {
      sender.reply(std::unexpected("the application is still starting; try again in a moment"));
      return;
    }
    dispatch_call(dispatcher, parse_bridge_message(text), sender);
    return;
  }
  // The sender waits in a shared slot: the pool may refuse the work, and then it is answered here.
  auto waiting = std::make_shared<BridgeSender>(std::move(sender));
  // The outer function only reads the text; the one it returns makes the checks and dispatches,
  // which belongs on the UI thread.
  const bool started = dispatcher->run_off_ui([dispatcher, waiting, text = std::move(text)]() -> std::function<void()> {
    // Held by pointer because the lambda below is not mutable: a call captured by value would be
    // const there, and the move would quietly copy it. The returned function is meant to run once,
    // as it empties the call.
    auto call = std::make_shared<Result<BridgeCall>>(parse_bridge_message(text));
    return [dispatcher, waiting, call] { dispatch_call(dispatcher, std::move(*call), *waiting); };
  });
  if (!started) waiting->reply(std::unexpected("the application is busy; try again in a moment"));
}

// Gives the reason for a refusal, or nothing when the call may go on. The page's address is tested
// first, so a foreign page gets the same answer whatever token it sends.
std::optional<std::string> refuse_call(std::string_view page_uri, std::string_view expected_token,
                                       const BridgeCall& call) {
  if (!is_app_page(page_uri)) return "commands are answered only for the application's own pages";
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths must be equal
  // before it runs. An empty expected token is refused outright, because an empty token from the
  // page would otherwise match it.
  if (expected_token.empty() || call.token.size() != expected_token.size() ||
      sodium_memcmp(call.token.data(), expected_token.data(), expected_token.size()) != 0) {
    return "this page may not call commands";
  }
  return std::nullopt;
}

std::string bridge_init_script(std::string_view token, bool composited) {
  // JSON text is a valid script literal, so the token and the handler name go in as JSON strings.
  const std::string token_literal = dump_compact(Json(std::string(token)));
  const std::string handler_literal = dump_compact(Json(std::string(kBridgeHandlerName)));
  const std::string drawing_literal = dump_compact(Json(composited ? "composited" : "software"));
  // The script does nothing in a frame or when it has already run. An event without a listener is
  // dropped unless it is kept or replayed: of two early "hud-update" events only the second
  // survives, while replayed ones queue in order up to 32 per name and later ones are dropped.
  // Stored events go to the first listener in a microtask, after listen has returned, so a
  // listener removed in between is skipped. The token stays in the closure and is not a member of
  // the frozen object.
  return R"JS((function () {
  "use strict";
  if (window.top !== window || window.__VELKOR__) return;
  var token = )JS" + token_literal + R"JS(;
  var drawing = )JS" + drawing_literal + R"JS(;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[)JS" +
         handler_literal + R"JS(];
  var listeners = new Map();
  // State events (the latest one is the whole state) that came before the page listened for them: the
  // first listener gets the latest at once. A page that loads late (the HUD's) still shows its message.
  var latest = new Map();
  var kept = new Set(["hud-update", "splash:progress"]);
  // Events given to the page again (the questions still open when it was loaded anew), kept in order for
  // the first listener of their name.
  var replayed = new Map();
  function invoke(cmd, args) {
    if (!handler) return Promise.reject(new Error("the native bridge is not available"));
    var message = JSON.stringify({ token: token, cmd: String(cmd), args: args === undefined ? {} : args });
    return handler.postMessage(message).then(function (reply) {
      return reply === undefined || reply === null || reply === "" ? null : JSON.parse(reply);
    }, function (error) {
      throw typeof error === "string" ? error : (error && error.message) || String(error);
    });
  }
  // The same call with its arguments and its answer as JSON text, for pages that keep numbers a script
  // number cannot hold (integers past 2^53). The arguments must read as one JSON object before they go into
  // the message, so they cannot add keys beside it; the answer is handed back as the text it came as.
  function invokeText(cmd, argsText) {
    if (!handler) return Promise.reject(new Error("the native bridge is not available"));
    var text = argsText === undefined ? "{}" : String(argsText);
    var parsed;
    try { parsed = JSON.parse(text); } catch (e) {
      return Promise.reject(new Error("the arguments are not JSON text"));
    }
    if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) {
      return Promise.reject(new Error("the arguments are not a JSON object"));
    }
    var message = "{\"token\":" + JSON.stringify(token) + ",\"cmd\":" + JSON.stringify(String(cmd)) +
      ",\"args\":" + text + "}";
    return handler.postMessage(message).then(function (reply) {
      return reply === undefined || reply === null || reply === "" ? "null" : String(reply);
    }, function (error) {
      throw typeof error === "string" ? error : (error && error.message) || String(error);
    });
  }
  function listen(event, fn) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    var entry = function (payload) { fn(payload); };
    set.add(entry);
    if (latest.has(name)) {
      var payload = latest.get(name);
      latest.delete(name);
      Promise.resolve().then(function () { if (set.has(entry)) entry(payload); });
    }
    if (replayed.has(name)) {
      var again = replayed.get(name);
      replayed.delete(name);
      Promise.resolve().then(function () {
        again.forEach(function (p) { if (set.has(entry)) entry(p); });
      });
    }
    return Promise.resolve(function () { set.delete(entry); });
  }
  function dispatch(event, payload, again) {
    var set = listeners.get(event);
    if (!set || set.size === 0) {
      if (again === true) {
        var waiting = replayed.get(event) || [];
        if (waiting.length < 32) waiting.push(payload);
        replayed.set(event, waiting);
      } else if (kept.has(event)) {
        latest.set(event, payload);
      }
      return;
    }
    set.forEach(function (fn) {
      try { fn(payload); } catch (e) { console.error("[Bridge] listener of " + event + " failed", e); }
    });
  }
  Object.defineProperty(window, "__VELKOR__", {
    value: Object.freeze({ invoke: invoke, invokeText: invokeText, listen: listen, drawing: drawing }), enumerable: false, writable: false,
    configurable: false
  });
  Object.defineProperty(window, "__velkorDispatch", {
    value: dispatch, enumerable: false, writable: false, configurable: false
  });
})();
)JS";
}

namespace {

// The payload goes in as a string that the page's JSON reader turns into the value: written as a script's
// object literal, a member named "__proto__" would set the object's prototype instead of being a member, and
// the page would never see it (a tool's arguments may well hold one).
std::string dispatch_call(std::string_view event, std::string_view payload_json, std::string_view tail) {
  // The payload is encoded twice, once as JSON and once as a string literal: event "x" with
  // {"a":1} gives JSON.parse("{\"a\":1}") as the second argument. The leading test makes the
  // script do nothing in a page where the init script has not run.
  return "window.__velkorDispatch && window.__velkorDispatch(" + dump_compact(Json(std::string(event))) +
         ", JSON.parse(" + dump_compact(Json(std::string(payload_json))) + ")" + std::string(tail) + ");";
}

}  // namespace

std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  return dispatch_call(event, payload_json, "");
}

// The third argument makes the page queue the event when nobody listens yet, where an ordinary
// event would be dropped or would replace the one before it.
std::string event_replay_script(std::string_view event, std::string_view payload_json) {
  return dispatch_call(event, payload_json, ", true");
}

namespace {

// An id is short and made of id characters; anything else is content and is left out.
bool looks_like_id(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == ':' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Adds the listed members in the order of this list, not of the payload:
// {"seq":7,"type":"step","text":"hi there"} adds " type=step seq=7". Fractions, booleans, nested
// values and strings that do not look like ids are left out without a trace.
void summarise(const Json& object, std::string& out) {
  if (!object.is_object()) return;
  for (const char* key : {"type", "seq", "id", "run_id", "session_id", "tool_call_id", "step_id", "task_id", "phase"}) {
    const auto it = object.find(key);
    if (it == object.end()) continue;
    if (it->is_number_integer()) {
      out += fmt::format(" {}={}", key, dump_compact(*it));
    } else if (it->is_string() && looks_like_id(it->get<std::string>())) {
      out += fmt::format(" {}={}", key, it->get<std::string>());
    }
  }
}

}  // namespace

// Looks one level down, into a member named "event", and no further: event "e" with
// {"run_id":"r1","event":{"seq":3}} gives "e run_id=r1 seq=3". A payload that is no object leaves
// the bare name.
std::string event_log_summary(std::string_view event, const Json& payload) {
  std::string out(event);
  summarise(payload, out);
  if (payload.is_object()) {
    if (const auto inner = payload.find("event"); inner != payload.end()) summarise(*inner, out);
  }
  return out;
}

// 16 random bytes become 32 lower-case hex digits; the buffer has a 33rd place because
// sodium_bin2hex also writes the closing NUL.
std::string make_bridge_token() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

}  // namespace velkor::shell::window
