#include "knowledge/index_engine.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/bounded_json.hpp"
#include "knowledge/query.hpp"
#include "knowledge/scanner.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"

namespace velkor::knowledge {

std::string encode_index(const PersistentIndex& index) {
  Json j = Json::object();
  j["version"] = index.version;
  Json files = Json::object();
  for (const auto& [path, meta] : index.files) files[path] = meta;
  j["files"] = std::move(files);
  Json tags = Json::object();
  for (const auto& [tag, paths] : index.tags) tags[tag] = paths;
  j["tags"] = std::move(tags);
  j["indexed_at"] = index.indexed_at;
  return dump_compact(j);
}

Result<PersistentIndex> decode_index(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  const Json& j = *parsed;
  try {
    if (!j.is_object()) throw std::invalid_argument("the index is not an object");
    PersistentIndex index;
    const Json& version = j.at("version");
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() > 0xFFFFFFFFu) throw std::invalid_argument("bad `version`");
    index.version = version.get<std::uint32_t>();
    const Json& files = j.at("files");
    if (!files.is_object()) throw std::invalid_argument("`files` is not an object");
    for (const auto& [path, meta] : files.items()) index.files.emplace(path, meta.get<FileMeta>());
    const Json& tags = j.at("tags");
    if (!tags.is_object()) throw std::invalid_argument("`tags` is not an object");
    for (const auto& [tag, paths] : tags.items()) {
      if (!paths.is_array()) throw std::invalid_argument("a tag's documents are not an array");
      auto& list = index.tags[tag];
      for (const auto& p : paths) {
        if (!p.is_string()) throw std::invalid_argument("a tag's document is not a string");
        list.push_back(p.get<std::string>());
      }
    }
    const Json& at = j.at("indexed_at");
    if (!at.is_number_unsigned()) throw std::invalid_argument("bad `indexed_at`");
    index.indexed_at = at.get<std::uint64_t>();
    return index;
  } catch (const std::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
}

IndexEngine::IndexEngine(IndexConfig config, const Clock& clock) : config_(std::move(config)), clock_(&clock) {
  std::optional<PersistentIndex> loaded;
  std::error_code ec;
  if (std::filesystem::exists(config_.index_path, ec)) {
    auto text = read_text_file(config_.index_path);
    if (!text) {
      VLOG_WARN("[velkor-index] Failed to read index: {}", text.error().to_string());
    } else if (auto index = decode_index(*text); !index) {
      VLOG_WARN("[velkor-index] Failed to parse index: {}", index.error().to_string());
    } else {
      VLOG_INFO("[velkor-index] Loaded persisted index: {} files (version {})", index->files.size(), index->version);
      loaded = std::move(*index);
    }
  }
  std::unique_lock files_lock(files_mutex_);
  std::unique_lock tags_lock(tags_mutex_);
  if (loaded && !loaded->files.empty()) {
    const std::size_t before = loaded->files.size();
    std::erase_if(loaded->files, [&](const auto& entry) {
      std::error_code missing;
      return !std::filesystem::exists(config_.docs_root / entry.first, missing);
    });
    files_ = std::move(loaded->files);
    if (files_.size() == before) {
      tags_ = std::move(loaded->tags);
      return;
    }
    for (const auto& [path, meta] : files_) {
      for (const auto& tag : meta.tags) tags_[tag].push_back(path);
    }
    VLOG_INFO("[velkor-index] Startup cleanup: removed {} stale entries, {} remain", before - files_.size(), files_.size());
    persist();
    return;
  }
  VLOG_INFO("[velkor-index] Performing full scan of \"{}\"...", config_.docs_root.string());
  auto scan = scan_directory(config_.docs_root);
  files_ = std::move(scan.files);
  tags_ = std::move(scan.tags);
  persist();
}

void IndexEngine::rescan() {
  VLOG_INFO("[velkor-index] Rescanning \"{}\"...", config_.docs_root.string());
  auto scan = scan_directory(config_.docs_root);
  std::unique_lock files_lock(files_mutex_);
  std::unique_lock tags_lock(tags_mutex_);
  files_ = std::move(scan.files);
  tags_ = std::move(scan.tags);
  persist();
  VLOG_INFO("[velkor-index] Rescan complete: {} files", files_.size());
}

void IndexEngine::rescan_modified() {
  FileMap snapshot;
  {
    std::shared_lock lock(files_mutex_);
    snapshot = files_;
  }
  auto scan = scan_modified(config_.docs_root, snapshot);
  std::unique_lock files_lock(files_mutex_);
  std::unique_lock tags_lock(tags_mutex_);
  files_ = std::move(scan.files);
  tags_ = std::move(scan.tags);
  persist();
}

std::vector<KnowledgeHit> IndexEngine::search(const QueryRequest& request) const {
  std::shared_lock lock(files_mutex_);
  return search_index(files_, request);
}

std::vector<std::string> IndexEngine::all_tags() const {
  std::vector<std::string> names;
  {
    std::shared_lock lock(tags_mutex_);
    for (const auto& [tag, paths] : tags_) names.push_back(tag);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void IndexEngine::persist() const {
  std::error_code ec;
  if (config_.index_path.has_parent_path()) create_data_dirs(config_.index_path.parent_path(), ec);
  PersistentIndex index;
  index.files = files_;
  index.tags = tags_;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
  index.indexed_at = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  std::string text;
  try {
    text = encode_index(index);
  } catch (const std::exception& e) {
    VLOG_ERROR("[velkor-index] Failed to serialize index: {}", e.what());
    return;
  }
  // Replaced atomically: the other engine over the same file may read it at any moment.
  if (auto st = write_file_atomic(config_.index_path, text); !st) {
    VLOG_ERROR("[velkor-index] Failed to write index: {}", st.error().to_string());
  }
}

}  // namespace velkor::knowledge
