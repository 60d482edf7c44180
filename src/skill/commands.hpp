#pragma once
// The skill commands: skill_list, skill_install, skill_install_git, skill_remove. They take turns under one
// lock (an installation and a removal never overlap); the model tools read beside them.

#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "core/command_registry.hpp"
#include "skill/install.hpp"

namespace velkor::skill {

struct SkillCommands {
  explicit SkillCommands(SkillInstaller installer) : installer(std::move(installer)) {}
  std::mutex mutex;
  SkillInstaller installer;
};

struct SkillPathArgs {
  std::string path;
  static constexpr auto kArgs = std::tuple{command_arg("path", &SkillPathArgs::path)};
};
struct SkillUrlArgs {
  std::string url;
  static constexpr auto kArgs = std::tuple{command_arg("url", &SkillUrlArgs::url)};
};
struct SkillNameArgs {
  std::string name;
  static constexpr auto kArgs = std::tuple{command_arg("name", &SkillNameArgs::name)};
};

void register_skill_commands(CommandRegistry& registry, std::shared_ptr<SkillCommands> skills);

}  // namespace velkor::skill
