#pragma once
// The declaration of every event the native side sends to the pages: the channel it arrives on, its
// payload's fields, and, for a channel carrying a family of records told apart by their "type" (the agent
// events), each kind with its own fields. Fields are written as command arguments are ("key: type,
// [optionalKey: type]"), a type may end in " or null". The page's event types are generated from it
// (velkor_command_types_gen writes events.gen.ts), and the emitters are checked against it.

#include <span>
#include <string_view>
#include <vector>

#include "core/command_surface.hpp"
#include "utils/json.hpp"

namespace velkor {

struct EventChannelEntry {
  std::string_view name;
  // The payload's fields; "null" for a channel whose payload carries nothing.
  std::string_view payload;
  // Whether the program sends it yet (Built) or only pages still to come will see it (NotBuilt).
  CommandState state = CommandState::Built;
};

struct EventKindEntry {
  // The family's name as the page's types call it ("AgentEvent").
  std::string_view family;
  // The record's "type" text.
  std::string_view kind;
  std::string_view fields;
};

// Every channel, sorted by name.
std::span<const EventChannelEntry> event_channels();
const EventChannelEntry* find_event_channel(std::string_view name);
// Every kind of every family, sorted by family and kind.
std::span<const EventKindEntry> event_kinds();
const EventKindEntry* find_event_kind(std::string_view family, std::string_view kind);

// "key: type, [optional: type]" as a list of fields (the notation of command arguments).
std::vector<CommandArgInfo> parse_fields(std::string_view notation);

// The lines of what `value` has that `fields` do not say: a key not declared, a required key absent, or a
// value of another JSON kind than its declared type. Records named by type are checked to be objects
// (their own fields are described with the record), families by their own kinds.
std::vector<std::string> check_fields(const Json& value, std::string_view fields);

// Empty when `value` is of the JSON kind `type` says (a command's declared answer, one field's type);
// otherwise what is wrong.
std::string check_value(const Json& value, std::string_view type);

}  // namespace velkor
