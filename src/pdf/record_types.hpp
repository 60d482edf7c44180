#pragma once
// The page's TypeScript types of the records the PDF, document and status commands answer, written from the
// same descriptions their writers follow. Nothing reads them back, so each has its `X` interface as written
// and no `XInput`. Header-only, for the build-time type generator; nothing in the program includes it.

#include "pdf/pdf_fields.hpp"

namespace velkor::pdf {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords = ::velkor::records::TsInterfaces<
    pdf_fields::kOutputRec, pdf_fields::kPageCountRec, pdf_fields::kTextRec, pdf_fields::kDocumentTextRec,
    pdf_fields::kHookScriptRec, pdf_fields::kHooksStatusRec, pdf_fields::kDesktopStatusRec>;

}  // namespace velkor::pdf
