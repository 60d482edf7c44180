#pragma once
// The page's TypeScript types of the records the speech and voice commands answer, written from the
// same descriptions their writers follow. Nothing reads them back, so each has its `X` interface as written
// and no `XInput`. Header-only, for the build-time type generator; nothing in the program includes it.

#include <string>
#include <string_view>

#include "cloud_media/voice_clone_fields.hpp"
#include "speech/speech_fields.hpp"

namespace velkor::speech {

namespace detail {

using TsAnswerRecords = ::velkor::records::TsInterfaces<
    speech_fields::kSttStatusRec, ::velkor::cloud_media::voice_clone_fields::kResultRec>;

}  // namespace detail

// Whether `name` is a described answer record, whose types answer_record_types_ts writes.
inline bool is_described_answer_record(std::string_view name) { return detail::TsAnswerRecords::has(name); }

inline std::string answer_record_types_ts() {
  return "/** The records the speech and voice commands answer, as the program writes them. */\n" +
         detail::TsAnswerRecords::text(true);
}

}  // namespace velkor::speech
