#pragma once
// The description of what the settings page is shown of a decision service (config/decision_service.hpp):
// written and typed for the pages from here. Include from .cpp files (and the page type generator).

#include "config/decision_service.hpp"
#include "core/json_fields.hpp"

namespace velkor::config::decision_fields {

using namespace json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kStatusRec = record<DravikConfigStatus>(
    "DecisionServiceStatus", "", field<Flag>("enabled", &DravikConfigStatus::enabled),
    field<Flag>("has_key", &DravikConfigStatus::has_key), field<Text>("base_url", &DravikConfigStatus::base_url),
    field<Text>("model", &DravikConfigStatus::model), field<U64>("timeout_ms", &DravikConfigStatus::timeout_ms),
    field<U32>("max_retries", &DravikConfigStatus::max_retries),
    field<Flag>("fallback_to_primary_model", &DravikConfigStatus::fallback_to_primary_model));

}  // namespace velkor::config::decision_fields
