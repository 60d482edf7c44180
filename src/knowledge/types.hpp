#pragma once
// The records of the knowledge index: an indexed document, a query, a search hit and a scan's two maps.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/json.hpp"

namespace velkor::knowledge {

// A document's body: a text of its own, or a piece of a block shared by many documents (the bodies of a
// saved index, read in one piece), which stays alive while any document points into it. It reads as its
// text either way; one that grows gets a text of its own.
class BodyText {
 public:
  BodyText() = default;
  BodyText(std::string text) : own_(std::move(text)) {}
  BodyText(const char* text) : own_(text) {}
  // `part` lies within `*block`.
  BodyText(std::shared_ptr<const std::string> block, std::string_view part) : block_(std::move(block)), part_(part) {}

  std::string_view view() const { return block_ ? part_ : std::string_view(own_); }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  BodyText& operator+=(std::string_view more) {
    own();
    own_.append(more);
    return *this;
  }
  // Copies the text out of its block, so the block can go once nothing else holds it.
  void own() {
    if (!block_) return;
    own_.assign(part_);
    block_.reset();
    part_ = {};
  }
  friend bool operator==(const BodyText& a, const BodyText& b) { return a.view() == b.view(); }

 private:
  std::string own_;
  std::shared_ptr<const std::string> block_;
  std::string_view part_;
};

struct FileMeta {
  std::string rel_path;
  std::string title;
  std::vector<std::string> tags;
  std::uint64_t file_mtime = 0;
  std::uint64_t file_size = 0;
  BodyText body_text;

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
