#include "config/refine_threshold.hpp"

#include "config/config_loader.hpp"
#include "config/config_tree.hpp"
#include "utils/fs.hpp"

namespace velkor::config {

std::optional<std::filesystem::path> editable_config_path(const ConfigLocation& where) {
  for (auto& candidate : config_search_paths(where)) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return std::move(candidate);
  }
  return std::nullopt;
}

std::optional<double> read_refine_force_threshold_from_config_toml(const ConfigLocation& where) {
  const auto path = editable_config_path(where);
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  auto tree = parse_config_text(*text);
  if (!tree) return std::nullopt;
  const auto* refine = tree->get_as<toml::table>("refine");
  if (refine == nullptr) return std::nullopt;
  const auto* value = refine->get_as<double>("large_force_threshold");
  if (value == nullptr) return std::nullopt;
  const double v = value->get();
  if (v < 0.5 || v > 0.8) return std::nullopt;
  return v;
}

}  // namespace velkor::config
