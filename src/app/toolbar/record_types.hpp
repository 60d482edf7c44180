#pragma once
// The page's TypeScript types of what the window's small modules answer, written from the same
// descriptions their writers follow (toolbar_fields.hpp): each `X` as written, no `XInput`. Header-only,
// for the build-time type generator; nothing in the program includes it.

#include "app/toolbar/toolbar_fields.hpp"

namespace velkor::app::toolbar_answers {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords =
    ::velkor::records::TsInterfaces<fields::kAppVersionRec, fields::kUpdateCheckRec, fields::kUpdateInstalledRec, fields::kDroppedFileRec,
                                    fields::kCaptureSessionRec, fields::kCaptureSelectionRec,
                                    fields::kCaptureRegionRec, fields::kCaptureResultRec,
                                    fields::kPermissionItemRec, fields::kPermissionReportRec>;

}  // namespace velkor::app::toolbar_answers
