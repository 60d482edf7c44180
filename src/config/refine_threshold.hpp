#pragma once
// `[refine] large_force_threshold` of the model configuration, as the application state reads it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config/config_loader.hpp"

namespace velkor::config {

struct ConfigSnapshot;

// The first search candidate that exists, the file the configuration editor works on.
std::optional<std::filesystem::path> editable_config_path(const ConfigLocation& where = {});

// The threshold when the editable configuration holds it as a float between 0.5 and 0.8 inclusive;
// nothing for a missing or unreadable file, a missing key, another type or a value out of range.
std::optional<double> read_refine_force_threshold_from_config_toml(const ConfigLocation& where = {});
// The same from a published snapshot (its file in use), reading no file.
std::optional<double> read_refine_force_threshold(const ConfigSnapshot& config);

inline constexpr double kRefineForceMin = 0.5;
inline constexpr double kRefineForceMax = 0.8;

// The forced-refine threshold in use with the range it may be set in.
struct RefineConfigView {
  double force_threshold = 0;
  double force_min = kRefineForceMin;
  double force_max = kRefineForceMax;
};

// Stores the threshold as a float in `[refine]` of the editable configuration, under its write lock.
// Messages: "large_force_threshold must be between 0.5 ~ 0.8" (also for NaN), "config.toml not found",
// "parse config.toml failed: ...", "[refine] is not a table", "serialize config.toml failed: ...",
// "write config.toml failed: ...", and "read config.toml failed: ..." for a file that exists but cannot be
// read (it is left alone).
[[nodiscard]] std::expected<void, std::string> write_refine_force_threshold_to_config_toml(
    const ConfigLocation& where, double threshold);

}  // namespace velkor::config
