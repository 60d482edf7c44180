/*
 * Converts an indexed document to and from JSON and builds the search hit for it. The reader
 * requires the keys that the writer puts out and throws when one is missing or has another type,
 * while hits are only written, from a shared field description.
 */
#include "knowledge/types.hpp"

#include <charconv>
#include <stdexcept>

#include "knowledge/knowledge_fields.hpp"
#include "utils/utf8.hpp"

namespace velkor::knowledge {
namespace {

constexpr std::size_t kSnippetChars = 200;

// The reference points into `j` and is valid only as long as `j` is. A key holding null counts as
// present and fails the caller's type check.
const Json& required(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) throw std::invalid_argument(std::string("missing field `") + key + "`");
  return *it;
}

}  // namespace

void to_json(Json& j, const FileMeta& f) {
  j = Json::object();
  j["rel_path"] = f.rel_path;
  j["title"] = f.title;
  j["tags"] = f.tags;
  j["file_mtime"] = f.file_mtime;
  j["file_size"] = f.file_size;
  j["body_text"] = f.body_text.view();
}

void from_json(const Json& j, FileMeta& f) {
  if (!j.is_object()) throw std::invalid_argument("a document is not an object");
  auto text = [&](const char* key) {
    const Json& v = required(j, key);
    if (!v.is_string()) throw std::invalid_argument(std::string("`") + key + "` is not a string");
    return v.get<std::string>();
  };
  auto count = [&](const char* key) {
    const Json& v = required(j, key);
    if (!v.is_number_unsigned()) throw std::invalid_argument(std::string("`") + key + "` is not an unsigned integer");
    return v.get<std::uint64_t>();
  };
  // Fields are filled as they pass, so a throw on bad `tags` leaves `f` with the new path and
  // title.
  f.rel_path = text("rel_path");
  f.title = text("title");
  const Json& tags = required(j, "tags");
  if (!tags.is_array()) throw std::invalid_argument("`tags` is not an array");
  f.tags.clear();
  for (const auto& t : tags) {
    if (!t.is_string()) throw std::invalid_argument("a tag is not a string");
    f.tags.push_back(t.get<std::string>());
  }
  f.file_mtime = count("file_mtime");
  f.file_size = count("file_size");
  f.body_text = text("body_text");
}

void to_json(Json& j, const KnowledgeHit& h) { j = records::write_record<knowledge_fields::kHitRec>(h); }

KnowledgeHit to_hit(const FileMeta& f, float score) {
  KnowledgeHit h;
  h.rel_path = f.rel_path;
  h.title = f.title;
  h.tags = f.tags;
  // Cut first, then trimmed: if the first 200 characters begin with 20 spaces, at most 180 remain.
  h.snippet = std::string(trim_white_space(take_chars(f.body_text, kSnippetChars)));
  h.file_mtime = f.file_mtime;
  h.score = score;
  return h;
}

}  // namespace velkor::knowledge
