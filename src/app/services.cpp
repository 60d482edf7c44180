#include "app/services.hpp"

#include <algorithm>

#include "app/settings_service.hpp"
#include "agent/prompts_services.hpp"
#include "annotation/store.hpp"
#include "browser/shared_entry.hpp"
#include "browser_tools/backend.hpp"
#include "browser_tools/cookie_vault.hpp"
#include "agent/task_runs.hpp"
#include "agent/tool_routing.hpp"
#include "config/auth_state.hpp"
#include "handoff/doorbell.hpp"
#include "config/capability_resolution.hpp"
#include "core/service_bridges.hpp"
#include "desktop_tools/family.hpp"
#include "mcp/pool.hpp"
#include "mcp/tools.hpp"
#include "store/db.hpp"
#include "tools/desktop_handles.hpp"
#include "tools/tool_services.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/data_folder.hpp"
#include "utils/runtime.hpp"
#include "mcp/config.hpp"
#include "memory/tenets.hpp"
#include "skill/registry.hpp"
#include "llm/providers/opencode_session.hpp"
#include "session/media.hpp"
#include "vault/vault.hpp"

namespace velkor::app {

namespace {

// What the system prompt says of the user's principles, the installed skills and the MCP servers, read
// from where the program keeps them each time a prompt is composed.
void give_prompts_their_sources(agent::PromptServices& prompts, const std::shared_ptr<const DataFolder>& folder) {
  prompts.format_tenets = [memory = folder->memory()](const std::optional<std::string>& project_dir) {
    return memory::TenetStore::open_in(memory).format_for_prompt(project_dir);
  };
  prompts.list_skills = [folder] {
    std::vector<agent::SkillSummary> out;
    for (auto& skill : skill::SkillRegistry(skill::default_skill_folders(folder->plugin_root())).list()) {
      out.push_back({.name = std::move(skill.name), .display_name = std::move(skill.display_name),
                     .description = std::move(skill.description)});
    }
    return out;
  };
  // Sorted, so a conversation's prompt does not change with the map's order.
  prompts.mcp_server_names = [folder]() -> std::expected<std::vector<std::string>, std::string> {
    auto config = mcp::load_config(mcp::config_paths_in(folder->plugin_root(), folder->data()));
    if (!config) return std::unexpected(config.error());
    std::vector<std::string> names;
    for (const auto& [name, server] : config->servers) names.push_back(name);
    std::ranges::sort(names);
    return names;
  };
}

}  // namespace

Services Services::create(config::ConfigLocation config, std::shared_ptr<const DataFolder> folder) {
  Services s;
  s.folder = folder ? std::move(folder) : DataFolder::from_environment();
  s.config = std::move(config);
  if (s.config.vault_key.empty()) s.config.vault_key = vault::key_path_in(s.folder->config());
  s.settings = std::make_shared<SettingsService>(
      s.config, SettingsFiles{.preferences = s.folder->preferences_file(), .permissions = s.folder->config() / "tool_permissions.json"});
  s.bridges = std::make_shared<ServiceBridges>();
  s.task_runs = std::make_shared<agent::TaskRunRegistry>();
  // Mirrored in the data folder, so a start after a crash finds the sub-task runs left running (the first
  // leader turn marks them interrupted) and numbers new runs past them.
  s.task_runs->bind_persistence(s.folder->data() / "tasks");
  s.prompts = std::make_shared<agent::PromptServices>();
  s.doorbell = std::make_shared<handoff::HandoffDoorbell>();
  s.prompts->doorbell_info = [bell = s.doorbell] { return bell->doorbell_info(); };
  s.prompts->config = s.settings->config_source();
  s.prompts->folder = s.folder;
  s.prompts->preferences = [settings = s.settings] { return settings->preferences(); };
  s.prompts->media = std::make_shared<session::MediaFolder>(session::MediaFolder::in_data_dir(s.folder->data()));
  give_prompts_their_sources(*s.prompts, s.folder);
  s.opencode = std::make_shared<const llm::OpencodeSession>(llm::OpencodeSession::in_data_dir(s.folder->data()));
  s.vision_banner = std::make_shared<agent::VisionBannerLatch>();
  s.auth = std::make_shared<config::AuthStateCache>();
  s.output_limits = std::make_shared<config::OutputLimitMemo>();
  s.startup = std::make_shared<StartupState>();
  s.runtime = std::make_shared<Runtime>();
  s.blocking_pool = std::make_shared<BlockingPool>();
  s.tools = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory(s.folder->data()));
  s.tools->desktop_family = desktop_tools::make_desktop_family(s.folder->dicts(), s.blocking_pool, s.settings->config_source(),
                                                               s.opencode);
  s.mcp = std::make_shared<mcp::McpPool>(mcp::PoolOptions{.load_config = [folder = s.folder] {
    return mcp::load_config(mcp::config_paths_in(folder->plugin_root(), folder->data()));
  }});
  s.annotations = std::make_shared<annotation::AnnotationFile>(annotation::resolve_store_path(*s.folder));
  mcp::publish_tools_on_start(s.mcp, s.tools->added_tools);
  return s;
}

Services Services::for_application(const std::optional<std::filesystem::path>& config_file,
                                   std::shared_ptr<const DataFolder> folder) {
  if (!folder) folder = DataFolder::from_environment();
  Services s = create(config::ConfigLocation(config_file.value_or(folder->config() / "providers.toml")), folder);
  s.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = store::default_db_path(*s.folder)});
  // The in-memory word index is built in the background, so the first search after start-up does not wait
  // for it (searches answer through FTS5 until it is ready).
  s.database->start_fts_index_build();
  // The nearest-neighbour index is read from its saved file (or rebuilt when that is missing or stale) on a
  // thread of its own, so no semantic search waits on a build.
  s.database->start_embedding_index();
  s.tools = std::make_shared<tools::ToolServices>(tools::ToolServices::make_default(
      s.folder->data(), s.folder->config(), [settings = s.settings] { return settings->current()->preferences.project_dir; }));
  s.tools->desktop_family = desktop_tools::make_desktop_family(s.folder->dicts(), s.blocking_pool, s.settings->config_source(),
                                                               s.opencode);
  *s.tools->browser_client->client.lock() = browser::shared::shared_client();
  s.tools->browser_tools = browser_tools::make_browser_family({.preferences_file = s.folder->preferences_file()});
  // The web tools read the agent browser's cookies whenever it is connected, whoever connected it; the
  // vault never starts it.
  browser_tools::register_cookie_source(browser_tools::vault(), browser::shared::shared_client());
  mcp::publish_tools_on_start(s.mcp, s.tools->added_tools);
  return s;
}

std::function<std::size_t()> Services::idle_connections() const {
  return [db = database] { return db ? db->pool_available() : std::size_t{0}; };
}

}  // namespace velkor::app
