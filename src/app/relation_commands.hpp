#pragma once
// set_relation: the relation identity stored in relation.json beside the model configuration (relation_store.hpp)
// and kept by the phone door.

#include <filesystem>
#include <expected>
#include <optional>
#include <string>

#include "app/relation_store.hpp"

namespace velkor {
class CommandRegistry;
}

namespace velkor::app {
class PhoneDoor;
}

namespace velkor::app::relation {

// The door outlives the registry.
void register_relation_commands(CommandRegistry& registry, std::filesystem::path config_file, PhoneDoor& phone);

}  // namespace velkor::app::relation
