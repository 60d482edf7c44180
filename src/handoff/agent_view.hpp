#pragma once
// A registered external agent as the registry commands show it: its team.toml table with the registry's
// defaults filled in. Its description is agent_view_fields.hpp's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::handoff {

struct ExternalAgentView {
  static constexpr std::string_view kCommandTypeName = "ExternalAgentView";
  std::string key, display_name, icon, type, mode;
  std::string open, args, process, description, dir, note, launch, window_hint;
  std::int64_t cooldown_secs = 120;
  Json dispatch_steps = Json::array();  // the stored steps as they stand
  std::int64_t await_timeout_secs = 120;
  std::string timeout_action, timeout_script, auto_approve, auto_approve_script;
  std::vector<std::string> confirm_keywords;
};

void to_json(Json& j, const ExternalAgentView& view);

}  // namespace velkor::handoff
