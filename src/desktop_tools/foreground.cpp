/*
 * Finds out which window is in front, asks for another to be raised and words the note about a
 * changed front window. The questions go to the window manager through the desktop functions, and
 * a failed one counts as not in front. Raising with confirmation runs in three steps: check,
 * request, then poll until a fixed limit.
 */
#include "desktop_tools/foreground.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "desktop/linux_window.hpp"
#include "desktop_tools/arguments.hpp"

namespace velkor::desktop_tools {
namespace {

// The boolean "foreground" of an answer's "result"; false for anything else.
bool foreground_flag(const Result<Json>& answer) {
  if (!answer || !answer->is_object()) return false;
  const Json* result = member(*answer, "result");
  if (result == nullptr) return false;
  const Json* flag = member(*result, "foreground");
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// The "process_id" of a window record when it is a non-negative integer.
std::optional<std::uint64_t> process_of(std::int32_t hwnd) {
  auto info = desktop::window_info(wire_id(hwnd));
  if (!info) return std::nullopt;
  const Json* pid = member(*info, "process_id");
  if (pid == nullptr || !pid->is_number_integer()) return std::nullopt;
  // A negative id must be dropped before the conversion below, which would turn -1 into
  // 18446744073709551615.
  if (!pid->is_number_unsigned() && pid->get<std::int64_t>() < 0) return std::nullopt;
  return pid->get<std::uint64_t>();
}

}  // namespace

bool check_foreground(const desktop::DesktopClient& /*client*/, std::int32_t hwnd) {
  return foreground_flag(desktop::window_is_foreground(wire_id(hwnd)));
}

bool ensure_foreground(const desktop::DesktopClient& client, std::int32_t hwnd) {
  if (check_foreground(client, hwnd)) return true;
  return foreground_flag(desktop::window_activate(wire_id(hwnd)));
}

bool confirm_foreground(const desktop::DesktopClient& client, std::int32_t hwnd) {
  const auto deadline = std::chrono::steady_clock::now() + kForegroundConfirmLimit;
  for (;;) {
    if (check_foreground(client, hwnd)) return true;
    // Tested after the check, so a window that comes forward during the last sleep still counts.
    // With a limit of 1000 ms and sleeps of 25 ms there are at most 41 checks.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kForegroundConfirmPoll);
  }
}

bool ensure_foreground_confirmed(const desktop::DesktopClient& client, std::int32_t hwnd) {
  if (check_foreground(client, hwnd)) return true;
  // A request that was not delivered ends here, without spending the wait.
  if (!foreground_flag(desktop::window_activate(wire_id(hwnd)))) return false;
  return confirm_foreground(client, hwnd);
}

std::string foreground_note(const desktop::DesktopClient& client, std::int32_t hwnd) {
  if (check_foreground(client, hwnd)) return {};
  const Json answer = client.foreground_hwnd();
  std::int32_t front = 0;
  if (const Json* result = member(answer, "result"); result != nullptr) {
    front = low_bits_i32(member(*result, "hwnd")).value_or(0);
  }
  // The front window can change between the two questions, so the answer may now be `hwnd` itself.
  // An unreadable id was folded into 0. In both cases there is no other window to name.
  if (front == 0 || front == hwnd) return render(TextCode::DeskForegroundNotTarget);
  const auto target_pid = process_of(hwnd);
  const auto front_pid = process_of(front);
  // Both process ids must be known to call it the same program; if either is missing, the note
  // speaks of another application.
  if (target_pid && front_pid && *target_pid == *front_pid) {
    return render(TextCode::DeskForegroundSameApp, {fmt::to_string(front)});
  }
  return render(TextCode::DeskForegroundOtherApp, {fmt::to_string(front)});
}

}  // namespace velkor::desktop_tools
