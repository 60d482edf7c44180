#pragma once
// The page's TypeScript types of the records the speech and voice commands answer, written from the
// same descriptions their writers follow. Nothing reads them back, so each has its `X` interface as written
// and no `XInput`. Header-only, for the build-time type generator; nothing in the program includes it.

#include "cloud_media/voice_clone_fields.hpp"
#include "speech/speech_fields.hpp"

namespace velkor::speech {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<
    speech_fields::kSttStatusRec, ::velkor::cloud_media::voice_clone_fields::kResultRec>;

}  // namespace velkor::speech
