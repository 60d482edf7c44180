#pragma once
// The description the voice-clone command's answer (voice_clone.hpp's VoiceCloneResult) is written and typed
// for the pages from. Include from .cpp files (and the page type generator).

#include "cloud_media/voice_clone.hpp"
#include "core/json_fields.hpp"

namespace velkor::cloud_media {

namespace voice_clone_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kResultRec = record<VoiceCloneResult>(
    "VoiceCloneResult", "", field<Text>("output", &VoiceCloneResult::output),
    field<Opt<Text>>("created_dir", &VoiceCloneResult::created_dir, Presence::Option, Put::IfSet),
    field<Text>("format", &VoiceCloneResult::format), field<U64>("size_bytes", &VoiceCloneResult::size_bytes),
    field<Text>("voice", &VoiceCloneResult::voice), field<Flag>("reference_used", &VoiceCloneResult::reference_used),
    field<Text>("note", &VoiceCloneResult::note));

}  // namespace voice_clone_fields

}  // namespace velkor::cloud_media
