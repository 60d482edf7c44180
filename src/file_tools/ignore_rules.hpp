#pragma once
// Ignore files as git reads them (.gitignore, .git/info/exclude, the global excludes file) and .ignore
// files, which use the same syntax.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::file_tools {

// Longer lines of an ignore file are skipped.
inline constexpr std::size_t kMaxIgnorePatternBytes = 4096;

// git's wildmatch with path semantics: "*", "?" and classes never match "/", "**" as a whole component
// matches any number of folders, "\" escapes, "[!...]" and "[^...]" negate, "[:alpha:]"-style classes.
// Time and memory grow with the pattern's stars times the text's length.
bool wildmatch(std::string_view pattern, std::string_view text);

struct IgnoreRule {
  std::string pattern;
  bool negated = false;   // "!": a match re-includes
  bool dir_only = false;  // trailing "/"
  bool anchored = false;  // a "/" other than a trailing one: matched against the path from the file's folder
};

// The rules of one ignore file; `base` is the folder the file's paths are relative to.
class IgnoreFile {
 public:
  IgnoreFile() = default;
  IgnoreFile(std::filesystem::path base, std::vector<IgnoreRule> rules) : base_(std::move(base)), rules_(std::move(rules)) {}
  // Blank lines and "#" comments skipped, unescaped trailing blanks dropped, a line that cannot match
  // anything (such as "/" alone) or longer than kMaxIgnorePatternBytes ignored.
  static std::vector<IgnoreRule> parse(std::string_view text);
  static std::optional<IgnoreFile> load(const std::filesystem::path& file, const std::filesystem::path& base);

  enum class Verdict { None, Ignore, Include };
  // The last rule matching `path` (which lies under the base) decides.
  Verdict match(const std::filesystem::path& path, bool is_dir) const { return match(std::string_view(path.native()), is_dir); }
  Verdict match(std::string_view path, bool is_dir) const;
  const std::vector<IgnoreRule>& rules() const { return rules_; }
  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
  std::vector<IgnoreRule> rules_;
};

}  // namespace velkor::file_tools
