/*
 * Binds the card commands to one shared store; each handler passes its arguments on and answers
 * with the store's own result or error text. Only activation does more: it also hands the card to
 * the running application.
 */
#include "custom_agents/commands.hpp"

namespace velkor::custom_agents {

// Every handler captures its own copy of the shared pointer, so the store lives as long as a
// handler does.
void register_custom_agent_commands(CommandRegistry& registry, std::shared_ptr<CustomAgentStore> store,
                                    ApplyLive apply_live) {
  registry.add_typed<SaveCustomAgentArgs>("save_custom_agent",
                                          [store](SaveCustomAgentArgs a) { return store->save(std::move(a.config)); });
  registry.add_typed<NoArgs>("list_custom_agents", [store](NoArgs) { return store->list(); });
  registry.add_typed<CustomAgentIdArgs>("delete_custom_agent",
                                        [store](CustomAgentIdArgs a) { return store->delete_by_id(a.id); });
  registry.add_typed<CustomAgentIdArgs>("set_active_custom_agent",
                                        [store, apply_live](CustomAgentIdArgs a) -> std::expected<CustomAgentConfig, std::string> {
                                          auto card = store->set_active(a.id);
                                          if (!card) return card;
                                          // The hook is empty by default, and calling an empty
                                          // std::function throws. It runs after set_active has
                                          // succeeded, so it sees a card already recorded as
                                          // active.
                                          if (apply_live) {
                                            if (auto applied = apply_live(*card); !applied) return std::unexpected(applied.error());
                                          }
                                          return card;
                                        });
  registry.add_typed<NoArgs>("get_active_custom_agent", [store](NoArgs) { return store->get_active(); });
}

}  // namespace velkor::custom_agents
