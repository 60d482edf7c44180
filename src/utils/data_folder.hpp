#pragma once
// The folders the program keeps its files in, resolved once from the environment at start-up and held by
// the application's services. Areas are handed this object (or the one path they need) instead of asking
// the environment themselves, so a test builds its own folder in a temporary directory and two sets of
// services in one process never share files by accident.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/paths.hpp"

namespace velkor {

// What a data folder is made of; from_environment() fills it by the rules of paths.hpp.
struct DataFolderPlaces {
  std::filesystem::path home;                    // home_dir()
  std::optional<std::filesystem::path> os_data;  // os_data_dir()
  std::filesystem::path config;                  // config_dir()
  std::filesystem::path data;                    // velkor_data_dir()
  std::filesystem::path project_root;            // resolve_project_root()
  std::filesystem::path memory;                  // memory_dir()
  // The plugin-root search (plugin_root_candidates()); the first usable one is taken at first use.
  std::vector<PluginRootCandidate> plugin_candidates;
};

class DataFolder {
 public:
  explicit DataFolder(DataFolderPlaces places) : places_(std::move(places)) {}
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  // The folders the environment names now (VELKOR_DATA_DIR, VELKOR_PLUGIN_DIR, VELKOR_WORKSPACE, HOME,
  // XDG_DATA_HOME, XDG_CONFIG_HOME ...), as paths.hpp documents each.
  static std::shared_ptr<const DataFolder> from_environment();
  // Everything under `root`: home `root/home`, OS data `root/share`, configuration `root/config`, data
  // `root/data`, project `root/project`, memory `root/memory`, plugin root `root/workspace/plugin` (created at first use). For
  // tests and tools that must not touch the user's files.
  static std::shared_ptr<const DataFolder> under(const std::filesystem::path& root);

  const std::filesystem::path& home() const { return places_.home; }
  const std::optional<std::filesystem::path>& os_data() const { return places_.os_data; }
  // The program's configuration folder (providers.toml, tool permissions, the vault key, hooks).
  const std::filesystem::path& config() const { return places_.config; }
  // The data directory (logs, plans, background task logs, media, schedules, MCP local servers).
  const std::filesystem::path& data() const { return places_.data; }
  const std::filesystem::path& project_root() const { return places_.project_root; }
  // The memory folder (tenets.json); not created here.
  const std::filesystem::path& memory() const { return places_.memory; }

  // The plugin root: the first usable candidate, picked at the first call and kept for this folder.
  std::filesystem::path plugin_root() const;
  // The parent of the plugin root; the plugin root itself when it has no parent.
  std::filesystem::path workspace_root() const;
  // `knowledge` in the plugin root, created with its parents (a failure is logged only).
  std::filesystem::path knowledge_docs_root() const;
  // `index` in the data directory (not created).
  std::filesystem::path knowledge_index_dir() const;

 private:
  DataFolderPlaces places_;
  mutable std::mutex plugin_mutex_;
  mutable std::optional<std::filesystem::path> plugin_root_;
};

}  // namespace velkor
