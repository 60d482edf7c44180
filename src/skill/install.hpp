#pragma once
// Installing skills into the community folder from a local folder or a git repository, synthesizing a
// missing skill.json, and removing installed skills. An installation is built in a staging folder beside
// the community folder (the copy never follows links and is bounded in depth, files and bytes; a
// synthesized skill.json is written into the copy, never into the user's folder) and takes its name by one
// rename once it is complete. git runs with a time limit, no prompts and no submodules, for https
// addresses only.
//
// The copy and the clone run without the registry lock: only the last step, the name checks and the
// rename, and a removal take it, so listing the skills never waits for a slow clone or a large folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "skill/registry.hpp"
#include "skill/types.hpp"

namespace velkor::skill {

struct InstallLimits {
  int max_depth = 16;
  std::uint64_t max_files = 10'000;
  std::uint64_t max_bytes = std::uint64_t{256} << 20;
};

struct InstallOptions {
  InstallLimits limits;
  std::chrono::milliseconds git_timeout{std::chrono::minutes(2)};
  std::filesystem::path temp_dir = std::filesystem::temp_directory_path();
  // Only tests set this: git:// and http:// addresses on 127.0.0.1 are then accepted besides https.
  bool allow_loopback_git = false;
};

// Reads plugin metadata and SKILL.md front matter of `dir` and writes the synthesized skill.json into it.
std::expected<SkillManifest, std::string> synthesize_manifest(const std::filesystem::path& dir);
// The same for a copy of the folder `named_after`: without name metadata the skill takes that folder's name.
std::expected<SkillManifest, std::string> synthesize_manifest(const std::filesystem::path& dir,
                                                              const std::filesystem::path& named_after);

// Copies regular files and folders; links are left out (never followed); fails past the limits.
std::expected<void, std::string> copy_dir(const std::filesystem::path& from, const std::filesystem::path& to,
                                          const InstallLimits& limits);

class SkillInstaller {
 public:
  explicit SkillInstaller(SkillRegistry registry, InstallOptions options = {});

  std::expected<SkillManifest, std::string> install_from_path(std::string_view source);
  std::expected<SkillManifest, std::string> install_from_git(std::string_view url);
  std::expected<void, std::string> remove(std::string_view name);

  const SkillRegistry& registry() const { return registry_; }
  // Held while the community folder changes (an installation's rename, a removal); readers of the whole
  // list take it too, so they never see a skill half removed.
  std::mutex& registry_lock() const { return *registry_lock_; }

 private:
  SkillRegistry registry_;
  InstallOptions options_;
  std::shared_ptr<std::mutex> registry_lock_ = std::make_shared<std::mutex>();
};

}  // namespace velkor::skill
