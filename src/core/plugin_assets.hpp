#pragma once
// The built-in plugin files (skills, knowledge documents, an experience, UI maps, the MCP server list),
// kept under src/core/plugin_assets/ as the tree they become, carried inside the program and copied into the plugin root at start-up, so the areas that use them find
// ordinary files the user can read and edit. A user's edit is never overwritten: a file is (re)written only
// when it is missing or still holds what the program wrote there before, which `.assets-manifest.json`
// records as content fingerprints.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkor {

struct PluginAsset {
  std::string_view path;   // relative to the plugin root, `/`-separated
  std::string_view bytes;
};

// The built-in assets in byte order of their paths.
std::span<const PluginAsset> builtin_plugin_assets();

struct AssetSeedReport {
  std::uint64_t added = 0;        // written where no file was
  std::uint64_t overwritten = 0;  // an earlier copy of ours replaced
  std::uint64_t skipped = 0;      // left as it was (unchanged, the user's, or a symbolic link)
  std::uint64_t failed = 0;       // could not be handled, plus one for a manifest that could not be written
  bool operator==(const AssetSeedReport&) const = default;
};

// "fnv1a-text-v1:" and 16 hex digits of FNV-1a 64 over the text with CR LF as LF and trailing white space
// removed (bytes that are not UTF-8 are hashed as they are): line endings and trailing blanks don't count.
std::string asset_fingerprint(std::string_view bytes);

// Seeds the plugin root `root`; nothing happens when that root is the source checkout's own `plugin`
// folder, where the assets are authored.
AssetSeedReport seed_plugin_assets(const std::filesystem::path& root, std::string_view version);

// A fingerprint standing in for a missing manifest entry: what earlier program versions wrote to that
// path before the manifest existed.
struct AssetBaseline {
  std::string_view path;
  std::string_view fingerprint;
};

// The baselines of the built-in assets.
std::span<const AssetBaseline> legacy_asset_baselines();

// Seeds `root` with the built-in assets, or with `assets` and `baselines` (tests: another program
// version's tables).
AssetSeedReport seed_plugin_assets_into(const std::filesystem::path& root, std::string_view version);
AssetSeedReport seed_plugin_assets_into(const std::filesystem::path& root, std::string_view version,
                                        std::span<const PluginAsset> assets,
                                        std::span<const AssetBaseline> baselines = legacy_asset_baselines());

// A seeding in two steps, for start-up: write() puts the files in place at once, where every reader finds
// them, without waiting for the disk; finish() flushes them, only then records them in the manifest and the
// version, and answers the report. Until finish() is done a list of the files being written
// (".assets-pending", itself flushed before the first of them is written) stays in the root: a file that a
// crash left empty or short is rewritten at the next start instead of being taken for the user's edit.
// Either may come first, from any thread: after a finish() asked before it, write() finishes at once and
// answers the report itself.
class PluginAssetSeeding {
 public:
  PluginAssetSeeding();
  ~PluginAssetSeeding();
  PluginAssetSeeding(const PluginAssetSeeding&) = delete;
  PluginAssetSeeding& operator=(const PluginAssetSeeding&) = delete;

  // seed_plugin_assets's work up to the flush; once (a later call does nothing). The report when finish()
  // was asked before, else nullopt.
  std::optional<AssetSeedReport> write(const std::filesystem::path& root, std::string_view version);
  // For tests: `assets` and `baselines` in place of the built-in tables.
  std::optional<AssetSeedReport> write(const std::filesystem::path& root, std::string_view version,
                                       std::span<const PluginAsset> assets, std::span<const AssetBaseline> baselines);
  // The seeding's report, once it is durable; nullopt before write() and after the first answer.
  std::optional<AssetSeedReport> finish();

 private:
  struct State;
  std::optional<AssetSeedReport> begin(const std::filesystem::path& root, std::string_view version,
                                       std::span<const PluginAsset> assets, std::span<const AssetBaseline> baselines,
                                       bool left_alone);
  std::mutex mutex_;
  std::unique_ptr<State> state_;
  bool finish_asked_ = false;
  bool answered_ = false;
};

// The start-up line, logged only when something was added, overwritten or failed.
void log_asset_seed_report(const AssetSeedReport& report, const std::filesystem::path& root);

}  // namespace velkor
