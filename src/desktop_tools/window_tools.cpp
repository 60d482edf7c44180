/*
 * Carries out the window and clipboard tools by turning JSON arguments into calls on the desktop
 * layer. Window numbers come in as signed 32-bit values and pass through wire_id on the way down.
 * The window functions hand back the layer's answer, to which activation adds a foreground flag,
 * while the clipboard functions build their own.
 */
#include "desktop_tools/window_tools.hpp"

#include "desktop/client.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/linux_window.hpp"
#include "desktop_tools/arguments.hpp"
#include "desktop_tools/foreground.hpp"

namespace velkor::desktop_tools {
namespace {

constexpr std::int32_t kDefaultWidth = 800;
constexpr std::int32_t kDefaultHeight = 600;

// The fallback is used whenever low_bits_i32 yields no value, so the call still goes ahead: a
// resize given only width 1024 asks for 1024 by 600.
std::int32_t int_or(const Json& arguments, const char* key, std::int32_t fallback) {
  return low_bits_i32(member(arguments, key)).value_or(fallback);
}

}  // namespace

Result<Json> desktop_windows_list() { return desktop::windows_list(); }
Result<Json> desktop_window_info(std::int32_t hwnd) { return desktop::window_info(wire_id(hwnd)); }
Result<Json> desktop_window_activate(const desktop::DesktopClient& client, std::int32_t hwnd) {
  auto answer = desktop::window_activate(wire_id(hwnd));
  // A failed request goes back as it is, with no activation to confirm.
  if (!answer) return answer;
  // The window layer answers once the request is sent; a window manager may ignore it (a withdrawn window,
  // focus-stealing prevention), and the model would then aim clicks and keys at a window that is not there.
  if (const auto result = answer->find("result"); result != answer->end() && result->is_object()) {
    (*result)["foreground"] = confirm_foreground(client, hwnd);
  }
  return answer;
}

Result<Json> desktop_window_move(std::int32_t hwnd, const Json& arguments) {
  return desktop::window_move(wire_id(hwnd), int_or(arguments, "x", 0), int_or(arguments, "y", 0));
}

Result<Json> desktop_window_resize(std::int32_t hwnd, const Json& arguments) {
  return desktop::window_resize(wire_id(hwnd), int_or(arguments, "width", kDefaultWidth),
                                int_or(arguments, "height", kDefaultHeight));
}

Result<Json> desktop_clipboard_write(const Json& arguments) {
  // With no usable text this writes the same empty string as desktop_clipboard_clean, but answers
  // with chars 0 instead of cleared.
  const std::string text = string_member(arguments, "text").value_or("");
  if (auto written = desktop::write_text(text); !written) return fail(written.error().to_error());
  return desktop::DesktopClient::result_ok(Json{{"chars", text.size()}});
}

Result<Json> desktop_clipboard_clean() {
  if (auto written = desktop::write_text(""); !written) return fail(written.error().to_error());
  return desktop::DesktopClient::result_ok(Json{{"cleared", true}});
}

}  // namespace velkor::desktop_tools
