#pragma once
// The application's services: the long-lived objects that the areas share (database, bridges, the task-run
// ledger, configuration caches, start-up facts, the runtimes). The application (application.hpp) owns one set and hands
// each area the members it needs; nothing below the shell reaches them through a process-wide static, and a
// test builds its own set, so tests in one process never see each other's state.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>

#include "config/config_loader.hpp"
#include "app/startup_state.hpp"

namespace velkor {
class BlockingPool;
class DataFolder;
class Runtime;
class ServiceBridges;
}  // namespace velkor
namespace velkor::agent {
struct PromptServices;
class TaskRunRegistry;
class VisionBannerLatch;
}  // namespace velkor::agent
namespace velkor::config {
class AuthStateCache;
class OutputLimitMemo;
}  // namespace velkor::config
namespace velkor::store {
class Database;
}
namespace velkor::mcp {
class McpPool;
}
namespace velkor::annotation {
class AnnotationFile;
}
namespace velkor::llm {
class OpencodeSession;
}
namespace velkor::handoff {
class HandoffDoorbell;
}
namespace velkor::tools {
// The tool layer's own services (background ledger, tool cache, handler pool, security check, desktop
// handles), defined by the tool layer.
struct ToolServices;
class SharedToolRegistry;
}  // namespace velkor::tools

namespace velkor::app {

class SettingsService;

struct Services {
  // Where the program keeps its files, resolved once; every area is handed its paths from here.
  std::shared_ptr<const DataFolder> folder;
  // Which model configuration the application reads (providers.toml in the configuration folder first)
  // and the write lock of that configuration.
  config::ConfigLocation config;
  // The settings snapshot over `config`, the preferences and the tool permissions; every consumer of the
  // model configuration reads it (settings->config_source() below the application).
  std::shared_ptr<SettingsService> settings;
  // Opened lazily on first use; null only in tests that need no database.
  std::shared_ptr<store::Database> database;
  // The tool layer's ledgers, cache and pools: in memory from create(), on disk for the application.
  std::shared_ptr<tools::ToolServices> tools;
  std::shared_ptr<ServiceBridges> bridges;
  std::shared_ptr<agent::TaskRunRegistry> task_runs;
  // What prompts read from the rest of the program; start-up fills it, agents share it.
  std::shared_ptr<agent::PromptServices> prompts;
  // The hand-off doorbell's token, port and queue of external agents' reports.
  std::shared_ptr<handoff::HandoffDoorbell> doorbell;
  std::shared_ptr<agent::VisionBannerLatch> vision_banner;
  std::shared_ptr<config::AuthStateCache> auth;
  std::shared_ptr<config::OutputLimitMemo> output_limits;
  std::shared_ptr<StartupState> startup;
  // Network servers, timers and command tasks; started by the setup routine.
  std::shared_ptr<Runtime> runtime;
  // Blocking work: tool runs, command handlers.
  std::shared_ptr<BlockingPool> blocking_pool;
  // The MCP servers of servers.yaml, started on first use; a started server's tools join `tools`' added ones.
  std::shared_ptr<mcp::McpPool> mcp;
  // The annotation list (annotations.json under the user's data folder) with its cache.
  std::shared_ptr<annotation::AnnotationFile> annotations;
  // The application's tool registry, shared by its commands and runs; each use takes a snapshot. Set once
  // the application has composed it.
  std::shared_ptr<tools::SharedToolRegistry> tool_registry;
  // The OpenCode Go session id of this installation (opencode-session.txt in the data folder), read or
  // made at first use; every model client factory of the application is handed it.
  std::shared_ptr<const llm::OpencodeSession> opencode;

  // Everything fresh and empty, reading the model configuration through `config`, without a database;
  // files go to `folder` (the folders the environment names when null).
  static Services create(config::ConfigLocation config = {}, std::shared_ptr<const DataFolder> folder = nullptr);
  // The application's set: providers.toml of the configuration folder searched first, the database at its
  // default place.
  // `config_file`, when the user named one, is searched first instead of providers.toml.
  static Services for_application(const std::optional<std::filesystem::path>& config_file = std::nullopt,
                                  std::shared_ptr<const DataFolder> folder = nullptr);

  // The stall probe's count of idle database connections (0 without a database).
  std::function<std::size_t()> idle_connections() const;
};

}  // namespace velkor::app
