#pragma once
// What the window reads of the boards, and the doorbell's side of them: a report applied to its agent's
// board, a hidden agent shown again when it reports, and the hand-off preparation that writes a brief
// and moves the board to "dispatched".

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_inbox.hpp"
#include "handoff/agent_dir.hpp"
#include "handoff/deliverables.hpp"
#include "handoff/hidden_agents.hpp"
#include "utils/json.hpp"

namespace velkor::handoff {

// The agent's record as stored, or {"state": "uninitialized"}.
Json agent_status(const HandoffPlaces& places, std::string_view agent);
// Every board under the root, by agent name, each object with `hidden` appended.
Json list_agent_statuses(const HandoffPlaces& places, const HiddenAgents& hidden);
// Hides the agent from the list as of `now_ms` and tells the leader model (a notice in the run inbox)
// not to use it unasked.
std::expected<void, std::string> notify_ext_agent_removed(const HiddenAgents& hidden, const RunInbox& inbox,
                                                          std::string_view agent, std::uint64_t now_ms);

// Applies one accepted doorbell report to its agent's board; the workspace audit when one ran. A report of
// another task than the board's is recorded as the last event only. Git runs outside the status lock; the
// board is read, changed and written under it.
std::optional<HeadAudit> update_agent_status_from_doorbell_at(const std::filesystem::path& root, std::string_view id,
                                                              std::string_view kind, std::string_view summary,
                                                              std::optional<std::string_view> report_path);
// Shows a hidden agent again when its board's last event is newer than its hiding.
void revive_hidden_ext_agent_on_event(const std::filesystem::path& root, const HiddenAgents& hidden, std::string_view id);

// Makes sure the agent's folder exists, writes the brief, records the workspace's HEAD and moves the board
// to "dispatched"; answers the contract.
std::expected<std::string, std::string> ensure_handoff_at(const HandoffPlaces& places, std::string_view agent,
                                                          std::string_view task_id, std::string_view brief,
                                                          std::optional<std::string_view> workspace);

inline constexpr std::string_view kRemovalNotice =
    "[外部 Agent 列表栏] 用户已把外部 Agent「{}」移出：后续需用户显式指定才可调用，不要自动派发或重试它。";

}  // namespace velkor::handoff
