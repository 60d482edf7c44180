#include "config/refine_threshold.hpp"

#include <fmt/format.h>

#include "config/config_loader.hpp"
#include "config/config_rewrite.hpp"
#include "config/config_source.hpp"
#include "config/config_tree.hpp"
#include "utils/log.hpp"

namespace velkor::config {

std::optional<std::filesystem::path> editable_config_path(const ConfigLocation& where) {
  for (auto& candidate : config_search_paths(where)) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return std::move(candidate);
  }
  return std::nullopt;
}

namespace {

std::optional<double> threshold_in(const toml::table* root) {
  if (root == nullptr) return std::nullopt;
  const auto* refine = root->get_as<toml::table>("refine");
  if (refine == nullptr) return std::nullopt;
  const auto* value = refine->get_as<double>("large_force_threshold");
  if (value == nullptr) return std::nullopt;
  const double v = value->get();
  if (!(v >= kRefineForceMin && v <= kRefineForceMax)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> read_refine_force_threshold_from_config_toml(const ConfigLocation& where) {
  const auto path = editable_config_path(where);
  if (!path) return std::nullopt;
  auto tree = read_config_file(*path);
  if (!tree) return std::nullopt;
  return threshold_in(&*tree);
}

std::optional<double> read_refine_force_threshold(const ConfigSnapshot& config) {
  return config.file_text ? threshold_in(config.file_text->table()) : std::nullopt;
}

namespace tree_edit {

std::expected<bool, std::string> refine_threshold(toml::table& root, double threshold) {
  if (!root.contains("refine")) root.insert("refine", toml::table{});
  auto* refine = root.get_as<toml::table>("refine");
  if (refine == nullptr) return std::unexpected("[refine] is not a table");
  refine->insert_or_assign("large_force_threshold", threshold);
  return true;
}

}  // namespace tree_edit

std::expected<void, std::string> write_refine_force_threshold_to_config_toml(const ConfigLocation& where,
                                                                             double threshold) {
  // Written so that NaN fails too.
  if (!(threshold >= kRefineForceMin && threshold <= kRefineForceMax)) {
    return std::unexpected(
        fmt::format("large_force_threshold must be between {} ~ {}", kRefineForceMin, kRefineForceMax));
  }
  const auto path = editable_config_path(where);
  if (!path) return std::unexpected("config.toml not found");
  // The threshold is no credential: this writer leaves keys as they are stored.
  // A file that cannot be read fails: the page would otherwise show a threshold that the next start loses.
  constexpr RewritePolicy kPolicy{.seal_keys = false};
  auto done = rewrite_config(where, *path, kPolicy,
                             [&](toml::table& root) { return tree_edit::refine_threshold(root, threshold); });
  if (!done) return std::unexpected(std::move(done.error()));
  if (*done == Rewrite::Written) VLOG_INFO("[refine] persisted large_force_threshold={}", threshold);
  return {};
}

}  // namespace velkor::config
