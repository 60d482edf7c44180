#pragma once
// list_data_dirs: where the program keeps its files, each folder with whether it exists. Reports only.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_loader.hpp"
#include "config/data_dir_entry.hpp"
#include "utils/data_folder.hpp"
#include "utils/json.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::app::data_dirs {

using config::DataDirEntry;

// The folders in the order data, runtime, generated, plugin, config, models, dicts, then generated_old
// (where older versions put generated files) when that folder exists.
std::vector<DataDirEntry> list_data_dirs(const DataFolder& folder, const config::ConfigLocation& where);

void register_data_dir_commands(CommandRegistry& registry, std::shared_ptr<const DataFolder> folder,
                                config::ConfigLocation where);

}  // namespace velkor::app::data_dirs
