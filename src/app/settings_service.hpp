#pragma once
// The settings every part of the application reads: the model configuration in use (the file named with
// --config, else the default search), the user's preferences and the tool permission switches, as one
// immutable snapshot. Readers take the snapshot and keep it as long as they need; nothing re-reads a file
// on a hot path. A new snapshot is published when a command changes a setting (republish(), or an edit
// through the configuration's location) and when a file changes on disk under the program: a watcher
// sleeps until the system reports a change in the files' folders, then compares the files' identity, size
// and modification time (without such reports, it compares them at a bounded interval).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "config/config_loader.hpp"
#include "config/preferences.hpp"
#include "core/tool_permissions.hpp"

namespace velkor::config {
class ConfigSource;
struct ConfigSnapshot;
}  // namespace velkor::config

namespace velkor::app {

struct ConfigFileTree;

struct SettingsSnapshot {
  std::shared_ptr<const config::ConfigSnapshot> config;
  // The configuration file in use as a plain tree, read with `config` (the file searched first, the one
  // --config names, else providers.toml, while no file exists); never null.
  std::shared_ptr<const ConfigFileTree> config_file;
  config::UserPreferences preferences;
  ToolPermissions permissions;
  // Counts the publications, from 1.
  std::uint64_t generation = 0;
};

// How often the watcher looks at the files when the system reports no changes to it.
inline constexpr std::chrono::milliseconds kSettingsPollInterval{1000};

struct SettingsFiles {
  std::filesystem::path preferences;  // preferences.json
  std::filesystem::path permissions;  // tool_permissions.json
};

class SettingsService {
 public:
  SettingsService(config::ConfigLocation config, SettingsFiles files);
  ~SettingsService();
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  // The snapshot in force; never null.
  std::shared_ptr<const SettingsSnapshot> current() const;
  // The preferences of the snapshot in force (kept alive with it); never null.
  std::shared_ptr<const config::UserPreferences> preferences() const;
  // The model configuration alone, as the areas below the application take it.
  std::shared_ptr<const config::ConfigSource> config_source() const;
  const SettingsFiles& files() const;

  // Reads every file again and publishes the result (after a command changed a setting).
  void republish();
  // Looks at the files once; true when a change was found and a new snapshot published.
  bool poll_once();
  // Waits until a snapshot later than publication `generation` is published, at most `bound`; true when
  // one was.
  bool wait_for_publication_after(std::uint64_t generation, std::chrono::milliseconds bound) const;

  // The watcher: a thread that looks at the files on each change the system reports (or every `interval`
  // when it reports none) until stop(). Idempotent.
  void start(std::chrono::milliseconds interval = kSettingsPollInterval);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::app
