#pragma once
// set_relation: the relation identity stored in relation.json beside the model configuration and put in
// the application state's cached copy.

#include <filesystem>
#include <memory>
#include <expected>
#include <optional>
#include <string>

#include "agent/relation.hpp"
#include "core/texts.hpp"
#include "utils/locked.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::app::relation {

using RelationCache = RwLocked<std::optional<agent::RelationConfig>>;

// Writes `relation` to relation.json in the folder of `config_file` (atomically, under one process-wide
// lock, so two calls never interleave their bytes), then replaces the cache. A failed write leaves the
// file and the cache as they were.
[[nodiscard]] std::expected<void, CodedError> store_relation(const std::filesystem::path& config_file,
                                                             const agent::RelationConfig& relation,
                                                             RelationCache& cache);

void register_relation_commands(CommandRegistry& registry, std::filesystem::path config_file,
                                std::shared_ptr<RelationCache> cache);

}  // namespace velkor::app::relation
