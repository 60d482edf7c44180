#pragma once
// The workflow canvas's layout sidecar: the user's arrangement of a workflow's nodes, kept in the
// workflow's folder of the store, <workflows>/<id>/canvas.layout.json, beside (never inside) the
// definition, so it goes with the workflow when that is deleted. The layout is opaque here: any JSON
// value, stored as sent.

#include <filesystem>
#include <optional>

#include "core/command_registry.hpp"

namespace velkor::wfengine {

// The sidecar of `id` below `workflows_root`; nothing for an id that is not one path component.
std::optional<std::filesystem::path> canvas_layout_path(const std::filesystem::path& workflows_root, std::string_view id);

// Removes the sidecar of `id` below `workflows_root` when one lies there; nothing for an invalid id.
[[nodiscard]] Status remove_canvas_layout(const std::filesystem::path& workflows_root, std::string_view id);

// Registers wf_layout_get and wf_layout_save over the store's root `workflows_root`. A layout that is not
// there is read from `earlier_root`, where older versions saved it, when that holds one (never moved).
void register_layout_commands(CommandRegistry& registry, std::filesystem::path workflows_root,
                              std::optional<std::filesystem::path> earlier_root = std::nullopt);

}  // namespace velkor::wfengine
