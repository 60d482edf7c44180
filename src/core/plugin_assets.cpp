#include "core/plugin_assets.hpp"

#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/plugin_asset_files.hpp"
#include "core/strict_json.hpp"
#include "utils/fs.hpp"
#include "utils/hash.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor {
namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = ".assets-manifest.json";
constexpr const char* kVersionName = ".assets-version";

std::optional<std::string> baseline_for(std::span<const AssetBaseline> baselines, std::string_view path) {
  for (const auto& b : baselines) {
    if (b.path == path) return std::string(b.fingerprint);
  }
  return std::nullopt;
}

// Ordered by key bytes, as the file is written.
using Manifest = std::map<std::string, std::string>;

Manifest read_manifest(const fs::path& root) {
  auto text = read_text_file(root / kManifestName);
  if (!text) return {};
  auto parsed = parse_json_unique_keys(*text);
  if (!parsed || !parsed->is_object()) return {};
  Manifest m;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return {};
    m[key] = value.get<std::string>();
  }
  return m;
}

std::string manifest_text(const Manifest& m) {
  Json j = Json::object();
  for (const auto& [key, value] : m) j[key] = value;
  return dump_pretty(j);
}

}  // namespace

std::span<const AssetBaseline> legacy_asset_baselines() {
  static constexpr AssetBaseline table[] = {
      {"skills/builtin/agent-orchestration/SKILL.md", "fnv1a-text-v1:4a84b01094c53dad"},
      {"skills/builtin/workflow-design/SKILL.md", "fnv1a-text-v1:072fe0d5ec47de1f"},
  };
  return table;
}

std::span<const PluginAsset> builtin_plugin_assets() {
  static constexpr auto table = [] {
    const auto files = assets::kEmbeddedFiles.all();
    std::array<PluginAsset, assets::kEmbeddedFiles.all().size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {files[i].name, files[i].bytes};
    return out;
  }();
  return table;
}

std::string asset_fingerprint(std::string_view bytes) {
  std::uint64_t hash = 0;
  if (is_valid_utf8(bytes)) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
      text.push_back(bytes[i]);
    }
    hash = fnv1a64(trim_end_white_space(text));
  } else {
    hash = fnv1a64(bytes);
  }
  return fmt::format("fnv1a-text-v1:{:016x}", hash);
}

AssetSeedReport seed_plugin_assets_into(const fs::path& root, std::string_view version,
                                        std::span<const PluginAsset> assets,
                                        std::span<const AssetBaseline> baselines) {
  AssetSeedReport report;
  Manifest manifest = read_manifest(root);

  for (const auto& asset : assets) {
    const std::string key(asset.path);
    const fs::path target = root / fs::path(key);
    const std::string fresh = asset_fingerprint(asset.bytes);

    std::error_code ec;
    const auto status = fs::status(target, ec);  // follows links: a dangling link counts as missing
    const bool exists = fs::exists(status);
    if (exists) {
      auto current = read_file_bytes(target);
      if (!current) {
        VLOG_WARN("[plugin] 读取资产失败 {}: {}", target.string(), current.error().to_string());
        ++report.failed;
        continue;
      }
      const std::string old = asset_fingerprint(*current);
      if (old == fresh) {
        manifest[key] = fresh;
        ++report.skipped;
        continue;
      }
      std::optional<std::string> recorded;
      if (auto it = manifest.find(key); it != manifest.end()) recorded = it->second;
      else recorded = baseline_for(baselines, key);
      if (!recorded || *recorded != old) {  // no record, or the user changed it: theirs now
        ++report.skipped;
        continue;
      }
    }

    if (fs::is_symlink(fs::symlink_status(target, ec))) {
      ++report.skipped;  // never write through a link into some other place
      continue;
    }
    const fs::path parent = target.parent_path();
    create_data_dirs(parent, ec);
    if (ec) {
      VLOG_WARN("[plugin] 创建目录失败 {}: {}", parent.string(), ec.message());
      ++report.failed;
      continue;
    }
    if (auto written = write_file_atomic(target, asset.bytes); !written) {
      VLOG_WARN("[plugin] 写入资产失败 {}: {}", target.string(), written.error().to_string());
      ++report.failed;
      continue;
    }
    manifest[key] = fresh;
    ++(exists ? report.overwritten : report.added);
  }

  if (auto written = write_file_atomic(root / kManifestName, manifest_text(manifest)); !written) {
    VLOG_WARN("[plugin] 写入资产清单失败: {}", written.error().to_string());
    ++report.failed;
    return report;
  }
  if (report.failed == 0) {
    if (auto written = write_file_atomic(root / kVersionName, version); !written) {
      VLOG_WARN("[plugin] 写入 .assets-version 失败: {}", written.error().to_string());
    }
  }
  return report;
}

AssetSeedReport seed_plugin_assets_into(const fs::path& root, std::string_view version) {
  return seed_plugin_assets_into(root, version, builtin_plugin_assets());
}

AssetSeedReport seed_plugin_assets(const fs::path& root, std::string_view version) {
  if (auto src = source_tree_root(); src && root == *src / "plugin") return {};
  return seed_plugin_assets_into(root, version);
}

void log_asset_seed_report(const AssetSeedReport& r, const fs::path& root) {
  if (r.added == 0 && r.overwritten == 0 && r.failed == 0) return;
  VLOG_INFO("plugin assets: 新增 {} 覆盖 {} 跳过 {} 失败 {} (plugin root: {})", r.added, r.overwritten, r.skipped,
            r.failed, root.string());
}

}  // namespace velkor
