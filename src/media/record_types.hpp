#pragma once
// The page's TypeScript types of the records the image, video and subtitle commands answer, written from the
// same descriptions their writers follow. Nothing reads them back, so each has its `X` interface as written
// and no `XInput`. Header-only, for the build-time type generator; nothing in the program includes it.

#include <string>
#include <string_view>

#include "media/media_fields.hpp"

namespace velkor::media {

namespace detail {

using TsAnswerRecords = ::velkor::records::TsInterfaces<
    media_fields::kOutputRec, media_fields::kBatchItemRec, media_fields::kBatchRec, media_fields::kImageInfoRec,
    media_fields::kVideoInfoRec, media_fields::kFramesRec, media_fields::kCueRec, media_fields::kSubtitlesRec>;

}  // namespace detail

// Whether `name` is a described answer record, whose types answer_record_types_ts writes.
inline bool is_described_answer_record(std::string_view name) { return detail::TsAnswerRecords::has(name); }

inline std::string answer_record_types_ts() {
  return "/** The records the image, video and subtitle commands answer, as the program writes them. */\n" +
         detail::TsAnswerRecords::text(true);
}

}  // namespace velkor::media
