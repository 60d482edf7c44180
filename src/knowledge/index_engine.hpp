#pragma once
// The knowledge index of one documents root: the document and tag maps in memory, kept in step with the
// folder by full or incremental rescans, searched, and saved whole as `knowledge_index.json` so the next
// start begins from the saved state. Refreshes of one engine must not overlap: its owner serialises them.

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "knowledge/types.hpp"
#include "utils/clock.hpp"

namespace velkor::knowledge {

struct IndexConfig {
  std::filesystem::path docs_root;
  std::filesystem::path index_path;
};

// The index file's content (compact JSON, version 1).
struct PersistentIndex {
  std::uint32_t version = 1;
  FileMap files;
  TagMap tags;
  std::uint64_t indexed_at = 0;
};
std::string encode_index(const PersistentIndex& index);
// Every key required with its type; keys not known are ignored.
[[nodiscard]] Result<PersistentIndex> decode_index(std::string_view text);

class IndexEngine {
 public:
  // Loads the index file (dropping documents that no longer exist) or, without a usable one, scans the root;
  // saves when it changed anything.
  explicit IndexEngine(IndexConfig config, const Clock& clock = system_clock());

  void rescan();
  void rescan_modified();
  std::vector<KnowledgeHit> search(const QueryRequest& request) const;
  // Every tag, in ascending byte order.
  std::vector<std::string> all_tags() const;

  const IndexConfig& config() const { return config_; }

 private:
  // Called with both write locks held, so a save writes a matching pair of maps.
  void persist() const;

  IndexConfig config_;
  const Clock* clock_;
  mutable std::shared_mutex files_mutex_;  // taken before tags_mutex_
  FileMap files_;
  mutable std::shared_mutex tags_mutex_;
  TagMap tags_;
};

}  // namespace velkor::knowledge
