#pragma once
// The skill catalogue over two folders under the plugin root: `skills/builtin` (shipped with the product,
// never written here) and `skills/community` (what the user installs). Nothing is kept in memory: every
// call reads the folders, so hand-made changes show at once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skill/types.hpp"

namespace velkor::skill {

inline constexpr std::size_t kMaxSkillNameBytes = 64;

struct SkillFolders {
  std::filesystem::path builtin;
  std::filesystem::path community;
};

// `skills/builtin` and `skills/community` in `plugin_root`.
SkillFolders default_skill_folders(const std::filesystem::path& plugin_root);

// 1 to 64 bytes of A-Z a-z 0-9 _ -.
[[nodiscard]] std::expected<void, std::string> validate_name(std::string_view name);
// Allowed characters kept, every run of others made one "-", at most 64 bytes, no "-" at either end.
std::string sanitize_skill_name(std::string_view text);

// The folder's skill.json (a byte-order mark skipped); nothing when missing, unreadable or not a manifest.
std::optional<SkillManifest> read_manifest(const std::filesystem::path& skill_dir);

class SkillRegistry {
 public:
  explicit SkillRegistry(SkillFolders folders);

  const SkillFolders& folders() const { return folders_; }

  // (skill folder, manifest) of every sub-folder with a manifest, in listing order.
  std::vector<std::pair<std::filesystem::path, SkillManifest>> scan_subdir(const std::filesystem::path& dir) const;
  // SKILL.md of the skill folder of that plain name: builtin first, then community.
  std::optional<std::string> get_skill_md(std::string_view name) const;
  // Builtin skills, then community skills whose name no builtin skill has.
  std::vector<SkillEntry> list() const;
  // Word-overlap search of every listed skill's SKILL.md and the files directly in its data folder.
  SkillQueryOutput query(const SkillQueryInput& input) const;

 private:
  SkillFolders folders_;
};

SkillEntry entry_from_manifest(const SkillManifest& manifest, const std::filesystem::path& dir, bool builtin);

}  // namespace velkor::skill
