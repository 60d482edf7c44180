#pragma once
// Finding an external agent's window on the live desktop before its brief is typed into it: by its process
// id (the window of that process, or of the nearest of its parents: a text-mode agent's window belongs to the
// terminal hosting it), or by its registry block's window hint (the first window whose title, else process
// name, contains it). Listed anew for every dispatch; window ids are never remembered.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "handoff/step_runner.hpp"
#include "utils/json.hpp"

namespace velkor::handoff {

// The `result` list of a window listing (entries with hwnd, title, process_id, process_name), or its failure.
using ListWindows = std::function<std::expected<Json, std::string>()>;
// Every process's parent, as the process table shows it now.
using ParentTable = std::map<pid_t, pid_t>;

ParentTable read_parent_table();

// The process and at most `depth` of its ancestors, nearest first, never one twice.
std::vector<std::int32_t> pid_ancestor_chain(std::int32_t pid, std::size_t depth, const ParentTable& parents);
// {hwnd, pid, title} of the first window of the nearest process of the chain; nothing when none has one.
std::optional<StepVariables> resolve_hwnd_by_pid_chain(const Json& windows, const std::vector<std::int32_t>& chain);

// The capture variables (hwnd always; pid and title when known), or the text that says why not.
[[nodiscard]] std::expected<StepVariables, std::string> capture_process(std::optional<std::int32_t> pid, std::string_view agent,
                                                                        const Json& config, const ListWindows& list_windows,
                                                                        const std::function<ParentTable()>& parents);

}  // namespace velkor::handoff
