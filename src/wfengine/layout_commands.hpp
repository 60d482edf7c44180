#pragma once
// The workflow canvas's layout sidecar: the user's arrangement of a workflow's nodes, kept in
// <workspace root>/plugin/workflows/<id>/canvas.layout.json beside (never inside) the definition. The
// layout is opaque here: any JSON value, stored as sent.

#include <filesystem>
#include <optional>

#include "core/command_registry.hpp"

namespace velkor::wfengine {

// The sidecar of `id`; nothing for an id that is not one path component.
std::optional<std::filesystem::path> canvas_layout_path(const std::filesystem::path& workspace_root, std::string_view id);

// Registers wf_layout_get and wf_layout_save over the workspace root.
void register_layout_commands(CommandRegistry& registry, std::filesystem::path workspace_root);

}  // namespace velkor::wfengine
