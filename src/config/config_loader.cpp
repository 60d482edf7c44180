#include "config/config_loader.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "utils/guarded_places.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::config {

namespace fs = std::filesystem;

namespace {

std::string home_text() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return {};
  return home;
}

}  // namespace

std::vector<fs::path> config_search_paths(const ConfigLocation& where) {
  std::vector<fs::path> out;
  if (where.override_path) out.push_back(*where.override_path);
  if (auto exe = executable_path(); exe && exe->has_parent_path()) {
    out.push_back(exe->parent_path() / "config.toml");
    out.push_back(exe->parent_path() / "velkor.toml");
  }
  // No candidate in the working directory: a folder the program merely starts in (a cloned repository)
  // must not choose the model endpoint. Such a file loads only when the user names it (the override).
  // Formatted, not joined: an empty HOME gives "/.config/velkor/config.toml".
  const std::string home = home_text();
  out.emplace_back(fmt::format("{}/.config/velkor/config.toml", home));
  out.emplace_back(fmt::format("{}/.velkor/config.toml", home));
  if (auto os_config = os_config_dir()) {
    out.push_back(*os_config / "velkor" / "providers.toml");
    out.push_back(*os_config / "velkor" / "config.toml");
  }
  return out;
}

void to_json(Json& j, const LoadReport& report) {
  j = Json::object();
  switch (report.source) {
    case LoadReport::Source::File: j["source"] = "file"; break;
    case LoadReport::Source::Environment: j["source"] = "environment"; break;
    case LoadReport::Source::None: j["source"] = "none"; break;
  }
  j["loaded_from"] = report.loaded_from ? Json(*report.loaded_from) : Json(nullptr);
  j["skipped"] = Json::array();
  for (const auto& s : report.skipped) j["skipped"].push_back(Json{{"path", s.path}, {"error", s.error}});
}

LoadOutcome load_registry_reported(const ConfigLocation& where) {
  LoadReport report;
  std::optional<VelkorError> first_file_error;
  const std::vector<fs::path> candidates = config_search_paths(where);
  // Wherever they lie, these files hold (or would hold) the providers' keys: no tool reads them out or
  // changes them unasked, the one read now or another.
  for (const auto& candidate : candidates) guarded::guard_configuration_file(candidate);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(fs::status(candidate, ec)) || ec) continue;
    const std::string text = sanitize_utf8(candidate.string());
    VLOG_INFO("loading config from: {}", text);
    auto registry = ModelRegistry::from_toml(text, where.vault_key);
    if (registry) {
      report.source = LoadReport::Source::File;
      report.loaded_from = text;
      return {std::move(registry), std::move(report), std::move(first_file_error)};
    }
    if (report.skipped.empty()) first_file_error = registry.error();
    const std::string error = registry.error().to_string();
    VLOG_WARN("failed to load config from {}: {} — trying next", text, error);
    report.skipped.push_back({text, error});
  }
  VLOG_INFO("no config file found, falling back to environment variables");
  auto registry = ModelRegistry::from_env();
  report.source = registry ? LoadReport::Source::Environment : LoadReport::Source::None;
  return {std::move(registry), std::move(report), std::move(first_file_error)};
}

[[nodiscard]] Result<ModelRegistry> load_registry(const ConfigLocation& where) { return load_registry_reported(where).registry; }

ProviderConfigGuard lock_provider_config(const ConfigLocation& where) { return ProviderConfigGuard(*where.write_lock); }

[[nodiscard]] Status write_provider_config(const fs::path& path, std::string_view content) {
  return write_file_atomic(path, content, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace velkor::config
