#pragma once
// `[refine] large_force_threshold` of the model configuration, as the application state reads it.

#include <filesystem>
#include <optional>

#include "config/config_loader.hpp"

namespace velkor::config {

// The first search candidate that exists, the file the configuration editor works on.
std::optional<std::filesystem::path> editable_config_path(const ConfigLocation& where = {});

// The threshold when the editable configuration holds it as a float between 0.5 and 0.8 inclusive;
// nothing for a missing or unreadable file, a missing key, another type or a value out of range.
std::optional<double> read_refine_force_threshold_from_config_toml(const ConfigLocation& where = {});

}  // namespace velkor::config
