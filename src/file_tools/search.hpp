#pragma once
// The searches behind Glob and Grep, usable on their own (the benchmark runs them over large trees).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/tool_cache.hpp"
#include "file_tools/walker.hpp"
#include "utils/guarded_places.hpp"

namespace velkor::file_tools {

inline constexpr std::size_t kGlobMaxDepth = 10;
inline constexpr std::uint64_t kGrepMaxFileBytes = 1'000'000;
inline constexpr std::size_t kGrepMaxMatchesPerFile = 10;
inline constexpr std::size_t kGrepDefaultHeadLimit = 50;
// What Grep reads to count the matches it does not show, once the shown lines are complete.
inline constexpr std::uint64_t kGrepCountBudgetBytes = 64ull << 20;

// Every walked entry (hidden ones and those deeper than kGlobMaxDepth left out) whose name or path
// relative to `root` one of the patterns matches; the error text of the first pattern that does not compile.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> glob_tree(const std::filesystem::path& root,
                                                                             const std::vector<std::string>& patterns,
                                                                             const WalkOptions& walk_options = {});

struct GrepOptions {
  bool ignore_case = false;
  std::size_t head_limit = kGrepDefaultHeadLimit;
  std::size_t per_file = kGrepMaxMatchesPerFile;
  std::uint64_t max_file_bytes = kGrepMaxFileBytes;
  std::uint64_t count_budget_bytes = kGrepCountBudgetBytes;
  std::optional<std::filesystem::path> global_excludes;
  // Files below the root that the search passes over unread (their path as the walk gives it); empty:
  // none. Called from the walk's thread.
  std::function<bool(const std::string& path)> kept_out;
};

struct GrepMatch {
  std::string path;
  std::size_t line = 0;
  std::string text;
};

// The shown lines of a search and how many lines and files matched in all.
struct GrepResult {
  std::vector<GrepMatch> matches;
  std::size_t matching_lines = 0;  // every matching line counted, shown or not
  std::size_t matching_files = 0;
  bool counted_all = true;  // false when counting stopped at the byte budget: the totals are lower bounds
  bool cut() const { return matching_lines > matches.size() || !counted_all; }
};

// The matching lines of the regular files under `root` (hidden ones included), at most head_limit shown in
// all and per_file from one file, with the totals counted on past the shown lines over at most
// count_budget_bytes more (a few threads search the files a batch at a time, so up to a batch more may be
// read than is counted); binary extensions, files over the size cap and text that is not UTF-8 are passed
// over. The error is RE2's description of a pattern that does not compile.
[[nodiscard]] std::expected<GrepResult, std::string> grep_tree(const std::filesystem::path& root, const std::string& pattern,
                                                               const GrepOptions& options);

// A digest of the walk a search makes over `root` (the entries' paths and types, each file's stamp), so a
// kept search result can tell that its folder is unchanged: Grep's walk for CacheLife::Tree, Glob's for
// CacheLife::VisibleTree; nothing for another lifetime or when `root` cannot be examined.
std::optional<std::uint64_t> search_tree_digest(CacheLife shape, const std::filesystem::path& root);

// The files below `root` that the places the user keeps from reads hold (keys, tokens, sign-ins, the
// program's configuration, what a process holds), for GrepOptions::kept_out: a search of the home reads
// none of them, as Read asks before it reads one. A root inside such a place was asked about as a whole,
// and nothing below it is kept out.
std::function<bool(const std::string& path)> kept_from_search(const std::filesystem::path& root,
                                                              guarded::Places places);

// The closing line of Grep's output: the count, or, for a cut result, what was shown of which totals and
// how to see more.
std::string grep_summary(const GrepResult& found, const GrepOptions& options);

}  // namespace velkor::file_tools
