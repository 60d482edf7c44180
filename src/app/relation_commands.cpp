/*
 * Registers the `set_relation` command, whose JSON argument is parsed into a RelationConfig and
 * handed to the phone door to save beside `config_file`.
 */
#include "app/relation_commands.hpp"

#include <stdexcept>

#include "app/phone_door.hpp"
#include "core/command_registry.hpp"

namespace velkor::app::relation {

namespace {

// The argument as the page sends it, read by the identity's own rules.
struct RelationArg {
  agent::RelationConfig value;
  static constexpr std::string_view kCommandTypeName = "RelationConfig";
};
// A refused identity leaves as an exception carrying the reader's own detail, since this
// conversion returns nothing; `arg.value` is then left untouched.
void from_json(const Json& j, RelationArg& arg) {
  auto read = agent::RelationConfig::from_json(j);
  if (!read) throw std::invalid_argument(read.error().detail());
  arg.value = std::move(*read);
}

struct SetRelationArgs {
  RelationArg relation;
  static constexpr auto kArgs = std::tuple{command_arg("relation", &SetRelationArgs::relation)};
};

}  // namespace

void register_relation_commands(CommandRegistry& registry, std::filesystem::path config_file, PhoneDoor& phone) {
  // `config_file` is copied into the handler, while the door is held by reference.
  registry.add_typed<SetRelationArgs>("set_relation", [config_file, &phone](SetRelationArgs a) {
    return phone.save_relation(config_file, a.relation.value);
  });
}

}  // namespace velkor::app::relation
