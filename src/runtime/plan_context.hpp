#pragma once
// Plan documents as a dispatched sub-task sees them: the focused excerpt of a plan (its goal, its
// understanding of the current state and the one direction the task belongs to), and where a plan may be
// read from at all.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::runtime {

std::string extract_focused_plan_context(std::string_view plan, std::uint64_t task_no, std::string_view brief);

// The plan document a task_dispatch call names, when it is one: a `.plan.md` regular file inside
// `plan_dir` once links and ".." are resolved (a relative path is taken from `plan_dir`). Nothing for
// any other path, so the model cannot have a sub-agent read an arbitrary file as its plan.
std::optional<std::filesystem::path> resolve_plan_document(std::string_view plan_path, const std::filesystem::path& plan_dir);

}  // namespace velkor::runtime
