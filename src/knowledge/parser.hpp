#pragma once
// One markdown document of the knowledge folder: its front matter (a "---" block of "key: value" lines at
// the top) and its body.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/types.hpp"

namespace velkor::knowledge {

struct FrontMatter {
  // Keys lower-cased and trimmed, values trimmed, in block order (a key may repeat; lookups take the first).
  std::vector<std::pair<std::string, std::string>> entries;
  std::string body;  // after the block (the whole text when there is none), not yet trimmed
  bool present = false;

  const std::string* first(std::string_view key) const;
};

FrontMatter parse_front_matter(std::string_view text);

// The tags of a "tags" value: a bracketed list split at commas, or one tag; quotes and leading '#' removed.
std::vector<std::string> parse_tags_value(std::string_view value);

// The file's modification time in whole seconds since the epoch (0 before it); nothing when unreadable.
std::optional<std::uint64_t> file_mtime_seconds(const std::filesystem::path& path);

// The document at `path`, or nothing when it cannot be read as UTF-8 text or has no metadata.
// Only a regular file of at most kMaxDocumentBytes is read: a pipe named .md held the scan forever, a link to
// /dev/zero or a sparse file of gigabytes that take no room on disk filled memory.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{64} << 20;
std::optional<FileMeta> parse_md_file(const std::string& rel_path, const std::filesystem::path& path);

// The document from its text and metadata.
FileMeta document_from_text(const std::string& rel_path, std::string_view text, std::uint64_t mtime, std::uint64_t size);

}  // namespace velkor::knowledge
