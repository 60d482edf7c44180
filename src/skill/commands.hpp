#pragma once
// The skill commands: skill_list, skill_install, skill_install_git, skill_remove. An installation copies or
// clones without the registry lock and takes it only for its rename (the installer's own rule), so a list
// asked for meanwhile answers at once; the model tools read beside them.

#include <memory>
#include <string>
#include <tuple>

#include "core/command_registry.hpp"
#include "skill/install.hpp"

namespace velkor::skill {

struct SkillCommands {
  explicit SkillCommands(SkillInstaller installer) : installer(std::move(installer)) {}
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
