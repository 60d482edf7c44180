#pragma once
// The records of the knowledge index: an indexed document, a query, a search hit and a scan's two maps.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/json.hpp"

namespace velkor::knowledge {

struct FileMeta {
  std::string rel_path;
  std::string title;
  std::vector<std::string> tags;
  std::uint64_t file_mtime = 0;
  std::uint64_t file_size = 0;
  std::string body_text;

  bool operator==(const FileMeta&) const = default;
};
void to_json(Json& j, const FileMeta& f);
// Every key required with its type; anything else throws.
void from_json(const Json& j, FileMeta& f);

struct QueryRequest {
  std::string query;
  std::vector<std::string> tags;
  std::size_t max_results = 10;
};

struct KnowledgeHit {
  std::string rel_path;
  std::string title;
  std::vector<std::string> tags;
  std::string snippet;
  std::uint64_t file_mtime = 0;
  float score = 0;
};
// score as the shortest decimal that reads back as the same float (5.9, not 5.900000095367432).
void to_json(Json& j, const KnowledgeHit& h);

using FileMap = std::unordered_map<std::string, FileMeta>;
using TagMap = std::unordered_map<std::string, std::vector<std::string>>;

struct ScanResult {
  FileMap files;
  TagMap tags;
};

// The hit of a document: its first 200 characters, trimmed, as snippet.
KnowledgeHit to_hit(const FileMeta& f, float score = 0);

}  // namespace velkor::knowledge
