#pragma once
// The descriptions of what the decision services' connection tests answer (connection_test.hpp): written
// and typed for the pages from here. Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "desktop_automation/connection_test.hpp"

namespace velkor::desktop_automation::connection_status_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// The model is null when the service named none.
inline constexpr auto kDravikRec = record<DravikConnectionStatus>(
    "DravikConnectionStatus", "", field<Text>("status", &DravikConnectionStatus::status),
    field<Text>("message", &DravikConnectionStatus::message),
    field<Opt<Text>>("model", &DravikConnectionStatus::model));

// A passed test names the model, a failed one the reason; what is absent is left out.
inline constexpr auto kSovelRec = record<SovelConnectionStatus>(
    "SovelConnectionStatus", "", field<Text>("status", &SovelConnectionStatus::status),
    field<Opt<Text>>("model", &SovelConnectionStatus::model, Presence::Option, Put::IfSet),
    field<Opt<Text>>("message", &SovelConnectionStatus::message, Presence::Option, Put::IfSet));

}  // namespace velkor::desktop_automation::connection_status_fields
