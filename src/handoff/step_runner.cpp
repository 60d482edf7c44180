#include "handoff/step_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "core/texts.hpp"
#include "desktop/client.hpp"
#include "desktop_tools/capture_tools.hpp"
#include "desktop_tools/foreground.hpp"
#include "desktop_tools/window_tools.hpp"
#include "tools/registry.hpp"
#include "text/unicode.hpp"
#include "utils/clock.hpp"

namespace velkor::handoff {
namespace {

// The desktop tools of the family that a step runs as they are.
constexpr std::string_view kFamilyTools[] = {
    "desktop_screenshot",    "desktop_window_screenshot", "desktop_screen_size",     "desktop_windows_list",
    "desktop_window_info",   "desktop_window_activate",   "desktop_window_move",     "desktop_window_resize",
    "desktop_clipboard_write", "desktop_clipboard_clean"};

// No sequence waits longer than a day, in a pause or in a wait on the screen.
constexpr std::uint64_t kLongestWaitMs = std::uint64_t{24} * 3600 * 1000;

// A non-negative JSON integer; nothing for anything else (text filled in by a placeholder included).
std::optional<std::uint64_t> count_at(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::string text_or(const Json& arguments, const char* key, std::string fallback) {
  if (!arguments.is_object()) return fallback;
  auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A desktop call's uniform record read as a step reads it: the client's error, or the record's own "error"
// text when it reports a failure (a click count or a button the client refuses).
StepOutcome from_client(const Result<Json>& result) {
  if (!result) return std::unexpected(result.error().to_string());
  return unwrap(*result);
}

// One of the family's window, capture and clipboard tools; the window tools' id is checked by the caller.
Result<Json> family_call(const desktop::DesktopClient& client, std::string_view tool, const Json& arguments) {
  if (tool == "desktop_screenshot") return desktop_tools::desktop_screenshot(client, arguments);
  if (tool == "desktop_window_screenshot") return desktop_tools::desktop_window_screenshot(client, arguments);
  if (tool == "desktop_screen_size") return desktop_tools::desktop_screen_size();
  if (tool == "desktop_windows_list") return desktop_tools::desktop_windows_list();
  if (tool == "desktop_clipboard_write") return desktop_tools::desktop_clipboard_write(arguments);
  if (tool == "desktop_clipboard_clean") return desktop_tools::desktop_clipboard_clean();
  const std::int32_t hwnd = i32_at(arguments, "hwnd").value_or(0);
  if (tool == "desktop_window_info") return desktop_tools::desktop_window_info(hwnd);
  if (tool == "desktop_window_activate") return desktop_tools::desktop_window_activate(client, hwnd);
  if (tool == "desktop_window_move") return desktop_tools::desktop_window_move(hwnd, arguments);
  return desktop_tools::desktop_window_resize(hwnd, arguments);
}

StepOutcome typing(const StepHost& host, const Json& arguments) {
  auto hwnd = required_i32(arguments, "hwnd");
  if (!hwnd) return std::unexpected(hwnd.error());
  const desktop::DesktopClient& client = *host.client;
  const auto not_in_front = [&] {
    return std::unexpected(render(TextCode::HandoffWindowNotRaised, {fmt::to_string(*hwnd)}));
  };
  if (text_or(arguments, "mode", "") == "hotkey") {
    std::vector<std::string> keys;
    if (auto it = arguments.find("keys"); it != arguments.end() && it->is_array()) {
      for (const auto& k : *it) {
        if (k.is_string()) keys.push_back(k.get<std::string>());
      }
    }
    // The refusal is the input layer's own text, an empty list included.
    if (auto refused = desktop::validate_hotkey(keys)) return std::unexpected(std::move(*refused));
    if (!desktop_tools::ensure_foreground_confirmed(client, *hwnd)) return not_in_front();
    return from_client(client.keyboard_hotkey(std::move(keys)));
  }
  const std::vector<std::string> chord = parse_send_keys(text_or(arguments, "send", "enter"));
  if (!chord.empty()) {
    if (auto refused = desktop::validate_hotkey(chord)) return std::unexpected(std::move(*refused));
  }
  // The window is read back as the active one before any key goes out: typed text can be a secret, or a
  // command followed by Enter.
  if (!desktop_tools::ensure_foreground_confirmed(client, *hwnd)) return not_in_front();
  if (auto typed = from_client(client.input_send(text_or(arguments, "text", ""), false)); !typed) {
    return std::unexpected(render(TextCode::HandoffTextNotTyped, {typed.error()}));
  }
  if (chord.empty()) return {};
  if (auto sent = from_client(client.keyboard_hotkey(chord)); !sent) {
    return std::unexpected(render(TextCode::HandoffSubmitNotSent, {sent.error()}));
  }
  return {};
}

StepOutcome mouse(const StepHost& host, const Json& arguments, std::string action) {
  const desktop::DesktopClient& client = *host.client;
  const std::int32_t x = i32_at(arguments, "x").value_or(0);
  const std::int32_t y = i32_at(arguments, "y").value_or(0);
  if (action == "move") return from_client(client.mouse_move(x, y));
  if (action == "position") return from_client(client.mouse_position());
  if (action != "click" && action != "double_click") {
    return std::unexpected(render(TextCode::HandoffMouseActionUnsupported, {action}));
  }
  const std::int32_t clicks = action == "double_click" ? 2 : i32_at(arguments, "clicks").value_or(1);
  if (auto hwnd = i32_at(arguments, "hwnd")) {
    if (!desktop_tools::ensure_foreground_confirmed(client, *hwnd)) {
      return std::unexpected(render(TextCode::HandoffWindowNotActivated, {fmt::to_string(*hwnd)}));
    }
  }
  return from_client(client.mouse_click(x, y, text_or(arguments, "button", "left"), clicks));
}

// The wait runs on the client with the step's values as given: a time budget of 0 looks once. Running out
// of time is no failure; an unknown condition fails with the client's own text.
StepOutcome waiting(const StepHost& host, const Json& arguments) {
  const Json* region = nullptr;
  std::optional<std::string> color;
  if (arguments.is_object()) {
    if (auto it = arguments.find("region"); it != arguments.end()) region = &*it;
    if (auto it = arguments.find("color"); it != arguments.end() && it->is_string()) color = it->get<std::string>();
  }
  const Clock& clock = host.clock ? *host.clock : system_clock();
  auto answer = host.client->wait_for(text_or(arguments, "condition", "change"), region,
                                      color ? std::optional<std::string_view>(*color) : std::nullopt,
                                      std::min(count_at(arguments, "timeout_ms").value_or(10000), kLongestWaitMs),
                                      count_at(arguments, "interval_ms").value_or(200),
                                      count_at(arguments, "stable_ms").value_or(500), host.stop, clock);
  if (!answer) return std::unexpected(answer.error().to_string());
  return unwrap(*answer);
}

}  // namespace

std::expected<PreparedStep, SeqError> prepare_step(const Json& step, const StepVariables& variables) {
  const auto missing = [] { return std::unexpected(SeqError{0, std::string(kMissingTool), render(TextCode::HandoffStepNoTool)}); };
  if (!step.is_object()) return missing();
  auto tool = step.find("tool");
  if (tool == step.end() || !tool->is_string() || tool->get_ref<const std::string&>().empty()) return missing();
  auto with = step.find("with");
  return PreparedStep{tool->get<std::string>(), substitute_value(with != step.end() ? *with : Json::object(), variables)};
}

Json substitute_value(const Json& value, const StepVariables& variables) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (const auto& [name, replacement] : variables) {
      const std::string placeholder = "{" + name + "}";
      std::string out;
      std::size_t at = 0;
      for (std::size_t found = text.find(placeholder); found != std::string::npos; found = text.find(placeholder, at)) {
        out.append(text, at, found - at);
        out += replacement;
        at = found + placeholder.size();
      }
      out.append(text, at);
      text = std::move(out);
    }
    return text;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(substitute_value(v, variables));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = substitute_value(v, variables);
    return out;
  }
  return value;
}

std::optional<std::int32_t> i32_at(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(std::string(key));
  if (it == arguments.end()) return std::nullopt;
  std::int64_t v = 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    v = it->get<std::int64_t>();
  } else if (it->is_string()) {
    std::string_view text = text::trim(it->get_ref<const std::string&>());
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text == "-") return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::expected<std::int32_t, std::string> required_i32(const Json& arguments, std::string_view key) {
  if (auto v = i32_at(arguments, key)) return *v;
  return std::unexpected(render(TextCode::HandoffIntegerRequired, {key}));
}

std::vector<std::string> parse_send_keys(std::string_view chord) {
  if (chord == "none") return {};
  std::vector<std::string> keys;
  std::size_t at = 0;
  for (;;) {
    const auto plus = chord.find('+', at);
    std::string part(text::trim(chord.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at)));
    for (auto& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    keys.push_back(std::move(part));
    if (plus == std::string_view::npos) break;
    at = plus + 1;
  }
  return keys;
}

StepOutcome unwrap(const std::expected<Json, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  const Json& record = *result;
  if (record.is_object()) {
    if (auto s = record.find("success"); s != record.end() && s->is_boolean() && s->get<bool>()) return {};
    if (auto e = record.find("error"); e != record.end() && e->is_string()) return std::unexpected(e->get<std::string>());
  }
  return std::unexpected(std::string("Unknown error"));
}

namespace {

StepOutcome run_desktop_step(const StepHost& host, std::string_view tool, const Json& arguments) {
  if (tool == "desktop_input") return typing(host, arguments);
  if (tool == "desktop_mouse") return mouse(host, arguments, text_or(arguments, "action", "click"));
  if (tool == "desktop_mouse_click") return mouse(host, arguments, "click");
  if (tool == "desktop_wait_for") return waiting(host, arguments);
  if (tool == "desktop_mouse_drag") {
    const desktop::Point start{i32_at(arguments, "start_x").value_or(0), i32_at(arguments, "start_y").value_or(0)};
    const desktop::Point end{i32_at(arguments, "end_x").value_or(0), i32_at(arguments, "end_y").value_or(0)};
    if (auto dragged = host.client->mouse_drag(start, end); !dragged) return std::unexpected(dragged.error().to_string());
    return {};
  }
  for (const auto name : kFamilyTools) {
    if (tool != name) continue;
    // The window tools take their window by id: a missing or unreadable one fails before anything runs.
    if (tool.starts_with("desktop_window_") && tool != "desktop_window_screenshot") {
      if (auto hwnd = required_i32(arguments, "hwnd"); !hwnd) return std::unexpected(hwnd.error());
    }
    // Integers come as decimal text when a placeholder filled them ("{hwnd}"): the tools get them as numbers.
    Json normalised = arguments.is_object() ? arguments : Json::object();
    for (const char* key : {"hwnd", "x", "y", "width", "height"}) {
      if (!normalised.contains(key)) continue;
      if (auto v = i32_at(normalised, key)) normalised[key] = *v;
      else normalised.erase(key);
    }
    return from_client(family_call(*host.client, tool, normalised));
  }
  return std::unexpected(render(TextCode::HandoffStepToolUnknown, {tool}));
}

bool is_step_tool(std::string_view tool) {
  return tool == "desktop_input" || tool == "desktop_mouse" || tool == "desktop_mouse_click" ||
         tool == "desktop_mouse_drag" || tool == "desktop_wait_for" || std::find(std::begin(kFamilyTools), std::end(kFamilyTools), tool) != std::end(kFamilyTools);
}

}  // namespace

StepOutcome execute_desktop_step(const StepHost& host, std::string_view tool, const Json& arguments) {
  if (!is_step_tool(tool)) return std::unexpected(render(TextCode::HandoffStepToolUnknown, {tool}));
  // A step on its own drives the desktop as a desktop tool does: under the run's desktop lease and the
  // cross-process lock, so it never acts while another program or another run holds the desktop.
  std::optional<tools::ToolRegistry::DesktopHold> hold;
  if (host.registry != nullptr) {
    auto held = host.registry->hold_desktop(tool, host.registry->leases_desktop(tool, arguments), host.owner);
    if (!held) return std::unexpected(std::move(held.error()));
    hold = std::move(*held);
  }
  return run_desktop_step(host, tool, arguments);
}

namespace {

// The desktop one delivery keeps from its first desktop step to its end, pauses included, so that no other
// program or run acts between two of its steps (between typing the instruction and pressing the submit
// chord, say). It is kept for at most the host's hold limit: one that reaches it, at a step or within a
// pause, is given back, and each later step takes the desktop for itself as a step on its own does.
class DeliveryHold {
 public:
  DeliveryHold(const StepHost& host, const Clock& clock, bool leased) : host_(host), clock_(clock), leased_(leased) {}

  // Whether the next desktop step runs under the delivery's hold, taken at the first one; the lock's or the
  // lease's text when the desktop is another's.
  std::expected<bool, std::string> cover_step() {
    if (host_.registry == nullptr || spent_) return false;
    if (hold_ && clock_.now() >= until_) {
      give_back();
      return false;
    }
    if (!hold_) {
      auto held = host_.registry->hold_desktop(kHolder, leased_, host_.owner);
      if (!held) return std::unexpected(std::move(held.error()));
      hold_ = std::move(*held);
      until_ = clock_.now() + host_.hold_limit;
    }
    return true;
  }

  // A pause step: under the hold while it lasts, given back where the pause reaches the limit.
  void pause(std::chrono::milliseconds length) {
    if (hold_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - clock_.now());
      if (length < left) {
        (void)clock_.sleep_for(length, host_.stop);
        return;
      }
      if (left.count() > 0) {
        if (!clock_.sleep_for(left, host_.stop)) return;
        length -= left;
      }
      give_back();
    }
    (void)clock_.sleep_for(length, host_.stop);
  }

 private:
  // What another program reads as the holder of the lock.
  static constexpr std::string_view kHolder = "agent_dispatch";

  void give_back() {
    hold_.reset();
    spent_ = true;
  }

  const StepHost& host_;
  const Clock& clock_;
  const bool leased_;
  std::optional<tools::ToolRegistry::DesktopHold> hold_;
  Clock::Steady::time_point until_{};
  bool spent_ = false;
};

// Whether a step of the sequence takes the desktop lease, so that the delivery's hold takes it from the start:
// the lease is always taken before the lock. A step that cannot be prepared fails at its turn.
bool sequence_leases(const Json& steps, const StepVariables& variables, const StepHost& host) {
  if (host.registry == nullptr) return false;
  return std::ranges::any_of(steps, [&](const Json& step) {
    auto prepared = prepare_step(step, variables);
    return prepared && is_step_tool(prepared->tool) && host.registry->leases_desktop(prepared->tool, prepared->arguments);
  });
}

}  // namespace

std::expected<std::size_t, SeqError> run_steps(const Json& steps, const StepVariables& variables, const StepHost& host) {
  if (!steps.is_array()) return std::size_t{0};
  const std::size_t n = steps.size();
  const Clock& clock = host.clock ? *host.clock : system_clock();
  DeliveryHold desktop(host, clock, sequence_leases(steps, variables, host));
  for (std::size_t i = 0; i < n; ++i) {
    auto prepared = prepare_step(steps[i], variables);
    if (!prepared) return std::unexpected(SeqError{i, prepared.error().tool, prepared.error().message});
    if (host.progress) host.progress(fmt::format("agent_dispatch[{}/{}] {}", i + 1, n, prepared->tool));
    if (prepared->tool == "__sleep") {
      // Only a non-negative JSON integer counts; anything else pauses for no time. A team file's numbers
      // arrive as signed integers, a parsed document's non-negative ones as unsigned: both count.
      const std::uint64_t ms = std::min(count_at(prepared->arguments, "ms").value_or(0), kLongestWaitMs);
      desktop.pause(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
      continue;
    }
    const auto failed = [&](std::string message) {
      return std::unexpected(SeqError{i, prepared->tool, std::move(message)});
    };
    if (!is_step_tool(prepared->tool)) return failed(render(TextCode::HandoffStepToolUnknown, {prepared->tool}));
    auto covered = desktop.cover_step();
    if (!covered) return failed(std::move(covered.error()));
    StepOutcome done = *covered ? run_desktop_step(host, prepared->tool, prepared->arguments)
                                : execute_desktop_step(host, prepared->tool, prepared->arguments);
    if (!done) return failed(std::move(done.error()));
  }
  return n;
}

}  // namespace velkor::handoff
