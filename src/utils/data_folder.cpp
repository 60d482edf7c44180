/*
 * Fills a DataFolderPlaces either from the environment or from one root, then shares it as a const
 * DataFolder whose paths no longer change. The plugin root is the exception: it is picked at first
 * use under a mutex, and the workspace and knowledge document folders derive from it. The bundled
 * models are looked up on disk at each call. The sweep at the end walks the folders that
 * own_folders() gathers.
 */
#include "utils/data_folder.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "utils/fs.hpp"

namespace velkor {
namespace fs = std::filesystem;

namespace {

// Text that is not valid UTF-8 counts as unset, so the caller's default applies; an empty value is
// passed on for the caller to judge.
std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::vector<fs::path> bundled_model_candidates() {
  std::vector<fs::path> candidates;
  if (const auto exe = executable_path()) {
    fs::path dir = exe->parent_path();
    for (int level = 0; level < 3 && !dir.empty(); ++level) {
      candidates.push_back(dir / "desktop" / "models");
      // The root is its own parent, so climbing on would add the same candidate again: a program
      // in /bin yields /bin/desktop/models and /desktop/models, then stops.
      if (dir == dir.parent_path()) break;
      dir = dir.parent_path();
    }
  }
  // Not the working directory's: what it holds would be copied into the user's models folder and run.
  if (const auto root = source_tree_root()) candidates.push_back(*root / "shell" / "desktop" / "models");
  return candidates;
}

}  // namespace

std::shared_ptr<const DataFolder> DataFolder::from_environment() {
  const auto os_data = os_data_dir();
  std::optional<fs::path> models;
  // An empty value names no folder (an empty path would be the working directory, which the OCR
  // engine never reads), as the engine's own search takes it.
  if (auto value = utf8_env("VELKOR_MODELS_DIR"); value && !value->empty()) {
    models = fs::path(*value);
  } else {
    models = user_vision_models_dir();
  }
  fs::path embed_model = os_data.value_or(".") / "velkor" / "models" / "bge-small-zh";
  if (auto value = utf8_env("VELKOR_EMBED_MODEL_DIR")) embed_model = *value;
  return std::make_shared<const DataFolder>(DataFolderPlaces{
      .home = home_dir(),
      .os_data = os_data,
      .config = config_dir(),
      .data = velkor_data_dir(),
      .project_root = resolve_project_root(),
      .memory = memory_dir(),
      .plugin_candidates = plugin_root_candidates(),
      .dicts = dict_dir(),
      .models = std::move(models),
      .bundled_models = bundled_model_candidates(),
      .embed_model = std::move(embed_model),
  });
}

std::shared_ptr<const DataFolder> DataFolder::under(const fs::path& root) {
  // These are plain path joins that read neither the environment nor the disk.
  return std::make_shared<const DataFolder>(DataFolderPlaces{
      .home = root / "home",
      .os_data = root / "share",
      .config = root / "config",
      .data = root / "data",
      .project_root = root / "project",
      .memory = root / "memory",
      .plugin_candidates = {{root / "workspace" / "plugin", "data-folder", true}},
      .dicts = root / "share" / "velkor" / "dicts",
      .models = root / "share" / "velkor" / "models" / "vision",
      .bundled_models = {root / "bundled" / "models"},
      .embed_model = root / "share" / "velkor" / "models" / "bge-small-zh",
  });
}

std::optional<fs::path> DataFolder::bundled_models() const {
  std::error_code ec;
  for (const fs::path& candidate : places_.bundled_models) {
    // With the error code overload, a candidate that cannot be examined counts as absent instead
    // of throwing, and the search goes on.
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

fs::path DataFolder::plugin_root() const {
  std::lock_guard lock(plugin_mutex_);
  // The lock is held during the pick, so threads racing on the first call all get one answer; the
  // members are mutable because this happens in a const object.
  if (!plugin_root_) plugin_root_ = pick_plugin_root(places_.plugin_candidates, places_.data / "plugin");
  return *plugin_root_;
}

fs::path DataFolder::workspace_root() const { return workspace_root_of(plugin_root()); }

fs::path DataFolder::knowledge_docs_root() const { return knowledge_docs_root_at(plugin_root()); }

fs::path DataFolder::knowledge_index_dir() const { return places_.data / "index"; }

std::vector<fs::path> DataFolder::own_folders() const {
  std::vector<fs::path> out;
  const auto add = [&](fs::path folder) {
    if (folder.empty()) return;
    // Normalising makes /a/./b and /a/b compare equal, so a folder reached by two settings is
    // listed once. It works on the text alone: symbolic links are not resolved.
    folder = folder.lexically_normal();
    if (std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(std::move(folder));
  };
  add(places_.data);
  add(places_.config);
  add(places_.memory);
  add(user_data());
  add(places_.home / ".velkor");
  if (places_.os_data) add(*places_.os_data / ".velkor");
  return out;
}

std::size_t sweep_interrupted_writes(const DataFolder& folder) {
  std::size_t removed = 0;
  for (const fs::path& dir : folder.own_folders()) removed += remove_stale_temp_files(dir);
  return removed;
}

}  // namespace velkor
