/*
 * Binds four command names to one shared installer; each handler holds its own shared_ptr, so the
 * installer lives at least as long as any of them.
 */
#include "skill/commands.hpp"

namespace velkor::skill {

void register_skill_commands(CommandRegistry& registry, std::shared_ptr<SkillCommands> skills) {
  registry.add_typed<NoArgs>("skill_list", [skills](NoArgs) {
    // Held until the return value is built, because installs rename and removals delete under the
    // installer's lock.
    std::lock_guard lock(skills->installer.registry_lock());
    return skills->installer.registry().list();
  });
  registry.add_typed<SkillPathArgs>("skill_install", [skills](SkillPathArgs a) {
    return skills->installer.install_from_path(a.path);
  });
  registry.add_typed<SkillUrlArgs>("skill_install_git", [skills](SkillUrlArgs a) {
    return skills->installer.install_from_git(a.url);
  });
  registry.add_typed<SkillNameArgs>("skill_remove",
                                    [skills](SkillNameArgs a) { return skills->installer.remove(a.name); });
}

}  // namespace velkor::skill
