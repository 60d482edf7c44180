#pragma once
// One folder where the program keeps its files, as the data-folders page lists it (list_data_dirs).

#include <string>

#include "utils/json.hpp"

namespace velkor::config {

struct DataDirEntry {
  std::string key;
  std::string path;  // empty when it cannot be resolved
  bool exists = false;
  bool operator==(const DataDirEntry&) const = default;
};
// {"key", "path", "exists"}, from its description (config/preferences_fields.hpp).
void to_json(Json& j, const DataDirEntry& entry);

}  // namespace velkor::config
