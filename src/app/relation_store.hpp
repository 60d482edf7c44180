#pragma once
// The relation identity kept in relation.json beside the model configuration: its one writer, which the
// phone door calls to save what a page or a message brings.

#include <expected>
#include <filesystem>
#include <optional>

#include "agent/relation.hpp"
#include "core/texts.hpp"
#include "utils/locked.hpp"

namespace velkor::app::relation {

using RelationCache = RwLocked<std::optional<agent::RelationConfig>>;

// Writes `relation` to relation.json in the folder of `config_file` (atomically, under one process-wide
// lock, so two calls never interleave their bytes), then replaces the cache. A failed write leaves the
// file and the cache as they were.
[[nodiscard]] std::expected<void, CodedError> store_relation(const std::filesystem::path& config_file,
                                                             const agent::RelationConfig& relation,
                                                             RelationCache& cache);

}  // namespace velkor::app::relation
