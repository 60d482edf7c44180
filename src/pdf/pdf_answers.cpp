/*
 * Turns each answer struct into JSON through its record in pdf_fields.hpp, so the keys, their
 * order and the omission of unset values are decided there; a new answer type needs both a record
 * and an overload here.
 */
#include "pdf/pdf_answers.hpp"

#include "pdf/pdf_fields.hpp"

namespace velkor::pdf {

void to_json(Json& j, const PdfOutput& answer) { j = records::write_record<pdf_fields::kOutputRec>(answer); }
void to_json(Json& j, const PdfPageCount& answer) { j = records::write_record<pdf_fields::kPageCountRec>(answer); }
void to_json(Json& j, const PdfText& answer) { j = records::write_record<pdf_fields::kTextRec>(answer); }
void to_json(Json& j, const DocumentText& answer) { j = records::write_record<pdf_fields::kDocumentTextRec>(answer); }
void to_json(Json& j, const HooksStatus& answer) { j = records::write_record<pdf_fields::kHooksStatusRec>(answer); }
void to_json(Json& j, const DesktopStatus& answer) { j = records::write_record<pdf_fields::kDesktopStatusRec>(answer); }

}  // namespace velkor::pdf
