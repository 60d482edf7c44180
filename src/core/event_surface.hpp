#pragma once
// The declaration of every event the native side sends to the pages: the channel it arrives on and its
// payload's fields. Fields are written as command arguments are ("key: type, [optionalKey: type]"), a type
// may end in " or null". A channel carrying a family of records told apart by their "type" (the agent
// events) names the family as a field's type; the family's kinds and their fields come from the records'
// own descriptions in the layer that writes them (agent_event_family()), never from a second list here.
// The page's event types are generated from both (velkor_command_types_gen writes events.gen.ts), and the
// emitters are checked against them.

#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// One kind of a family: the record's "type" text and its other fields.
struct EventKindEntry {
  std::string_view kind;
  std::string_view fields;
};

// A family of records told apart by one key (their "type"), by the name the page's types give it
// ("AgentEvent"), with its kinds sorted by kind. A channel whose payload is the record itself declares the
// family's name alone as its payload.
struct EventFamily {
  std::string_view name;
  std::span<const EventKindEntry> kinds;
  std::string_view tag = "type";  // the key whose text names the kind

  // The kind of exactly this type; null for any other.
  const EventKindEntry* find(std::string_view kind) const;
};

// A family made from its kinds' fields as the writers' descriptions give them, in any order; it keeps them
// sorted, and the family refers into it.
struct EventFamilyTable {
  EventFamilyTable(std::string_view name, std::vector<std::pair<std::string_view, std::string>> fields,
                   std::string_view tag = "type");
  EventFamilyTable(const EventFamilyTable&) = delete;
  EventFamilyTable& operator=(const EventFamilyTable&) = delete;

  std::vector<std::pair<std::string_view, std::string>> fields;
  std::vector<EventKindEntry> kinds;
  EventFamily family;
};

// Every channel, sorted by name.
std::span<const EventChannelEntry> event_channels();
const EventChannelEntry* find_event_channel(std::string_view name);

// Whether a payload notation names a family's record alone rather than listing fields.
bool is_record_payload(std::string_view payload);

// "key: type, [optional: type]" as a list of fields (the notation of command arguments).
std::vector<CommandArgInfo> parse_fields(std::string_view notation);

// The lines of what `value` has that `fields` do not say: a key not declared, a required key absent, or a
// value of another JSON kind than its declared type. A field whose type names one of `families` is checked
// by the kind its "type" names; any other record named by type is checked to be an object (its own fields
// are described with the record).
std::vector<std::string> check_fields(const Json& value, std::string_view fields,
                                      std::span<const EventFamily> families = {});

// Empty when `value` is of the JSON kind `type` says (a command's declared answer, one field's type);
// otherwise what is wrong.
std::string check_value(const Json& value, std::string_view type, std::span<const EventFamily> families = {});

}  // namespace velkor
