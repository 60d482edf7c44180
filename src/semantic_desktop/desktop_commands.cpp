/*
 * Answers desktop requests made outside a run with either a value or a message text. Errors of the
 * desktop layer become text through one helper, while chooser and registration errors are passed
 * on as they come. Of these commands only the clipboard write goes through the automation gate.
 */
#include "semantic_desktop/desktop_commands.hpp"

#include <glib.h>

#include "desktop/client.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/desktop_error.hpp"
#include "desktop/input.hpp"
#include "semantic_desktop/desktop_answer_fields.hpp"
#include "semantic_desktop/registered_apps.hpp"
#include "utils/log.hpp"

namespace velkor::semantic_desktop {
namespace {

std::string desktop_failure(const desktop::DesktopError& error) { return error.to_error().to_string(); }

}  // namespace

CommandAnswer unwrap_result(const Json& result) {
  // Only a real boolean true counts as success; a missing key reads as null and takes the error
  // path. A present "result" is answered even when it is null, and {"success": true} alone answers
  // the whole object.
  if (result.is_object() && result.value("success", Json()) == Json(true)) {
    if (const auto it = result.find("result"); it != result.end()) return *it;
    return result;
  }
  if (result.is_object()) {
    // An "error" that is not a string is skipped and ends in the generic message below.
    if (const auto it = result.find("error"); it != result.end() && it->is_string()) {
      return std::unexpected(it->get<std::string>());
    }
  }
  return std::unexpected(std::string("Unknown error"));
}

std::expected<AutomationLease, std::string> acquire_manual(AutomationGate& gate, std::string_view command) {
  auto lease = gate.try_acquire(ResourceClass::Desktop, LeaseKind::ManualTool, std::string(command));
  if (!lease) {
    const auto text = lease.error().to_string();
    VLOG_DEBUG("[resource-gate] 拒绝手动桌面命令 {}: {}", command, text);
    return std::unexpected(text);
  }
  return std::move(*lease);
}

std::expected<PointerPosition, std::string> desktop_mouse_position() {
  const auto point = desktop::position();
  if (!point) return std::unexpected(desktop_failure(point.error()));
  PointerPosition answer;
  answer.x = point->x;
  answer.y = point->y;
  return answer;
}

std::expected<std::vector<std::string>, std::string> desktop_clipboard_read_file_paths() {
  return std::unexpected(desktop_failure(desktop::DesktopError::unsupported()));
}

std::expected<ClipboardWritten, std::string> desktop_clipboard_write(AutomationGate& gate, std::string_view text) {
  // The lease stays in this local until the function returns, so the write happens while it is
  // held.
  auto lease = acquire_manual(gate, kClipboardWriteCommand);
  if (!lease) return std::unexpected(lease.error());
  if (auto written = desktop::write_text(text); !written) return std::unexpected(desktop_failure(written.error()));
  return ClipboardWritten{text.size()};
}

std::expected<std::string, std::string> local_path_of(std::string_view location) {
  // Other locations pass through undecoded, so /tmp/a%20b keeps its %20.
  if (!location.starts_with("file:")) return std::string(location);
  const std::string url(location);
  GError* error = nullptr;
  gchar* host = nullptr;
  gchar* path = g_filename_from_uri(url.c_str(), &host, &error);
  if (path == nullptr) {
    std::string text = error != nullptr ? error->message : "not a local file";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  const bool local = host == nullptr || std::string_view(host) == "localhost";
  // Copied first, so that both GLib strings can be freed before either return.
  std::string out = path;
  g_free(path);
  g_free(host);
  if (!local) return std::unexpected("The URI “" + url + "” is not a local file path");
  return out;
}

std::expected<void, std::string> desktop_register_application(const PickApplicationFile& pick) {
  const ChooserRequest request{.title = std::string(kRegisterDialogTitle),
                               .filter_name = std::string(kRegisterFilterName),
                               .extensions = {"exe", "lnk", "app"}};
  // The answer has two layers: the outer one holds the chooser's failure, the inner one the
  // missing choice. Both must be tested before the double dereference below.
  auto chosen = pick(request);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return {};
  auto path = local_path_of(**chosen);
  if (!path) return std::unexpected(path.error());
  if (auto registered = register_application(*path); !registered) return std::unexpected(std::move(registered.error()));
  return {};
}

}  // namespace velkor::semantic_desktop
