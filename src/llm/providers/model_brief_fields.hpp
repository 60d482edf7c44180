#pragma once
// The description of a model a provider lists, as list_provider_models answers it
// (llm/providers/model_catalogue.hpp): written and typed for the pages from here. Include from .cpp files
// (and the page type generator).

#include "core/json_fields.hpp"
#include "llm/providers/model_catalogue.hpp"

namespace velkor::llm::model_brief_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kBriefRec = record<ProviderModelBrief>(
    "ProviderModelBrief", "", field<Text>("id", &ProviderModelBrief::id),
    field<Flag>("supports_streaming", &ProviderModelBrief::supports_streaming),
    field<Flag>("supports_vision", &ProviderModelBrief::supports_vision),
    field<Flag>("supports_audio", &ProviderModelBrief::supports_audio),
    field<Flag>("supports_image_generation", &ProviderModelBrief::supports_image_generation),
    field<Opt<U64>>("context_window", &ProviderModelBrief::context_window));

}  // namespace velkor::llm::model_brief_fields
