#pragma once
// The tools page's document text and the two status reports: where the hook scripts are looked for and
// whether they are there, and whether the desktop tools are in the tool registry.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "pdf/pdf_answers.hpp"

namespace velkor::pdf {

// {path, chars, text}: an office document or PDF as markdown, chars counted in characters.
[[nodiscard]] std::expected<DocumentText, std::string> doc_extract_text(const std::string& path);

// {pre_tool_call, post_tool_call, on_session_start, on_session_end, config_path}, each script
// {path, exists, size_bytes}. The scripts are the ones hooks.yaml (in the `hooks` folder of the configuration
// folder, where the hook runner reads it) names; a hook point it names none for shows `<point>.sh` there.
HooksStatus hooks_status(const std::filesystem::path& config_dir);

// {connected, tools_count}: connected when a mouse_ tool, keyboard_type or screenshot is registered.
DesktopStatus desktop_status(const std::vector<std::string>& tool_names, std::size_t tool_count);

}  // namespace velkor::pdf
