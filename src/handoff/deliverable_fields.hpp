#pragma once
// The description of a report or deliverable as list_agent_deliverables answers it (deliverables.hpp):
// written and typed for the pages from here. Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "handoff/deliverables.hpp"

namespace velkor::handoff::deliverable_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// kind is "report" or "artifact"; modified is local RFC 3339, empty when unknown.
inline constexpr auto kDeliverableRec = record<Deliverable>(
    "AgentDeliverable", "", field<Text>("path", &Deliverable::path), field<Text>("name", &Deliverable::name),
    field<Text>("rel_path", &Deliverable::rel_path), field<Text>("kind", &Deliverable::kind),
    field<U64>("size", &Deliverable::size), field<Text>("modified", &Deliverable::modified));

}  // namespace velkor::handoff::deliverable_fields
