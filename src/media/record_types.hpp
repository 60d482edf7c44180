#pragma once
// The page's TypeScript types of the records the image, video and subtitle commands answer, written from the
// same descriptions their writers follow. Nothing reads them back, so each has its `X` interface as written
// and no `XInput`. Header-only, for the build-time type generator; nothing in the program includes it.

#include "media/media_fields.hpp"

namespace velkor::media {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<
    media_fields::kOutputRec, media_fields::kBatchItemRec, media_fields::kBatchRec, media_fields::kImageInfoRec,
    media_fields::kVideoInfoRec, media_fields::kFramesRec, media_fields::kCueRec, media_fields::kSubtitlesRec>;

}  // namespace velkor::media
