#pragma once
// The description the speech status (session.hpp's SttStatus) is written and typed for the pages from.
// Include from .cpp files (and the page type generator).

#include "core/json_fields.hpp"
#include "speech/session.hpp"

namespace velkor::speech {

namespace speech_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kSttStatusRec = record<SttStatus>(
    "SttStatus", "", field<Flag>("available", &SttStatus::available), field<Opt<Text>>("reason", &SttStatus::reason),
    field<Text>("phase", &SttStatus::phase), field<Opt<Text>>("model_dir", &SttStatus::model_dir),
    field<Opt<Text>>("version", &SttStatus::version), field<Text>("engine", &SttStatus::engine),
    field<Flag>("cloud_configured", &SttStatus::cloud_configured), field<List<Text>>("missing", &SttStatus::missing));

}  // namespace speech_fields

}  // namespace velkor::speech
