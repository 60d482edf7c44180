#pragma once
// One `agent_dispatch` of the leader, from start to end: the request checked, the brief with its contract put
// on the agent's board (refused while another task of the agent is in flight), the agent's window found, its
// delivery sequence run, and the result the model reads. Every failure after the request was checked, the
// in-flight refusal excepted, leaves the board in "error" with the reason.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "handoff/agent_dir.hpp"
#include "handoff/step_runner.hpp"
#include "handoff/window_capture.hpp"
#include "desktop/client.hpp"
#include "utils/json.hpp"

namespace velkor::handoff {

// The window listing's `result` list, or its failure text.
std::expected<Json, std::string> desktop_windows();

// One lock per agent, held from the in-flight check to the board write, so two dispatches to one agent
// cannot both pass the check.
class DispatchLocks {
 public:
  std::shared_ptr<std::mutex> of(const std::string& agent);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
};

struct DispatchHost {
  std::shared_ptr<const HandoffPlaces> places;
  std::shared_ptr<DispatchLocks> locks;
  // The desktop the steps run on; nothing: no desktop automation here.
  std::function<std::optional<desktop::DesktopClient>()> client;
  // A snapshot of the application's registry per hand-off; the desktop family's tools run under it.
  std::function<std::shared_ptr<const tools::ToolRegistry>()> tools;
  ListWindows list_windows = desktop_windows;
  std::function<ParentTable()> parents = read_parent_table;
  // The HUD's progress line (`hud_update`), phase "running", "done" or "error"; empty: none.
  std::function<void(std::string text, std::string phase)> hud;
  const Clock* clock = nullptr;
};

// The dispatch result JSON (compact) once the brief is on the board, or the refusal or failure text.
// `owner`: the execution owner of the run that asked (its desktop lease covers the delivery steps).
[[nodiscard]] std::expected<std::string, std::string> dispatch_brief(const DispatchHost& host, const Json& request,
                                                                     const std::optional<std::string>& owner = std::nullopt);

}  // namespace velkor::handoff
