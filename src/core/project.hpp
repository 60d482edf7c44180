#pragma once
// The active project (the `project_dir` preference) and its short stable tag, which keeps sessions,
// snapshots, tenets and memory journals of different projects apart; and the memory journals themselves:
// `memory/<tag>.md` in the data directory, split into "[...]"-headed entries, cut to a prompt tail or to the
// writers' size cap.
//
// The preferences live above this library, so callers pass the `project_dir` text they loaded (as stored,
// untrimmed).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkor {

// Sizes the journal users agree on: prompt tails in characters, the journal cap in bytes.
inline constexpr std::size_t kMemoryTailChars = 2000;
inline constexpr std::size_t kMemoryJournalCapBytes = 32768;

struct ActiveProject {
  std::string tag;
  std::string dir;  // the preference text as stored
  bool operator==(const ActiveProject&) const = default;
};

// "<first 24 characters of the last component>-<8 hex digits>", the digits the low 32 bits of SipHash-1-3
// (zero keys) over the folder text exactly as given plus one 0xFF byte. Nothing for a blank text or one
// whose last component is a root or "..".
std::optional<std::string> derive_project_tag_from_dir(std::string_view dir);

// The project when `project_dir` is not blank and gives a tag.
std::optional<ActiveProject> active_project(std::string_view project_dir);
std::optional<std::string> active_project_tag(std::string_view project_dir);

// A tag made safe as a file name: ASCII other than letters, digits, "-" and "_" becomes "-", non-ASCII
// stays, "-" is trimmed from both ends; "default" when nothing is left.
std::string sanitize_memory_tag(std::string_view tag);

// The candidate folder whose tag is `tag` (as given, else trimmed and without trailing separators).
std::optional<std::string> dir_for_project_tag(std::string_view tag, const std::vector<std::string>& candidates);

// `memory/<sanitized tag>.md` in the data directory `data_dir`; "default.md" without a tag. The folder is
// not created.
std::filesystem::path memory_md_path(const std::filesystem::path& data_dir, std::optional<std::string_view> tag);
std::filesystem::path active_memory_md_path(const std::filesystem::path& data_dir, std::string_view project_dir);

// The other projects' journals in `data_dir` (memory tag, path), newest modification first; the active one
// left out.
std::vector<std::pair<std::string, std::filesystem::path>> other_project_memory_paths(const std::filesystem::path& data_dir,
                                                                                      std::string_view project_dir);

// The entries of a journal in file order: each starts at a line beginning with "[" and runs to the next,
// trailing white space removed; text before the first entry and blank entries are dropped.
std::vector<std::string> split_memory_journal(std::string_view journal);

// The newest whole entries whose characters (each plus 2) fit in `max_chars`, in file order, joined by a
// blank line; when even the newest does not fit, its first `max_chars` - 2 characters.
std::string memory_journal_tail(std::string_view journal, std::size_t max_chars);

// The journal unchanged when it fits in `max_bytes`; else the newest whole entries that fit (counted in
// bytes, each plus 2), joined by a blank line.
std::string trim_memory_journal_to_cap(std::string_view journal, std::size_t max_bytes);

}  // namespace velkor
