#pragma once
// The knowledge index of one documents root: the document and tag maps and their word index in memory, kept
// in step with the folder by full or incremental rescans, searched, and saved whole beside the configured
// index path (`knowledge_index.bin` for `knowledge_index.json`) so the next start begins from the saved
// state. A `knowledge_index.json` an earlier version wrote is still read, once, and replaced by the new
// file. Refreshes of one engine must not overlap: its owner serialises them.

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "knowledge/types.hpp"
#include "knowledge/word_index.hpp"
#include "utils/clock.hpp"

namespace velkor::knowledge {

struct IndexConfig {
  std::filesystem::path docs_root;
  std::filesystem::path index_path;
};

// Where the engine saves: the configured index path with the extension ".bin".
std::filesystem::path saved_index_path(const std::filesystem::path& index_path);

// The content of the index file earlier versions wrote (compact JSON, version 1).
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

  // A file as found on disk: which one, its size and its modification time.
  struct Stamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::uint64_t modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };

 private:
  // Called with both write locks held, so a save writes a matching pair of maps.
  // `changed` false when the state is the one saved last: then only the time of the save is rewritten
  // in place, if the file is still the one this engine wrote.
  void persist(bool changed = true);
  bool restamp(std::uint64_t indexed_at);
  // With the document lock held for writing: `files` becomes the document map, the index follows it.
  void replace_files(FileMap files);
  // With the document lock held for writing, after the index followed a change to the documents read at the
  // start (a map from a scan holds bodies of its own): once it no longer reads the saved form's bytes (it was
  // rebuilt), the bodies still lying in them are copied out, so that the rest of those bytes (the old
  // postings, most of the file) is let go rather than kept to the next start.
  void let_saved_form_go();

  IndexConfig config_;
  const Clock* clock_;
  mutable std::shared_mutex files_mutex_;  // taken before tags_mutex_
  FileMap files_;
  WordIndex index_;  // over files_, behind the same lock
  mutable std::shared_mutex tags_mutex_;
  TagMap tags_;
  std::optional<Stamp> written_;  // the saved file as this engine left it
};

}  // namespace velkor::knowledge
