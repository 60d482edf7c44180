#pragma once
// Finding and reading the documents of the knowledge folder: the walk, a full scan and an incremental scan
// that re-reads only documents whose modification second changed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/types.hpp"

namespace velkor::knowledge {

// Folders below this depth are not entered.
inline constexpr int kMaxWalkDepth = 64;

// Every "*.md" file below `dir`, depth first in listing order. Hidden folders are skipped; links to folders
// are followed, but a folder already entered (a link cycle) is not entered again.
std::vector<std::filesystem::path> walk_dir(const std::filesystem::path& dir);

// `path` relative to `root` with "/" separators; nothing when it is not below root or not UTF-8.
std::optional<std::string> relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

ScanResult scan_directory(const std::filesystem::path& root);
ScanResult scan_modified(const std::filesystem::path& root, const FileMap& existing);

// What an incremental scan finds against `existing` (only read): the new and re-read documents, the known
// ones no longer found, and the whole tag map in scan order. A missing root changes nothing and has no tags.
struct ScanChanges {
  std::vector<FileMeta> changed;
  std::vector<std::string> gone;
  TagMap tags;
};
ScanChanges scan_changes(const std::filesystem::path& root, const FileMap& existing);
// `files` brought to the scan's state; the changed documents are moved out of `changes`.
void apply_changes(FileMap& files, ScanChanges& changes);

}  // namespace velkor::knowledge
