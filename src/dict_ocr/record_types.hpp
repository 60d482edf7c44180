#pragma once
// The page's TypeScript types of what the dictionary editor's commands answer, written from the same
// descriptions their writers follow (answer_fields.hpp): each `X` as written, no `XInput`, since no page
// sends one. Header-only, for the build-time type generator; nothing in the program includes it.

#include <string>
#include <string_view>

#include "dict_ocr/answer_fields.hpp"

namespace velkor::dict_ocr {

namespace detail {
namespace af = answer_fields;
using TsRecords = ::velkor::records::TsInterfaces<
    af::kDictSummaryRec, af::kDictEntryRec, af::kDictContentsRec, af::kCharRemovedRec, af::kDictDeletedRec,
    af::kTempImageRec, af::kImageBase64Rec, af::kSegmentRec, af::kExtractionRec, af::kSegmentMatchRec,
    af::kSegmentMatchesRec, af::kColorRec, af::kTextColorRec, af::kRegionAnalysisRec, af::kCharSavedRec, af::kBinarizePreviewRec,
    af::kGapRec, af::kAutoMatchRec, af::kCharHitRec, af::kWordHitRec, af::kRecognitionRec>;
}  // namespace detail

inline bool is_described_answer_record(std::string_view name) { return detail::TsRecords::has(name); }

inline std::string answer_record_types_ts() {
  return "/** What the dictionary editor's commands answer, as the program writes it. */\n" +
         detail::TsRecords::text(true);
}

}  // namespace velkor::dict_ocr
