#pragma once
// The descriptions of what the model settings commands answer of the held connection (get_current_config)
// and of the vision test (test_vision_model): written and typed for the pages from here. Include from .cpp
// files (and the page type generator).

#include <string>
#include <vector>

#include "app/model_settings/current_config.hpp"
#include "app/model_settings/vision_test.hpp"
#include "core/json_fields.hpp"

namespace velkor::app::llm_config {

namespace model_answer_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kCurrentConfigRec = record<CurrentConfig>(
    "CurrentConfig", "", field<Flag>("has_key", &CurrentConfig::has_key),
    field<Text>("api_key_hint", &CurrentConfig::key_hint), field<Text>("model", &CurrentConfig::model),
    field<Text>("provider", &CurrentConfig::provider), field<Text>("base_url", &CurrentConfig::base_url),
    field<List<Text>>("configured_providers", &CurrentConfig::configured_providers));

inline constexpr auto kVisionTestRec = record<VisionTestOutcome>(
    "VisionTestOutcome", "", field<Flag>("ok", &VisionTestOutcome::ok),
    field<U64>("latency_ms", &VisionTestOutcome::latency_ms), field<Text>("kind", &VisionTestOutcome::kind),
    field<Text>("message", &VisionTestOutcome::message));

}  // namespace model_answer_fields
}  // namespace velkor::app::llm_config
