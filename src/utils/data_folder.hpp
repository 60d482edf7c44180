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
  std::filesystem::path dicts;                   // dict_dir()
  // The vision models: VELKOR_MODELS_DIR when set and not empty, else user_vision_models_dir(); nothing
  // when neither is known.
  std::optional<std::filesystem::path> models;
  // Where a bundled copy of the vision models may be, in search order: `desktop/models` beside the
  // program and its next two ancestors, then in the source tree the program was built from (never under
  // the working directory).
  std::vector<std::filesystem::path> bundled_models;
  // The sentence embedder's files: VELKOR_EMBED_MODEL_DIR when set, else `velkor/models/bge-small-zh` in
  // the OS data directory (the working directory when that is unknown).
  std::filesystem::path embed_model;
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
  // `root/data`, project `root/project`, memory `root/memory`, plugin root `root/workspace/plugin` (created at first use),
  // dictionaries `root/share/velkor/dicts`, vision models `root/share/velkor/models/vision` (a bundled copy in
  // `root/bundled/models`), the embedder `root/share/velkor/models/bge-small-zh`. For tests and tools that
  // must not touch the user's files.
  static std::shared_ptr<const DataFolder> under(const std::filesystem::path& root);

  const std::filesystem::path& home() const { return places_.home; }
  const std::optional<std::filesystem::path>& os_data() const { return places_.os_data; }
  // The program's configuration folder (providers.toml, tool permissions, the vault key, hooks).
  const std::filesystem::path& config() const { return places_.config; }
  // The data directory (logs, plans, background task logs, media, schedules, MCP local servers).
  const std::filesystem::path& data() const { return places_.data; }
  const std::filesystem::path& project_root() const { return places_.project_root; }
  // The user's data folder (user_data_dir()): the database with its sessions and memories, what the
  // program made for the user (`generated`), the models, dictionaries and, by default, the runtime data.
  std::filesystem::path user_data() const {
    return places_.os_data ? *places_.os_data / "velkor" : std::filesystem::path(".velkor");
  }
  // Generated pictures and videos (not created here).
  std::filesystem::path generated() const { return user_data() / "generated"; }
  // Where older versions put them: `.velkor/generated` in the home directory. Still read, never moved.
  std::filesystem::path legacy_generated() const { return places_.home / ".velkor" / "generated"; }
  // The memory folder (tenets.json); not created here.
  const std::filesystem::path& memory() const { return places_.memory; }
  // The user's preferences, `preferences.json` in the configuration folder.
  std::filesystem::path preferences_file() const { return places_.config / "preferences.json"; }
  // Where older versions kept them: `.velkor/preferences.json` in the home directory.
  std::filesystem::path legacy_preferences_file() const { return places_.home / ".velkor" / "preferences.json"; }
  // The glyph dictionaries of the dictionary editor and the desktop text search (not created here).
  const std::filesystem::path& dicts() const { return places_.dicts; }
  // The folder the OCR and icon-detector models are kept in (not created here); nothing when unknown.
  const std::optional<std::filesystem::path>& models() const { return places_.models; }
  // The first bundled model folder that exists now; nothing when none does.
  std::optional<std::filesystem::path> bundled_models() const;
  // The sentence embedder's model folder (not created here).
  const std::filesystem::path& embed_model() const { return places_.embed_model; }

  // The plugin root: the first usable candidate, picked at the first call and kept for this folder.
  std::filesystem::path plugin_root() const;
  // The parent of the plugin root; the plugin root itself when it has no parent.
  std::filesystem::path workspace_root() const;
  // `knowledge` in the plugin root, created with its parents (a failure is logged only).
  std::filesystem::path knowledge_docs_root() const;
  // `index` in the data directory (not created).
  std::filesystem::path knowledge_index_dir() const;

  // Every folder the program keeps its own files in (also those older versions used): the data,
  // configuration and memory folders, the user's data folder (annotations, the database, what was made
  // for the user) and the `.velkor` folders of the home and of the OS data directory.
  std::vector<std::filesystem::path> own_folders() const;

 private:
  DataFolderPlaces places_;
  mutable std::mutex plugin_mutex_;
  mutable std::optional<std::filesystem::path> plugin_root_;
};

// Removes the temporary files that interrupted writes (a crash, a kill) left in any of the folder's
// own folders (remove_stale_temp_files); how many went.
std::size_t sweep_interrupted_writes(const DataFolder& folder);

}  // namespace velkor
