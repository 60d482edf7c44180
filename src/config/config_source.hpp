#pragma once
// The model configuration as the application last read it. One source per application (its settings
// hold it); every consumer reads the published snapshot instead of searching and parsing the files again,
// so all of them see the file the user named with --config, and a run sees one configuration throughout.
//
// A snapshot never changes once published: a reader keeps the one it took for as long as it needs it. A
// new one is published when an edit goes through the source's location (seen at the next read) and when
// the file on disk changes under the program (another copy of it, an editor): poll_for_changes() compares
// the search candidates' identity, size and modification time with the ones the snapshot was read from.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "config/config_loader.hpp"

namespace velkor::config {

struct ConfigFileText;

// Identity of one search candidate at a reading: absent, or the file's device, inode, size and time.
struct CandidateStamp {
  std::filesystem::path path;
  bool exists = false;
  std::uintmax_t device = 0;
  std::uintmax_t inode = 0;
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const CandidateStamp&) const = default;
};

CandidateStamp stamp_file(const std::filesystem::path& path);

// The candidates up to and including the first that exists: what decides which file a reading loads.
std::vector<CandidateStamp> stamp_candidates(const ConfigLocation& where);

struct ConfigSnapshot {
  Result<ModelRegistry> registry;
  LoadReport report;
  // Why the file in use did not load (the registry then comes from a later candidate or the environment).
  std::optional<VelkorError> file_error;
  // Counts the readings of its source, from 1.
  std::uint64_t generation = 0;
  std::vector<CandidateStamp> stamps;
  // The file in use as a plain tree, read with the registry, for the readers of what the loader does not
  // keep (config_file.hpp's snapshot readers); never null.
  std::shared_ptr<const ConfigFileText> file_text;

  // The file in use at the reading: the first search candidate that existed (what get_config_path
  // answered then), when one did.
  std::optional<std::filesystem::path> file_in_use() const;
  // What that file alone read as: its registry, or why it did not load; without a file, `registry` (the
  // environment's).
  Result<ModelRegistry> file_registry() const;
};

class ConfigSource {
 public:
  // Reads the configuration once, now.
  explicit ConfigSource(ConfigLocation where = {});
  // A source that answers `snapshot` for as long as it lives, whatever is published meanwhile: what one
  // run reads from its start to its end. Its location is `where`, so an edit made through it still lands
  // in the files (and is read by the next run).
  static std::shared_ptr<const ConfigSource> pinned(ConfigLocation where, std::shared_ptr<const ConfigSnapshot> snapshot);
  ~ConfigSource();
  ConfigSource(const ConfigSource&) = delete;
  ConfigSource& operator=(const ConfigSource&) = delete;

  const ConfigLocation& location() const;

  // The snapshot in force; never null. An edit made through location() since the last reading is read
  // first, so a command's own change is seen by the next reader.
  std::shared_ptr<const ConfigSnapshot> current() const;
  // The registry of current(), or why none loaded.
  Result<ModelRegistry> registry() const;

  // Reads the files again and publishes what they hold.
  std::shared_ptr<const ConfigSnapshot> reload() const;
  // Compares the candidates on disk with the snapshot's and reads again when they differ; true when a
  // new snapshot was published. Looks at file metadata only.
  bool poll_for_changes() const;

 private:
  struct Impl;
  explicit ConfigSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The snapshot in force of `source`; for a reader handed no source, none: no file, and a registry that
// says no configuration was handed over. It never reads the files itself, so a reader that forgot its
// source finds nothing rather than another file than the one the user named.
std::shared_ptr<const ConfigSnapshot> snapshot_of(const std::shared_ptr<const ConfigSource>& source);

}  // namespace velkor::config
