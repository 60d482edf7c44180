#pragma once
// Where the model configuration is looked for, how the first usable file is loaded (with the environment
// as the last resort), and how an edit replaces the file under the configuration's write lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/model_registry.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::config {

// Which configuration an application reads: the file searched before the default candidates, when one is
// set, and the write lock of the file. The application's services hold one; copies share the lock, so
// every reader and editor of that configuration orders its edits with the others.
struct ConfigLocation {
  std::optional<std::filesystem::path> override_path;
  std::shared_ptr<std::mutex> write_lock = std::make_shared<std::mutex>();
  // Counts the edits written through this location (shared by copies), so a published snapshot of the
  // configuration knows it is stale without looking at the disk.
  std::shared_ptr<std::atomic<std::uint64_t>> edits = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The key file that seals this configuration's credentials (vault.key in the application's
  // configuration folder); empty: the one the environment names, for stand-alone readers.
  std::filesystem::path vault_key;

  // Called by every writer of the configuration once its file is replaced.
  void note_edit() const { edits->fetch_add(1, std::memory_order_acq_rel); }

  ConfigLocation() = default;
  explicit ConfigLocation(std::filesystem::path first) : override_path(std::move(first)) {}
};

// The candidates in search order: the location's override first, then the default places; none is tested
// for existence here.
std::vector<std::filesystem::path> config_search_paths(const ConfigLocation& where = {});

// A candidate that existed but did not load.
struct SkippedConfig {
  std::string path;   // the path as text (invalid UTF-8 replaced)
  std::string error;  // the loader's error, as displayed
  bool operator==(const SkippedConfig&) const = default;
};

// What load_registry did, for the frontend: a broken configuration file must be visible to the user,
// not only in the log, because the program silently runs on another file or on the environment then.
struct LoadReport {
  enum class Source : std::uint8_t { File, Environment, None };
  Source source = Source::None;
  std::optional<std::string> loaded_from;  // the file used, when one was
  std::vector<SkippedConfig> skipped;      // candidates that existed but failed, in search order
};

// {"source": "file"|"environment"|"none", "loaded_from": text|null, "skipped": [{"path", "error"}]}
void to_json(Json& j, const LoadReport& report);

struct LoadOutcome {
  Result<ModelRegistry> registry;
  LoadReport report;
  // Why the first candidate that exists did not load, when it did not (the loader went on to the next).
  std::optional<VelkorError> first_file_error;
};

// The first candidate that exists and loads, else the environment fallback. Every call searches and
// parses again: an edit of the file is seen by the next call.
LoadOutcome load_registry_reported(const ConfigLocation& where = {});
[[nodiscard]] Result<ModelRegistry> load_registry(const ConfigLocation& where = {});

// The write lock of the location's configuration: hold it across every read-modify-write of the file (and
// of stores replaced through write_provider_config under their own locks).
using ProviderConfigGuard = std::unique_lock<std::mutex>;
ProviderConfigGuard lock_provider_config(const ConfigLocation& where);

// Replaces `path` with `content` atomically. The file holds credentials, so it is always written 0600,
// whatever the bits of the file it replaces. The parent folder must exist.
[[nodiscard]] Status write_provider_config(const std::filesystem::path& path, std::string_view content);

}  // namespace velkor::config
