#pragma once
// The configuration file in use as a plain TOML tree, for the rules that read what the model loader does
// not keep or refuses (a segment without a type, a key in its stored form, a segment's first model). The
// settings service reads it once per publication, so these rules read no file on a hot path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "config/agent_bindings.hpp"
#include "utils/error.hpp"

namespace velkor::app {

struct ConfigFileTree {
  enum class State : std::uint8_t { Missing, Unreadable, Unparsable, Read };

  std::filesystem::path path;
  State state = State::Missing;
  // Why the file could not be read or parsed (the reader's error, with its kind).
  std::optional<VelkorError> failure;
  // Set when state is Read.
  std::optional<toml::table> tree;

  // Never fails: what went wrong is in state and failure.
  static ConfigFileTree read(const std::filesystem::path& path);

  // The tree when it was read; else nothing, with a warning under `tag` for a file that exists but could
  // not be read or parsed ("{tag} Failed to read providers.toml: …", "{tag} Failed to parse …").
  const toml::table* table_or_warn(std::string_view tag) const;

  // Its `[agent_models]` bindings (none without a tree) and its `[last_model]` table as a lookup.
  config::AgentModels agent_models() const;
  config::LastModelLookup last_model() const;
};

}  // namespace velkor::app
