#pragma once
// Model entries of a provider segment as lists and the user change them: merging model ids into a
// segment (entries added by hand are never removed) and filling an entry's capability facts without
// overriding what the user set.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model_settings/settings_error.hpp"
#include "config/config_loader.hpp"
#include "utils/json.hpp"

namespace velkor::app::llm_config {

// The capability facts a source knows of one model; absent facts are left alone.
struct ResolvedCapabilities {
  std::optional<std::uint64_t> context_window;
  std::optional<std::vector<std::string>> reasoning_efforts;
  std::optional<std::string> default_effort;
  std::optional<bool> supports_vision;
  std::optional<bool> supports_audio;
  std::optional<bool> supports_image_generation;
  bool operator==(const ResolvedCapabilities&) const = default;
};

// A model id's facts, or nothing when the source does not know the model.
using CapabilitySource = std::function<std::optional<ResolvedCapabilities>(std::string_view model_id)>;

// The built-in table's row for the model under that provider id (exact id or alias).
std::optional<ResolvedCapabilities> builtin_capability(std::string_view provider_id, std::string_view model_id);

struct SyncReport {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t removed = 0;
  std::uint64_t kept_manual = 0;
  std::vector<std::string> updated_ids;
  std::vector<std::string> removed_ids;
  bool operator==(const SyncReport&) const = default;
};

// {"added", "updated", "updated_ids", "removed", "removed_ids", "kept_manual"}
Json to_json(const SyncReport& report);

// Merges `ids` into the first segment named `segment` of the file: missing ids become entries (manual when
// `manual`), known ones get the source's facts (and become manual when `manual`), and with `sync` automatic
// entries missing from `ids` are removed. A missing file or segment is an empty report, or with `manual`
// "该自定义模型尚未创建，请先保存基本信息" / "服务商 <segment> 尚未保存配置，请先保存基本信息".
[[nodiscard]] SettingsResult<SyncReport> sync_provider_models(const config::ConfigLocation& where,
                                                              const std::filesystem::path& path,
                                                              std::string_view segment,
                                                              const std::vector<std::string>& ids,
                                                              const CapabilitySource& capabilities, bool sync,
                                                              bool manual);

// One model added by hand (or an existing entry marked manual), with the built-in facts of `provider_id`.
[[nodiscard]] SettingsResult<SyncReport> add_provider_model_entry(const config::ConfigLocation& where,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view segment,
                                                                  std::string_view provider_id,
                                                                  std::string_view model_id);

}  // namespace velkor::app::llm_config
