#pragma once
// The page's TypeScript types of what the dictionary editor's commands answer, written from the same
// descriptions their writers follow (answer_fields.hpp): each `X` as written, no `XInput`, since no page
// sends one. Header-only, for the build-time type generator; nothing in the program includes it.

#include "dict_ocr/answer_fields.hpp"

namespace velkor::dict_ocr {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<
    answer_fields::kDictSummaryRec, answer_fields::kDictEntryRec, answer_fields::kDictContentsRec,
    answer_fields::kCharRemovedRec, answer_fields::kDictDeletedRec, answer_fields::kTempImageRec,
    answer_fields::kImageBase64Rec, answer_fields::kSegmentRec, answer_fields::kExtractionRec,
    answer_fields::kSegmentMatchRec, answer_fields::kSegmentMatchesRec, answer_fields::kColorRec,
    answer_fields::kTextColorRec, answer_fields::kRegionAnalysisRec, answer_fields::kCharSavedRec,
    answer_fields::kBinarizePreviewRec, answer_fields::kGapRec, answer_fields::kAutoMatchRec,
    answer_fields::kCharHitRec, answer_fields::kWordHitRec, answer_fields::kRecognitionRec>;

}  // namespace velkor::dict_ocr
