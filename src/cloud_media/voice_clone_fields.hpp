#pragma once
// What the voice-clone command answers and the description it is written and typed for the pages from.
// Include from .cpp files (and the page type generator).

#include <cstdint>
#include <string>

#include "core/json_fields.hpp"

namespace velkor::cloud_media {

struct VoiceCloneResult {
  std::string output;
  std::string format;
  std::uint64_t size_bytes = 0;
  std::string voice;            // the stock voice that read the text
  bool reference_used = false;  // whether the reference recording shaped the voice
  std::string note;             // what the user should know about the voice used
};

namespace voice_clone_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kResultRec = record<VoiceCloneResult>(
    "VoiceCloneResult", "", field<Text>("output", &VoiceCloneResult::output),
    field<Text>("format", &VoiceCloneResult::format), field<U64>("size_bytes", &VoiceCloneResult::size_bytes),
    field<Text>("voice", &VoiceCloneResult::voice), field<Flag>("reference_used", &VoiceCloneResult::reference_used),
    field<Text>("note", &VoiceCloneResult::note));

}  // namespace voice_clone_fields

}  // namespace velkor::cloud_media
