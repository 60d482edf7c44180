/*
 * Seeds plugin asset files into a folder and updates them later without overwriting what a user
 * changed, which it tells by comparing fingerprints with those recorded in a manifest. Writing and
 * finishing are separate stages: the first decides on each asset and writes the files, the second
 * flushes them and then stores the manifest and version. A pending list on disk spans both stages,
 * so that files cut short by a crash are recognised at the next start. A mutex and a few flags let
 * the two stages be asked for in either order, and the report is handed out once.
 */
#include "core/plugin_assets.hpp"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <vector>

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
constexpr const char* kPendingName = ".assets-pending";

std::optional<std::string> baseline_for(std::span<const AssetBaseline> baselines, std::string_view path) {
  for (const auto& b : baselines) {
    if (b.path == path) return std::string(b.fingerprint);
  }
  return std::nullopt;
}

// Ordered by key bytes, as the file is written.
using Manifest = std::map<std::string, std::string>;

// All or nothing: a missing or malformed file, or one value that is not a string, gives an empty
// manifest. Existing files that differ from their asset are then judged by the baselines alone.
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

// The map's fixed order gives equal manifests equal text, which lets finish() compare texts to see
// whether a write is needed.
std::string manifest_text(const Manifest& m) {
  Json j = Json::object();
  for (const auto& [key, value] : m) j[key] = value;
  return dump_pretty(j);
}

// The keys a seeding that never finished was writing; none when the list is missing or malformed.
std::set<std::string> read_pending(const fs::path& root) {
  auto text = read_text_file(root / kPendingName);
  if (!text) return {};
  auto parsed = parse_json_unique_keys(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::set<std::string> keys;
  for (const auto& key : *parsed) {
    // Entries that are not strings are passed over and the rest kept, unlike in the manifest.
    if (key.is_string()) keys.insert(key.get<std::string>());
  }
  return keys;
}

std::string pending_text(const std::vector<std::string>& keys) {
  Json j = Json::array();
  for (const auto& key : keys) j.push_back(key);
  return dump_pretty(j);
}

}  // namespace

// Consulted for a path only when the manifest has no entry for it.
std::span<const AssetBaseline> legacy_asset_baselines() {
  static constexpr AssetBaseline table[] = {
      {"skills/builtin/agent-orchestration/SKILL.md", "fnv1a-text-v1:4a84b01094c53dad"},
      {"skills/builtin/workflow-design/SKILL.md", "fnv1a-text-v1:072fe0d5ec47de1f"},
  };
  return table;
}

std::span<const PluginAsset> builtin_plugin_assets() {
  // Built at compile time with static storage, so the returned span stays valid after the call.
  static constexpr auto table = [] {
    const auto files = assets::kEmbeddedFiles.all();
    std::array<PluginAsset, assets::kEmbeddedFiles.all().size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = {files[i].name, files[i].bytes};
    return out;
  }();
  return table;
}

// Line endings and trailing white space do not count in valid UTF-8: "a\r\nb\r\n" and "a\nb" have
// the same fingerprint. Other bytes are hashed exactly as they are. Manifests store the result as
// text, so a change to the rule or the format would make recorded files look changed by the user.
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

struct PluginAssetSeeding::State {
  fs::path root;
  std::string version;
  AssetSeedReport report;
  Manifest manifest;
  // The raw text as found, empty when there was none; finish() compares against it.
  std::optional<std::string> manifest_on_disk;
  std::vector<fs::path> unflushed;  // files written without their flush
  std::set<fs::path> folders;       // the folders holding them, flushed after them
  // Set for a list left by an earlier run as well as for one written now; finish() removes either.
  bool pending_on_disk = false;
  bool left_alone = false;  // the checkout's own folder: nothing is written there

  void write(std::span<const PluginAsset> assets, std::span<const AssetBaseline> baselines);
  AssetSeedReport finish();
};

// Works in two passes, because the pending list must name every file before the first is written:
// one pass decides and collects, the next writes. A failure on one asset is counted and the others
// go on.
void PluginAssetSeeding::State::write(std::span<const PluginAsset> assets, std::span<const AssetBaseline> baselines) {
  if (auto text = read_text_file(root / kManifestName)) manifest_on_disk = std::move(*text);
  manifest = read_manifest(root);
  const std::set<std::string> pending = read_pending(root);
  pending_on_disk = fs::exists(root / kPendingName);

  struct Write {
    const PluginAsset* asset;
    fs::path target;
    std::string fresh;
    bool exists;
  };
  std::vector<Write> writes;
  for (const auto& asset : assets) {
    const std::string key(asset.path);
    const fs::path target = root / fs::path(key);
    std::string fresh = asset_fingerprint(asset.bytes);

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
        // Recorded even without an earlier entry, so a file that already matches can be updated by
        // a later version.
        manifest[key] = fresh;
        ++report.skipped;
        continue;
      }
      // A file an unfinished seeding was writing is ours whatever a crash left of it.
      if (!pending.contains(key)) {
        // If the record says A and the asset is now B, a file still at A is overwritten and a file
        // at C is left alone. The record stays A in that case, so a file put back to A is updated
        // again.
        std::optional<std::string> recorded;
        if (auto it = manifest.find(key); it != manifest.end()) recorded = it->second;
        else recorded = baseline_for(baselines, key);
        if (!recorded || *recorded != old) {  // no record, or the user changed it: theirs now
          ++report.skipped;
          continue;
        }
      }
    }

    // symlink_status looks at the link itself, so this catches both dangling links and links to an
    // existing file.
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
    writes.push_back({&asset, target, std::move(fresh), exists});
  }
  // The manifest may still have gained entries above; finish() stores them.
  if (writes.empty()) return;

  // The list goes to disk before any file it names; without it each file is flushed as it is written.
  std::vector<std::string> keys;
  for (const auto& w : writes) keys.emplace_back(w.asset->path);
  bool listed = false;
  if (auto written = write_file_atomic(root / kPendingName, pending_text(keys)); !written) {
    VLOG_WARN("[plugin] 写入 {} 失败，逐个落盘: {}", kPendingName, written.error().to_string());
  } else {
    listed = true;
    pending_on_disk = true;
  }
  for (auto& w : writes) {
    auto written = listed ? write_file_replacing(w.target, w.asset->bytes) : write_file_atomic(w.target, w.asset->bytes);
    if (!written) {
      VLOG_WARN("[plugin] 写入资产失败 {}: {}", w.target.string(), written.error().to_string());
      ++report.failed;
      continue;
    }
    if (listed) {
      unflushed.push_back(w.target);
      folders.insert(w.target.parent_path());
    }
    // Only after a successful write; a failed one keeps its former record. The change stays in
    // memory until finish().
    manifest[std::string(w.asset->path)] = std::move(w.fresh);
    ++(w.exists ? report.overwritten : report.added);
  }
}

// The order matters: files, their folders, the manifest, the version, and last the removal of the
// pending list. Were the list removed before the manifest was stored, a crash between the two
// could leave new files with old records, and a later version would take them for the user's.
AssetSeedReport PluginAssetSeeding::State::finish() {
  if (left_alone) return report;
  bool flushed = true;
  for (const auto& path : unflushed) {
    // A failed flush does not stop the loop, so each failure is logged, yet together they add just
    // one to report.failed.
    if (auto done = flush_to_disk(path); !done) {
      VLOG_WARN("[plugin] 资产落盘失败 {}: {}", path.string(), done.error().to_string());
      flushed = false;
    }
  }
  for (const auto& folder : folders) {
    if (auto done = flush_to_disk(folder); !done) {
      VLOG_WARN("[plugin] 目录落盘失败 {}: {}", folder.string(), done.error().to_string());
      flushed = false;
    }
  }
  // A file not known to be on disk stays listed, to be rewritten at the next start if a crash cut it.
  if (!flushed) {
    ++report.failed;
    return report;
  }
  const std::string text = manifest_text(manifest);
  // An absent manifest compares unequal to any text, so it is always written.
  if (text != manifest_on_disk) {
    if (auto written = write_file_atomic(root / kManifestName, text); !written) {
      VLOG_WARN("[plugin] 写入资产清单失败: {}", written.error().to_string());
      ++report.failed;
      // Leaves the pending list and the version file as they were.
      return report;
    }
  }
  // The version file is brought up to date only by a seeding without failures. Failing to write it
  // is logged but not counted.
  if (report.failed == 0) {
    // Rewritten only when it changes: a start with nothing new writes nothing.
    if (auto current = read_text_file(root / kVersionName); !current || *current != version) {
      if (auto written = write_file_atomic(root / kVersionName, version); !written) {
        VLOG_WARN("[plugin] 写入 .assets-version 失败: {}", written.error().to_string());
      }
    }
  }
  if (pending_on_disk) {
    std::error_code ec;
    fs::remove(root / kPendingName, ec);
    if (ec) {
      VLOG_WARN("[plugin] 删除 {} 失败: {}", kPendingName, ec.message());
    } else if (auto done = flush_to_disk(root); !done) {
      VLOG_WARN("[plugin] 目录落盘失败 {}: {}", root.string(), done.error().to_string());
    }
  }
  return report;
}

// Defaulted here, after State is complete, so that code destroying state_ sees the whole type.
PluginAssetSeeding::PluginAssetSeeding() = default;
PluginAssetSeeding::~PluginAssetSeeding() = default;

std::optional<AssetSeedReport> PluginAssetSeeding::write(const fs::path& root, std::string_view version) {
  // Where the assets are authored, in the source checkout, they are never seeded.
  const auto src = source_tree_root();
  const bool checkout = src && root == *src / "plugin";
  // For the checkout the list is empty and left_alone is set, so both stages leave the folder
  // untouched and the report stays at zero.
  return begin(root, version, checkout ? std::span<const PluginAsset>() : builtin_plugin_assets(),
               legacy_asset_baselines(), checkout);
}

std::optional<AssetSeedReport> PluginAssetSeeding::write(const fs::path& root, std::string_view version,
                                                         std::span<const PluginAsset> assets,
                                                         std::span<const AssetBaseline> baselines) {
  return begin(root, version, assets, baselines, false);
}

std::optional<AssetSeedReport> PluginAssetSeeding::begin(const fs::path& root, std::string_view version,
                                                         std::span<const PluginAsset> assets,
                                                         std::span<const AssetBaseline> baselines,
                                                         bool left_alone) {
  // Held through all the file work, so a finish() from another thread waits for a running write.
  std::lock_guard lock(mutex_);
  // One object seeds once; a second write does nothing and returns no report.
  if (state_) return std::nullopt;
  state_ = std::make_unique<State>();
  state_->root = root;
  state_->version = std::string(version);
  state_->left_alone = left_alone;
  if (!left_alone) state_->write(assets, baselines);
  // Normally finish() comes later and returns the report. If it was asked for first, it had
  // nothing to complete, so the work is completed here and the report goes to the writer.
  if (!finish_asked_) return std::nullopt;
  answered_ = true;
  return state_->finish();
}

std::optional<AssetSeedReport> PluginAssetSeeding::finish() {
  std::lock_guard lock(mutex_);
  finish_asked_ = true;
  // Empty when nothing has been written yet or the report is already out; in the first case
  // finish_asked_ hands the job to begin().
  if (!state_ || answered_) return std::nullopt;
  answered_ = true;
  return state_->finish();
}

AssetSeedReport seed_plugin_assets_into(const fs::path& root, std::string_view version,
                                        std::span<const PluginAsset> assets,
                                        std::span<const AssetBaseline> baselines) {
  PluginAssetSeeding seeding;
  (void)seeding.write(root, version, assets, baselines);
  // With write() done on the same thread, finish() has a state and returns its report, so the
  // fallback is not reached.
  return seeding.finish().value_or(AssetSeedReport{});
}

AssetSeedReport seed_plugin_assets_into(const fs::path& root, std::string_view version) {
  // Seeds the built-in assets even into the checkout's own folder, unlike seed_plugin_assets.
  return seed_plugin_assets_into(root, version, builtin_plugin_assets());
}

AssetSeedReport seed_plugin_assets(const fs::path& root, std::string_view version) {
  PluginAssetSeeding seeding;
  (void)seeding.write(root, version);
  return seeding.finish().value_or(AssetSeedReport{});
}

void log_asset_seed_report(const AssetSeedReport& r, const fs::path& root) {
  // Silent when assets were only skipped, the usual result of a start with nothing new.
  if (r.added == 0 && r.overwritten == 0 && r.failed == 0) return;
  VLOG_INFO("plugin assets: 新增 {} 覆盖 {} 跳过 {} 失败 {} (plugin root: {})", r.added, r.overwritten, r.skipped,
            r.failed, root.string());
}

}  // namespace velkor
