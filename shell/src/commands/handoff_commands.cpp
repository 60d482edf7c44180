#include "src/commands/handoff_commands.hpp"

#include "core/command_registry.hpp"
#include "handoff/boards.hpp"
#include "handoff/deliverables.hpp"
#include "handoff/registry.hpp"
#include "handoff/status.hpp"
#include "utils/clock.hpp"
#include "utils/data_folder.hpp"
#include "utils/paths.hpp"

namespace velkor::shell::agents {
namespace {

using velkor::handoff::HandoffPlaces;
using Places = std::shared_ptr<const HandoffPlaces>;

struct AgentArgs {
  std::string agent;
  static constexpr auto kArgs = std::tuple{command_arg("agent", &AgentArgs::agent)};
};
struct InitArgs {
  std::string agent;
  std::string description;
  static constexpr auto kArgs = std::tuple{command_arg("agent", &InitArgs::agent), command_arg("description", &InitArgs::description)};
};
struct DeleteDeliverableArgs {
  std::string agent;
  std::string relPath;
  static constexpr auto kArgs =
      std::tuple{command_arg("agent", &DeleteDeliverableArgs::agent), command_arg("relPath", &DeleteDeliverableArgs::relPath)};
};
struct UpsertArgs {
  Json agent;
  static constexpr auto kArgs = std::tuple{command_arg("agent", &UpsertArgs::agent)};
};
struct KeyArgs {
  std::string key;
  static constexpr auto kArgs = std::tuple{command_arg("key", &KeyArgs::key)};
};
struct PathArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &PathArgs::path)};
};
struct EnsureArgs {
  std::string agent;
  std::string taskId;
  std::string brief;
  std::optional<std::string> workspace;
  static constexpr auto kArgs = std::tuple{command_arg("agent", &EnsureArgs::agent), command_arg("taskId", &EnsureArgs::taskId),
                                           command_arg("brief", &EnsureArgs::brief),
                                           command_arg("workspace", &EnsureArgs::workspace)};
};

// A report or deliverable as list_agent_deliverables answers it.
struct AgentDeliverable {
  static constexpr std::string_view kCommandTypeName = "AgentDeliverable";
  velkor::handoff::Deliverable file;
};
void to_json(Json& j, const AgentDeliverable& d) { j = velkor::handoff::to_json(d.file); }

}  // namespace

std::shared_ptr<const HandoffPlaces> program_handoff_places(const DataFolder& folder,
                                                            std::shared_ptr<velkor::handoff::HandoffDoorbell> doorbell) {
  auto places = std::make_shared<HandoffPlaces>();
  if (doorbell) {
    places->doorbell = [doorbell] { return doorbell->doorbell_info(); };
    places->agent_token = [doorbell](std::string_view agent) { return doorbell->agent_token(agent); };
  }
  places->plugin_root = folder.plugin_root();
  places->data_dir = folder.data();
  places->config_dir = folder.config();
  places->executable = executable_path();
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec) places->working_dir = std::move(cwd);
  return places;
}

void start_up_handoff(const HandoffPlaces& places) {
  (void)velkor::handoff::migrate_legacy_handoff_roots(places);
  (void)velkor::handoff::reset_all_statuses_at_startup(velkor::handoff::handoff_root(places));
}

void register_handoff_commands(CommandRegistry& registry, Places places, velkor::handoff::HiddenAgents hidden,
                               RunInbox inbox) {
  namespace h = velkor::handoff;
  registry.add_typed<InitArgs>("agent_init", [places](InitArgs a) -> std::expected<std::string, std::string> {
    auto made = h::init_agent_at(h::handoff_root(*places), a.agent, a.description);
    if (!made) return std::unexpected(made.error());
    return h::path_text(*made);
  });
  registry.add_typed<AgentArgs>("agent_status", [places](AgentArgs a) -> CommandResult { return h::agent_status(*places, a.agent); });
  // Each board is the agent's own status file as it stands, hence JSON.
  registry.add_typed<NoArgs>("list_agent_statuses", [places, hidden](NoArgs) {
    const Json boards = h::list_agent_statuses(*places, hidden);
    return std::vector<Json>(boards.begin(), boards.end());
  });
  registry.add_typed<AgentArgs>("notify_ext_agent_removed", [hidden, inbox](AgentArgs a) {
    return h::notify_ext_agent_removed(hidden, inbox, a.agent, static_cast<std::uint64_t>(now_unix_ms()));
  });
  registry.add_typed<AgentArgs>("list_agent_deliverables",
                                [places](AgentArgs a) -> std::expected<std::vector<AgentDeliverable>, std::string> {
    auto list = h::list_agent_deliverables(h::handoff_root(*places), a.agent);
    if (!list) return std::unexpected(list.error());
    std::vector<AgentDeliverable> out;
    out.reserve(list->size());
    for (auto& d : *list) out.push_back(AgentDeliverable{std::move(d)});
    return out;
  });
  registry.add_typed<DeleteDeliverableArgs>("delete_agent_deliverable", [places](DeleteDeliverableArgs a) {
    return h::delete_agent_deliverable(h::handoff_root(*places), a.agent, a.relPath);
  });
  registry.add_typed<NoArgs>("list_external_agents", [places](NoArgs) { return h::list_external_agents(*places); });
  registry.add_typed<UpsertArgs>("upsert_external_agent", [places, hidden](UpsertArgs a) {
    return h::upsert_external_agent(*places, hidden, a.agent);
  });
  registry.add_typed<KeyArgs>("delete_external_agent", [places, hidden](KeyArgs a) {
    return h::delete_external_agent(*places, hidden, a.key);
  });
  registry.add_typed<PathArgs>("extract_agent_icon", [](PathArgs a) { return h::extract_agent_icon(a.path); });
  registry.add_typed<EnsureArgs>("handoff_ensure", [places](EnsureArgs a) {
    std::optional<std::string_view> workspace;
    if (a.workspace) workspace = *a.workspace;
    return h::ensure_handoff_at(*places, a.agent, a.taskId, a.brief, workspace);
  });
}

}  // namespace velkor::shell::agents
