#pragma once
// The description of a custom agent card as the commands answer it and as its file holds it (store.hpp):
// written and typed for the pages from here; the card's reader stays the strict one of store.cpp. Include from
// .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "custom_agents/store.hpp"

namespace velkor::custom_agents::custom_agent_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// `tools` is left out when absent (every tool allowed); an empty list is written as [] (no tool).
inline constexpr auto kCardRec = record<CustomAgentConfig>(
    "CustomAgentConfig", "", field<Text>("id", &CustomAgentConfig::id), field<Text>("name", &CustomAgentConfig::name),
    field<Text>("l2_prompt", &CustomAgentConfig::l2_prompt),
    field<Opt<List<Text>>>("tools", &CustomAgentConfig::tools, Presence::Option, Put::IfSet),
    field<Text>("greeting", &CustomAgentConfig::greeting), field<List<Text>>("knowledge", &CustomAgentConfig::knowledge),
    field<Text>("created_at", &CustomAgentConfig::created_at), field<Text>("updated_at", &CustomAgentConfig::updated_at));

}  // namespace velkor::custom_agents::custom_agent_fields
