/*
 * Turns the Markdown documents below a root folder into a file map and a tag map, either from
 * scratch or against a map kept from before. Both scans walk the tree, name a document by its path
 * relative to the root, ask a per-scan byte budget whether it may be read, then parse it. The
 * incremental scan has two steps: scan_changes only reads the existing map and lists the
 * differences, and apply_changes then carries them out on a map.
 */
#include "knowledge/scanner.hpp"

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_set>

#include "knowledge/parser.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::knowledge {
namespace {

void walk(const std::filesystem::path& dir, int depth, std::set<std::filesystem::path>& entered,
          std::vector<std::filesystem::path>& out) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(dir, ec);
  // The canonical path resolves links, so a second route to the same folder gives the same key and
  // is refused, which also ends a link cycle. With the root at depth 0, a folder at depth 64 is
  // still listed and one at 65 is not.
  if (ec || !entered.insert(canonical).second || depth > kMaxWalkDepth) return;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return;
    const auto& path = it->path();
    std::error_code type_ec;
    // When the type cannot be found out, this gives false and the entry is judged by its name like
    // a file.
    if (std::filesystem::is_directory(path, type_ec)) {
      const std::string name = path.filename().string();
      if (is_valid_utf8(name) && !name.empty() && name.front() == '.') continue;
      walk(path, depth + 1, entered, out);
      continue;
    }
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // The last dot decides: "a.b.md" is taken, while ".md" (dot at 0) and "A.MD" are not.
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "md") out.push_back(path);
  }
}

// What one scan holds of documents in all, by their sizes on record: a folder of sparse files, each within
// the document's bound, takes gigabytes of memory and nothing of the disk. Past it the rest are not read.
constexpr std::uint64_t kMaxScanBytes = std::uint64_t{256} << 20;

class ScanBudget {
 public:
  // Whether the document at `path` may be read; false past the budget (said once in the log).
  bool take(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxDocumentBytes) return true;  // the reader refuses what it cannot read
    // A refusal leaves the budget as it was: with 100 bytes left, a document of 150 is refused and
    // a later one of 80 is still read.
    if (size > left_) {
      if (!said_) {
        VLOG_WARN("[velkor-index] documents are not read once {} bytes of them are held; \"{}\" is the first left out",
                  kMaxScanBytes, path.string());
      }
      said_ = true;
      return false;
    }
    left_ -= size;
    return true;
  }
  // A document kept from before counts as read.
  void hold(const FileMeta& meta) { left_ -= std::min<std::uint64_t>(left_, meta.body_text.size()); }

 private:
  // Unsigned, and kept from wrapping: take subtracts only a size that fits, and hold at most what
  // is left (50 left and a body of 80 give 0).
  std::uint64_t left_ = kMaxScanBytes;
  bool said_ = false;
};

void add_tags(TagMap& tags, const FileMeta& meta) {
  for (const auto& tag : meta.tags) tags[tag].push_back(meta.rel_path);
}

}  // namespace

std::vector<std::filesystem::path> walk_dir(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::set<std::filesystem::path> entered;
  walk(dir, 0, entered, out);
  return out;
}

// Compares whole components as written, without resolving links or "..": for the root "a/b",
// "a/b/c/d.md" gives "c/d.md", while "a/bc/d.md" and the root itself give nothing.
std::optional<std::string> relative_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  std::string text = rest.generic_string();
  if (text.empty() || !is_valid_utf8(text)) return std::nullopt;
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

ScanResult scan_directory(const std::filesystem::path& root) {
  ScanResult result;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) {
    VLOG_WARN("[velkor-index] plugin/knowledge/ not found: \"{}\"", root.string());
    return result;
  }
  const auto paths = walk_dir(root);
  VLOG_INFO("[velkor-index] Scanning {} .md files in \"{}\"", paths.size(), root.string());
  std::size_t skipped = 0;
  ScanBudget budget;
  for (const auto& path : paths) {
    auto rel = relative_path(root, path);
    std::optional<FileMeta> meta;
    // A path without a usable relative name is turned away before it can be charged to the budget.
    if (rel && budget.take(path)) meta = parse_md_file(*rel, path);
    if (!meta) {
      ++skipped;
      continue;
    }
    // Must come before the next line, which moves the document away.
    add_tags(result.tags, *meta);
    result.files.insert_or_assign(*rel, std::move(*meta));
  }
  VLOG_INFO("[velkor-index] Scan complete: {} files indexed, {} skipped", result.files.size(), skipped);
  return result;
}

ScanChanges scan_changes(const std::filesystem::path& root, const FileMap& existing) {
  ScanChanges changes;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return changes;
  std::unordered_set<const FileMeta*> seen;
  seen.reserve(existing.size());
  std::size_t added = 0;
  ScanBudget budget;
  for (const auto& path : walk_dir(root)) {
    auto rel = relative_path(root, path);
    if (!rel) continue;
    const auto it = existing.find(*rel);
    if (it != existing.end()) {
      // Marked before any attempt to read, so a document that is over the budget or fails to parse
      // is not reported as gone.
      seen.insert(&it->second);
      // Any difference leads to a new read, also a time earlier than the recorded one.
      if (file_mtime_seconds(path) == it->second.file_mtime) {
        add_tags(changes.tags, it->second);
        budget.hold(it->second);
        continue;
      }
    }
    // A document that cannot be read keeps its earlier entry, without its tags.
    if (!budget.take(path)) continue;
    if (auto meta = parse_md_file(*rel, path)) {
      add_tags(changes.tags, *meta);
      if (it == existing.end()) ++added;
      changes.changed.push_back(std::move(*meta));
    }
  }
  // The set holds only entries of the existing map, so equal sizes mean that none is gone.
  if (seen.size() < existing.size()) {
    for (const auto& [rel, meta] : existing) {
      if (!seen.contains(&meta)) changes.gone.push_back(rel);
    }
    VLOG_INFO("[velkor-index] scan_modified: removed {} stale entries, {} remain", changes.gone.size(),
              existing.size() + added - changes.gone.size());
  }
  return changes;
}

void apply_changes(FileMap& files, ScanChanges& changes) {
  for (auto& meta : changes.changed) {
    // The key is copied out first, because the document that holds it is moved in the same call.
    std::string rel = meta.rel_path;
    files.insert_or_assign(std::move(rel), std::move(meta));
  }
  for (const auto& rel : changes.gone) files.erase(rel);
}

// Works on a copy, so the caller's map stays as it was. A missing root gives that copy with no
// tags, where scan_directory gives no files either.
ScanResult scan_modified(const std::filesystem::path& root, const FileMap& existing) {
  ScanResult result;
  result.files = existing;
  auto changes = scan_changes(root, existing);
  apply_changes(result.files, changes);
  result.tags = std::move(changes.tags);
  return result;
}

}  // namespace velkor::knowledge
