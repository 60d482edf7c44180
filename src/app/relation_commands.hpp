#pragma once
// set_relation: the relation identity stored in relation.json beside the model configuration and kept by
// the phone door.

#include <filesystem>
#include <expected>
#include <optional>
#include <string>

#include "agent/relation.hpp"
#include "core/texts.hpp"
#include "utils/locked.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::app {
class PhoneDoor;
}

namespace velkor::app::relation {

using RelationCache = RwLocked<std::optional<agent::RelationConfig>>;

// Writes `relation` to relation.json in the folder of `config_file` (atomically, under one process-wide
// lock, so two calls never interleave their bytes), then replaces the cache. A failed write leaves the
// file and the cache as they were.
[[nodiscard]] std::expected<void, CodedError> store_relation(const std::filesystem::path& config_file,
                                                             const agent::RelationConfig& relation,
                                                             RelationCache& cache);

// The door outlives the registry.
void register_relation_commands(CommandRegistry& registry, std::filesystem::path config_file, PhoneDoor& phone);

}  // namespace velkor::app::relation
