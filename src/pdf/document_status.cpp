/*
 * Gathers plain facts for a caller to show: the text of one document with its length, the state on
 * disk of four hook scripts, and whether desktop tools are among the registered names. The three
 * entry points share no state and can be called in any order; only text extraction reports
 * failure, while the status reports fall back to absent files or zero counts.
 */
#include "pdf/document_status.hpp"

#include <optional>
#include <system_error>

#include "core/texts.hpp"
#include "hooks/hook_file.hpp"
#include "office/document_reader.hpp"
#include "utils/utf8.hpp"

namespace velkor::pdf {

std::expected<DocumentText, std::string> doc_extract_text(const std::string& path) {
  auto read = office::read_office(path);
  // The result has two layers: an empty outer one means the format is not handled, an error in the
  // inner one means reading failed and carries the detail.
  if (!read) return std::unexpected(velkor::render(TextCode::PdfFormatUnsupported));
  if (!*read) return std::unexpected(velkor::render(TextCode::PdfDocumentTextFailed, {read->error().detail()}));
  // Counted before the text is moved out in the return below.
  const std::size_t chars = char_count(**read);
  return DocumentText{.path = path, .chars = chars, .text = std::move(**read)};
}

namespace {

HookScript script_info(const std::filesystem::path& path) {
  std::error_code ec;
  // With the error code passed in, a failed lookup reads as absent instead of throwing.
  HookScript script{.path = path.string(), .exists = std::filesystem::exists(path, ec) && !ec};
  if (script.exists) {
    const auto bytes = std::filesystem::file_size(path, ec);
    // If the size can't be read, as for a script deleted since the check above, size_bytes keeps
    // its default while exists stays true.
    if (!ec) script.size_bytes = static_cast<std::uint64_t>(bytes);
  }
  return script;
}

}  // namespace

HooksStatus hooks_status(const std::filesystem::path& config_dir) {
  const std::filesystem::path dir = config_dir / "hooks";
  const std::filesystem::path file = dir / std::string(hooks::kHooksFileName);
  // An unreadable or invalid file configures nothing, as for the hook runner.
  auto loaded = hooks::load_hook_config(file);
  const hooks::HookConfig config = loaded ? std::move(*loaded) : hooks::HookConfig{};
  auto script = [&](const std::optional<std::filesystem::path>& configured, const char* point) {
    // A configured path is used as it stands, not joined to the hooks folder; with session_start
    // unset, the file looked for is hooks/session_start.sh.
    return script_info(configured ? *configured : dir / (std::string(point) + ".sh"));
  };
  return HooksStatus{.pre_tool_call = script(config.pre_tool_call, "pre_tool_call"),
                     .post_tool_call = script(config.post_tool_call, "post_tool_call"),
                     .on_session_start = script(config.session_start, "session_start"),
                     .on_session_end = script(config.session_end, "session_end"),
                     .config_path = file.string()};
}

DesktopStatus desktop_status(const std::vector<std::string>& tool_names, std::size_t tool_count) {
  bool connected = false;
  for (const auto& name : tool_names) {
    if (name.starts_with("mouse_") || name == "keyboard_type" || name == "screenshot") {
      connected = true;
      break;
    }
  }
  // The guard keeps the unsigned subtraction from wrapping: when connected, 9 tools give 2, while
  // 7 or fewer give 0.
  const std::size_t count = connected && tool_count >= 7 ? tool_count - 7 : 0;
  return DesktopStatus{.connected = connected, .tools_count = count};
}

}  // namespace velkor::pdf
