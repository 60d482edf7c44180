#pragma once
// The status board of one external agent, `status.json` in its folder: which task it was handed and when,
// what it last reported, why a hand-off failed. Every writer of every board goes through one process-wide
// lock and replaces the file atomically, so a reader always sees a whole record.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.hpp"

namespace velkor::handoff {

// The lock every status writer holds; the read-change-write paths hold it across the read too.
std::mutex& status_write_lock();

// The current local time as RFC 3339 with its numeric offset and 0, 3, 6 or 9 fraction digits.
std::string status_time_now();

// {agent, state "idle", task_id "", last_event null}: the record a writer starts from when there is none.
Json fresh_status(std::string_view agent);

// The record as stored (any JSON value), or nothing when the file is missing, unreadable or no JSON.
std::optional<Json> read_status_at(const std::filesystem::path& root, std::string_view agent);

// Writes the record pretty-printed (two spaces, no final line feed) through a temporary file and a rename.
// The caller holds status_write_lock(); the agent folder must exist.
[[nodiscard]] std::expected<void, std::string> write_status_locked(const std::filesystem::path& root, std::string_view agent,
                                                                   const Json& record);
// The same, taking the lock itself.
[[nodiscard]] std::expected<void, std::string> write_status_at(const std::filesystem::path& root, std::string_view agent,
                                                               const Json& record);

// Marks the board "error" for a failed hand-off; failures are logged only.
void mark_agent_error_at(const std::filesystem::path& root, std::string_view agent,
                         std::optional<std::string_view> task_id, std::string_view reason);

// Removes the agent's board (a missing one is fine); nothing else of its folder.
[[nodiscard]] std::expected<void, std::string> clear_runtime_state_at(const std::filesystem::path& root, std::string_view agent);

// The refusal of a new task while the board holds another one still "dispatched" or "in_progress".
std::optional<std::string> in_flight_block_reason(const std::optional<Json>& record, std::string_view new_task_id);

// At start-up: every existing board back to the fresh "idle" record. Answers how many were written.
std::size_t reset_all_statuses_at_startup(const std::filesystem::path& root);

}  // namespace velkor::handoff
