#include "utils/data_folder.hpp"

namespace velkor {
namespace fs = std::filesystem;

std::shared_ptr<const DataFolder> DataFolder::from_environment() {
  return std::make_shared<const DataFolder>(DataFolderPlaces{
      .home = home_dir(),
      .os_data = os_data_dir(),
      .config = config_dir(),
      .data = velkor_data_dir(),
      .project_root = resolve_project_root(),
      .memory = memory_dir(),
      .plugin_candidates = plugin_root_candidates(),
  });
}

std::shared_ptr<const DataFolder> DataFolder::under(const fs::path& root) {
  return std::make_shared<const DataFolder>(DataFolderPlaces{
      .home = root / "home",
      .os_data = root / "share",
      .config = root / "config",
      .data = root / "data",
      .project_root = root / "project",
      .memory = root / "memory",
      .plugin_candidates = {{root / "workspace" / "plugin", "data-folder", true}},
  });
}

fs::path DataFolder::plugin_root() const {
  std::lock_guard lock(plugin_mutex_);
  if (!plugin_root_) plugin_root_ = pick_plugin_root(places_.plugin_candidates, places_.data / "plugin");
  return *plugin_root_;
}

fs::path DataFolder::workspace_root() const { return workspace_root_of(plugin_root()); }

fs::path DataFolder::knowledge_docs_root() const { return knowledge_docs_root_at(plugin_root()); }

fs::path DataFolder::knowledge_index_dir() const { return places_.data / "index"; }

}  // namespace velkor
