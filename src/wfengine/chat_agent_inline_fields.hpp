#pragma once
// The descriptions of a workflow's inline chat steps as chat_agent_list_inline answers them
// (chat_agent_commands.hpp): written, read (from_json, as a map or as the list of its values) and typed for
// the pages from here. Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "wfengine/chat_agent_commands.hpp"

namespace velkor::wfengine::chat_agent_inline_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// Each setting is written only where the step holds it, and may be missing from a map or past the end of a
// list (absent then).
template <typename C>
constexpr auto set_only(std::string_view key, typename Opt<C>::V ChatAgentInlineConfig::*member) {
  return field<Opt<C>>(key, member, Presence::Default, Put::IfSet);
}

inline constexpr auto kConfigRec = record<ChatAgentInlineConfig>(
    "ChatAgentInlineConfig", "", set_only<Text>("model", &ChatAgentInlineConfig::model),
    set_only<Text>("model_display", &ChatAgentInlineConfig::model_display),
    set_only<F64>("temperature", &ChatAgentInlineConfig::temperature),
    set_only<U32>("max_tokens", &ChatAgentInlineConfig::max_tokens),
    set_only<Text>("system_prompt", &ChatAgentInlineConfig::system_prompt),
    set_only<Text>("agent_id", &ChatAgentInlineConfig::agent_id),
    set_only<Text>("persona", &ChatAgentInlineConfig::persona), set_only<Text>("goal", &ChatAgentInlineConfig::goal),
    set_only<List<Text>>("constraints", &ChatAgentInlineConfig::constraints),
    set_only<List<Text>>("requirements", &ChatAgentInlineConfig::requirements),
    set_only<List<Text>>("knowledge", &ChatAgentInlineConfig::knowledge),
    set_only<U32>("max_iterations", &ChatAgentInlineConfig::max_iterations));

inline constexpr auto kEntryRec = record<InlineChatAgentEntry>(
    "InlineChatAgentEntry", "", field<Text>("workflow_id", &InlineChatAgentEntry::workflow_id),
    field<Text>("workflow_name", &InlineChatAgentEntry::workflow_name),
    field<Text>("step_id", &InlineChatAgentEntry::step_id), field<Text>("step_name", &InlineChatAgentEntry::step_name),
    field<Record<kConfigRec>>("config", &InlineChatAgentEntry::config));

}  // namespace velkor::wfengine::chat_agent_inline_fields
