/*
 * Carries out the pointer, drag and keyboard tools. Each call checks its arguments first, then
 * settles its target, then sends input through the client and reports what was dispatched. Errors
 * before the sending step leave as plain text, which the executor marks as not sent, while later
 * ones are encoded here as unknown or partial. The order therefore matters: a check moved behind a
 * send would report the wrong state. Success means that the input was sent, not that it had an
 * effect.
 */
#include "desktop_tools/input_tools.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "desktop_tools/arguments.hpp"
#include "desktop_tools/envelope.hpp"
#include "desktop_tools/foreground.hpp"
#include "desktop_tools/pointer_target.hpp"
#include "semantic_desktop/scope.hpp"
#include "utils/json.hpp"

namespace velkor::desktop_tools {
namespace {

using Failure = std::unexpected<std::string>;

const std::string_view kActionNote = text_pattern(TextCode::DeskInputSentNote);

bool one_of(std::string_view value, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, value) != names.end();
}

// A string member; `fallback` when absent; `refusal` when present with another type.
std::expected<std::string, std::string> string_or(const Json& arguments, std::string_view key, std::string_view fallback,
                                                  std::string_view refusal) {
  const Json* value = member(arguments, key);
  if (value == nullptr) return std::string(fallback);
  if (!value->is_string()) return Failure(std::string(refusal));
  return value->get<std::string>();
}

// A native input step: an error ends the call as "unknown", a failed answer likewise.
std::optional<std::string> native_failure(Result<Json> answer) {
  // A returned text is already encoded, so callers hand it on as it is; nullopt means that the
  // step went through.
  if (!answer) return native_action_error(answer.error());
  if (auto checked = ensure_dispatch_response(std::move(*answer)); !checked) return checked.error();
  return std::nullopt;
}

// The object is dumped whole because render_desktop_output would return its "message" alone and
// lose the other fields.
ToolResult output_of(const Json& result) {
  return ToolResult{.success = true, .output = dump_compact(result), .error = std::nullopt, .exit_code = 0};
}

std::size_t code_points(std::string_view text) {
  // Counts the bytes that do not continue a UTF-8 character. "é" is c3 a9: c3 counts and a9, of
  // the form 10xxxxxx, does not, which gives 1.
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

std::string trimmed_lower(std::string_view part) {
  // Takes an unsigned char because std::isspace is undefined for negative values, which bytes
  // above 0x7f can have as plain char.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!part.empty() && blank(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
  while (!part.empty() && blank(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
  std::string out(part);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += '+';
    out += names[i];
  }
  return out;
}

// The keyboard tool's window: by locator (re-bound and located for the run) or by "hwnd". Id 0 is X11's
// None and what the foreground query answers when no window is active: it names no window, and taking it
// would type into whatever holds the X focus.
std::expected<std::int32_t, std::string> input_window(const tools::ToolRegistry& registry, const Json& arguments,
                                                      const tools::ToolRun& run) {
  // A locator takes precedence: when it is present, "hwnd" is not read here at all.
  if (member(arguments, "target_locator") != nullptr) {
    return semantic_desktop::semantic_input_window(
        registry, arguments, semantic_desktop::CallerRun{.owner = run.execution_owner, .stop = run.stop});
  }
  const auto hwnd = optional_i32(arguments, "hwnd");
  // The outer level is an unreadable "hwnd", reported with its own message; the inner one, tested
  // next, is an absent "hwnd".
  if (!hwnd) return Failure(hwnd.error());
  if (!*hwnd || **hwnd == 0) return Failure(render(TextCode::DeskTargetNeeded));
  return **hwnd;
}

}  // namespace

// Splits at each plus sign, so "Ctrl + Enter" gives "ctrl" and "enter". Exactly "none" gives no
// keys, which callers read as nothing to press. Empty parts are kept: "ctrl+" gives "ctrl" and an
// empty name, and judging the names is left to desktop::validate_keys.
std::vector<std::string> send_chord(const std::string& send) {
  std::vector<std::string> keys;
  if (send == "none") return keys;
  std::size_t from = 0;
  for (;;) {
    const auto plus = send.find('+', from);
    keys.push_back(trimmed_lower(std::string_view(send).substr(from, plus == std::string::npos ? std::string::npos : plus - from)));
    if (plus == std::string::npos) break;
    // After a trailing plus this equals the length of the text, which substr still accepts and
    // answers with an empty part.
    from = plus + 1;
  }
  return keys;
}

tools::ToolOutcome desktop_mouse(const desktop::DesktopClient& client, const Json& arguments) {
  const Json* action_value = member(arguments, "action");
  // A missing or non-text action becomes "position", which reads the pointer and sends nothing.
  const std::string action = action_value != nullptr && action_value->is_string() ? action_value->get<std::string>() : "position";
  if (action == "position") return wrap_desktop_result(client.mouse_position());
  if (!one_of(action, {"move", "click", "double_click", "hover", "scroll"})) {
    return Failure("unknown mouse action: " + action);
  }
  const auto button = string_or(arguments, "button", "left", text_pattern(TextCode::DeskButtonNotText));
  if (!button) return Failure(button.error());
  // A double click has a fixed count, and its "clicks" argument is not even read. For the other
  // actions the count defaults to 1, and a "click" may ask for 2.
  std::int32_t clicks = 2;
  if (action != "double_click") {
    const auto read = optional_i32(arguments, "clicks");
    if (!read) return Failure(read.error());
    clicks = read->value_or(1);
  }
  // Button and count are judged for clicks alone, so a move with an unknown button name passes. A
  // button that is not text was refused above for every action.
  if ((action == "click" || action == "double_click") &&
      (!one_of(*button, {"left", "right", "middle"}) || (clicks != 1 && clicks != 2))) {
    return Failure(render(TextCode::DeskButtonInvalid));
  }
  const auto direction = string_or(arguments, "direction", "down", text_pattern(TextCode::DeskDirectionNotText));
  if (!direction) return Failure(direction.error());
  const auto amount_read = optional_i32(arguments, "amount");
  if (!amount_read) return Failure(amount_read.error());
  const std::int32_t amount = amount_read->value_or(3);
  // Zero is accepted and a missing amount means 3. As with the button, the values matter for
  // scrolling alone.
  if (action == "scroll" && (!one_of(*direction, {"up", "down", "left", "right"}) || amount < 0)) {
    return Failure(render(TextCode::DeskDirectionInvalid));
  }
  if (action == "scroll" && amount > kMaxScrollNotches) {
    const std::string most = std::to_string(kMaxScrollNotches);
    return Failure(render(TextCode::DeskScrollTooFar, {most, most}));
  }

  // Resolved after all argument checks, so that a bad button or amount is refused before the
  // capture or window named by the call is touched.
  auto target = resolve_pointer_target(client, arguments, action);
  if (!target) return Failure(target.error());

  std::optional<std::string> failed;
  // Without a point this is a default Point. Scrolling tests for that case below; the other
  // actions use the value as it stands and so depend on resolve_pointer_target to have supplied a
  // point.
  const desktop::Point at = target->point.value_or(desktop::Point{});
  if (action == "move") {
    failed = native_failure(client.mouse_move(at.x, at.y));
  } else if (action == "click" || action == "double_click") {
    failed = native_failure(client.mouse_click(at.x, at.y, *button, clicks));
  } else if (action == "hover") {
    failed = native_failure(client.mouse_hover(at.x, at.y));
  } else {
    // mouse_scroll takes no place of its own, so the pointer is moved first. If the move fails the
    // wheel is not turned, as it could act on whatever lies under the pointer. Without a point the
    // scroll happens where the pointer already is.
    if (target->point) failed = native_failure(client.mouse_move(at.x, at.y));
    if (!failed) failed = native_failure(client.mouse_scroll(*direction, amount));
  }
  if (failed) return Failure(*failed);

  // Says what was sent and claims no effect: "verified" is false even though each native step
  // succeeded. Window, point and capture are null when the target had none.
  Json result{{"status", "dispatched"},
              {"dispatch_state", "sent"},
              {"effect", "unverifiable"},
              {"action", action},
              {"hwnd", target->hwnd ? Json(*target->hwnd) : Json(nullptr)},
              {"coordinate_space", "screen"},
              {"coordinate_units", "physical_pixels"},
              {"point", target->point ? Json{{"x", target->point->x}, {"y", target->point->y}} : Json(nullptr)},
              {"capture_id", target->capture ? Json(target->capture->capture_id()) : Json(nullptr)},
              {"verified", false},
              {"note", kActionNote}};
  return wrap_desktop_result(desktop::DesktopClient::result_ok(std::move(result)));
}

tools::ToolOutcome desktop_mouse_drag(const desktop::DesktopClient& client, const Json& arguments) {
  // Has three outcomes: an error ends the call, a pair of points comes from captured elements, and
  // an empty optional means that the call gives raw coordinates.
  auto elements = resolve_drag_endpoints(client, arguments);
  if (!elements) return Failure(elements.error());
  desktop::Point start, end;
  if (*elements) {
    std::tie(start, end) = **elements;
  } else {
    std::int32_t values[4] = {};
    const char* keys[4] = {"start_x", "start_y", "end_x", "end_y"};
    // All four values are required and read in this order, so a call with only the two start
    // values is refused with "end_x required".
    for (int i = 0; i < 4; ++i) {
      const auto read = optional_i32(arguments, keys[i]);
      if (!read) return Failure(read.error());
      if (!*read) return Failure(std::string(keys[i]) + " required");
      values[i] = **read;
    }
    start = {values[0], values[1]};
    end = {values[2], values[3]};
  }
  // The refusals above leave unencoded and are marked as not sent. From here on part of the drag
  // may have happened, so an error is unknown.
  if (auto dragged = client.mouse_drag(start, end); !dragged) return Failure(native_action_error(dragged.error()));
  Json result{{"status", "dispatched"},
              {"dispatch_state", "sent"},
              {"effect", "unverifiable"},
              {"verified", false},
              {"start", {{"x", start.x}, {"y", start.y}}},
              {"end", {{"x", end.x}, {"y", end.y}}}};
  auto answer = ensure_dispatch_response(desktop::DesktopClient::result_ok(std::move(result)));
  if (!answer) return Failure(answer.error());
  return wrap_desktop_result(std::move(*answer));
}

tools::ToolOutcome desktop_input(const tools::ToolRegistry& registry, const desktop::DesktopClient& client,
                                 const Json& arguments, const tools::ToolRun& run) {
  const Json* mode_value = member(arguments, "mode");
  const std::string mode = mode_value != nullptr && mode_value->is_string() ? mode_value->get<std::string>() : "type";
  if (mode != "type" && mode != "hotkey") return Failure(render(TextCode::DeskModeInvalid));
  // Typed text is followed by Enter unless the call says otherwise. In hotkey mode this value has
  // no effect.
  const std::string send = string_member(arguments, "send").value_or("enter");

  std::vector<std::string> keys;
  if (mode == "hotkey") {
    const Json* listed = member(arguments, "keys");
    if (listed == nullptr || !listed->is_array()) return Failure(render(TextCode::DeskKeysNotArray));
    for (const Json& k : *listed) {
      if (!k.is_string()) return Failure(render(TextCode::DeskKeysNotText));
      keys.push_back(k.get<std::string>());
    }
  } else {
    keys = send_chord(send);
  }
  // An empty hotkey list still goes to validation, since a hotkey call has nothing else to send.
  // In type mode no keys means "none" was chosen, and there is nothing to validate.
  if (mode == "hotkey" || !keys.empty()) {
    if (auto valid = desktop::validate_keys(keys); !valid) return Failure(valid.error().display());
  }

  // Comes after the key checks, so a call with a bad key name does not bring a window to the
  // front.
  const auto hwnd = input_window(registry, arguments, run);
  if (!hwnd) return Failure(hwnd.error());
  if (!ensure_foreground_confirmed(client, *hwnd)) {
    return Failure(render(TextCode::DeskWindowNotRaised, {fmt::to_string(*hwnd)}));
  }

  if (mode == "hotkey") {
    if (auto failed = native_failure(client.keyboard_hotkey(keys))) return Failure(*failed);
    const std::string names = joined(keys);
    std::string message = render(TextCode::DeskHotkeySent, {fmt::to_string(*hwnd), fmt::to_string(*hwnd), names});
    // Asked after the keys went out, because a hotkey such as alt+tab can itself change the front
    // window.
    message += foreground_note(client, *hwnd);
    return output_of(Json{{"status", "dispatched"},
                          {"dispatch_state", "sent"},
                          {"effect", "unverifiable"},
                          {"hwnd", *hwnd},
                          {"keys", names},
                          {"message", std::move(message)}});
  }

  const std::string text = string_member(arguments, "text").value_or("");
  // An absent "text" is sent as an empty string, so a call can press the send keys alone. The keys
  // go out as a separate step, which lets a failure there be told apart from one while typing.
  if (auto failed = native_failure(client.input_send(text, false))) return Failure(*failed);
  if (!keys.empty()) {
    auto pressed = client.keyboard_hotkey(keys);
    if (!pressed) {
      // Partial, not unknown: the text is already in the window, and a caller that repeated the
      // whole call would type it twice.
      return Failure(action_error(DispatchState::Partial, render(TextCode::DeskKeysAfterTextUnknown, {pressed.error().to_string()})));
    }
    // Covers the other way to fail, an answer whose "success" is false, and reports it as partial
    // too.
    if (auto checked = after_typed_text(std::move(*pressed)); !checked) return Failure(checked.error());
  }
  // Counted in code points rather than bytes, so the number matches what was typed in scripts with
  // multi-byte characters.
  const std::size_t chars = code_points(text);
  std::string message =
      render(TextCode::DeskTextSent, {fmt::to_string(*hwnd), fmt::to_string(*hwnd), fmt::to_string(chars), send});
  message += foreground_note(client, *hwnd);
  return output_of(Json{{"status", "dispatched"},
                        {"dispatch_state", "sent"},
                        {"effect", "unverifiable"},
                        {"hwnd", *hwnd},
                        {"chars", chars},
                        {"send", send},
                        {"message", std::move(message)}});
}

}  // namespace velkor::desktop_tools
