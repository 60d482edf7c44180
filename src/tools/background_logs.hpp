#pragma once
// The output logs of background processes and the kill reports the ledger appends to them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/background_ledger.hpp"

namespace velkor::tools {

// "background_tasks" in the data directory `data_dir`.
std::filesystem::path background_log_dir(const std::filesystem::path& data_dir);
// A new, empty log "<task id>.log" in `dir` (an old one is emptied), readable by the owner only; nothing
// when `dir` is empty, the folder or file cannot be made or the id cannot be a file name.
std::optional<std::filesystem::path> open_log_file(const std::filesystem::path& dir, std::string_view task_id);
// Deletes the task's log unless the task is retained.
void discard_log(const BackgroundTask& task);
// Appends the kill report block for `reason` to the task's log; never creates the file.
void append_kill_note(const BackgroundTask& task, KillReason reason);
// The kill note text for a reason and pid.
std::string kill_note_text(KillReason reason, std::uint32_t pid);

}  // namespace velkor::tools
