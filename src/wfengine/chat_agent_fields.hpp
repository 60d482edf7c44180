#pragma once
// The description of a saved chat-agent profile as the chat-agent commands answer it (wfengine/chat_agents.hpp):
// written and typed for the pages from here; its reader (chat_agent_from_json) keeps its own messages. Include
// from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "wfengine/chat_agents.hpp"

namespace velkor::wfengine::chat_agent_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kProfileRec = record<ChatAgentConfig>(
    "ChatAgentConfig", "", field<Text>("id", &ChatAgentConfig::id), field<Text>("name", &ChatAgentConfig::name),
    field<Text>("persona", &ChatAgentConfig::persona),
    field<Opt<Text>>("goal", &ChatAgentConfig::goal, Presence::Option, Put::IfSet),
    field<List<Text>>("constraints", &ChatAgentConfig::constraints),
    field<List<Text>>("requirements", &ChatAgentConfig::requirements),
    field<List<Text>>("knowledge", &ChatAgentConfig::knowledge),
    field<U32>("max_iterations", &ChatAgentConfig::max_iterations));

}  // namespace velkor::wfengine::chat_agent_fields
