#pragma once
// The Diff tool's comparison: Myers' line diff of two texts as a unified diff.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "file_tools/file_tools.hpp"

namespace velkor::file_tools {

enum class EditOp { Equal, Delete, Insert };
struct Edit {
  EditOp op;
  std::size_t old_index;  // for Equal and Delete
  std::size_t new_index;  // for Equal and Insert
};

// Lines that keep their terminators ("\n", "\r\n" or a lone "\r"); a last piece without one is a line.
std::vector<std::string_view> split_terminated(std::string_view text);

// The steps of Myers' search one comparison may take: two texts of every line changed or of few changes
// finish far below it; past it a part of the texts is shown as replaced (a longer but correct diff).
inline constexpr std::uint64_t kDiffSearchBudget = std::uint64_t{1} << 26;
// The largest file the Diff tool compares.
inline constexpr std::size_t kDiffMaxFileBytes = std::size_t{16} << 20;

// An edit script from `a` to `b`, the shortest when the search stays within `budget` steps; within each
// changed run the deletions come first. Time O((N + M) D) up to the budget, memory O(N + M).
std::vector<Edit> myers_diff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                             std::uint64_t budget = kDiffSearchBudget);

// The hunks of a unified diff with `context` lines around each change, without the two header lines;
// empty when the texts are equal.
std::string unified_hunks(std::string_view old_text, std::string_view new_text, std::size_t context);

// Reads both files (resolved against the work root) and answers the unified diff, or
// "（文件内容相同，无差异）", or the read failure.
[[nodiscard]] std::expected<std::string, std::string> file_diff(const FileToolServices& services,
                                                                const std::string& original_path,
                                                                const std::string& modified_path, std::size_t context);

}  // namespace velkor::file_tools
