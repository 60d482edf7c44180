#pragma once
// The description of a registered external agent as the registry commands show it (registry.hpp: the
// agent's team.toml table with the registry's defaults filled in): written and typed for the pages from
// here. Include from .cpp files (and the page type generator).

#include <cstdint>
#include <string>
#include <vector>

#include "core/json_fields.hpp"
#include "handoff/agent_view.hpp"

namespace velkor::handoff {

namespace agent_view_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

using V = ExternalAgentView;
inline constexpr auto kViewRec = record<V>(
    "ExternalAgentView", "", field<Text>("key", &V::key), field<Text>("display_name", &V::display_name),
    field<Text>("icon", &V::icon), field<Text>("type", &V::type), field<Text>("mode", &V::mode),
    field<Text>("open", &V::open), field<Text>("args", &V::args), field<Text>("process", &V::process),
    field<Text>("description", &V::description), field<Text>("dir", &V::dir), field<Text>("note", &V::note),
    field<Text>("launch", &V::launch), field<Text>("window_hint", &V::window_hint),
    field<I64>("cooldown_secs", &V::cooldown_secs), field<AnyJson>("dispatch_steps", &V::dispatch_steps),
    field<I64>("await_timeout_secs", &V::await_timeout_secs), field<Text>("timeout_action", &V::timeout_action),
    field<Text>("timeout_script", &V::timeout_script), field<Text>("auto_approve", &V::auto_approve),
    field<Text>("auto_approve_script", &V::auto_approve_script),
    field<List<Text>>("confirm_keywords", &V::confirm_keywords));

}  // namespace agent_view_fields
}  // namespace velkor::handoff
