/*
 * Keeps one process-wide set of services behind a read-write lock; readers get a copy, so none
 * holds the lock afterwards.
 */
#include "agent/prompts_services.hpp"

#include "utils/locked.hpp"

namespace velkor::agent {

namespace {

RwLocked<PromptServices>& services_cell() {
  static RwLocked<PromptServices> cell;
  return cell;
}

}  // namespace

void set_prompt_services(PromptServices services) { *services_cell().lock() = std::move(services); }

PromptServices prompt_services() { return *services_cell().read(); }

}  // namespace velkor::agent
