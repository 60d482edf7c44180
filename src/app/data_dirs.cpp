#include "app/data_dirs.hpp"

#include "config/config_file.hpp"
#include "core/command_registry.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::data_dirs {

namespace fs = std::filesystem;

namespace {

DataDirEntry entry_from(std::string_view key, const std::optional<fs::path>& path) {
  DataDirEntry entry{.key = std::string(key)};
  if (!path || path->empty()) return entry;
  entry.path = sanitize_utf8(path->string());
  std::error_code ec;
  const fs::file_status status = fs::status(*path, ec);
  entry.exists = !ec && fs::exists(status);
  return entry;
}

}  // namespace

std::vector<DataDirEntry> list_data_dirs(const DataFolder& folder, const config::ConfigLocation& where) {
  // The rows name the folders the database, the generation tools and the model readers use, not a guess
  // of them: a kind of data older versions kept elsewhere shows the older folder while it is still used.
  const std::optional<fs::path> program = folder.user_data();
  const std::optional<fs::path> generated = folder.generated();
  std::optional<fs::path> config_dir;
  if (auto found = config::get_config_path(where); found && found->has_parent_path()) config_dir = found->parent_path();
  std::vector<DataDirEntry> rows{entry_from("data", program),        entry_from("runtime", folder.data()),
                                 entry_from("generated", generated), entry_from("plugin", folder.plugin_root()),
                                 entry_from("config", config_dir),   entry_from("models", folder.models()),
                                 entry_from("dicts", folder.dicts())};
  // Pictures older versions made are still read (and served) from their folder: named while it exists.
  std::error_code ec;
  if (fs::is_directory(folder.legacy_generated(), ec)) rows.push_back(entry_from("generated_old", folder.legacy_generated()));
  return rows;
}

void register_data_dir_commands(CommandRegistry& registry, std::shared_ptr<const DataFolder> folder,
                                config::ConfigLocation where) {
  registry.add_typed<NoArgs>("list_data_dirs", [folder, where](NoArgs) { return list_data_dirs(*folder, where); });
}

}  // namespace velkor::app::data_dirs
