/*
 * Collects findings as two parallel lists, plain messages and located diagnostics, and joins a
 * collector of errors and one of warnings into a single report.
 */
#include "workflow/report.hpp"

#include "workflow/answer_records.hpp"

namespace velkor::workflow {

void DiagnosticMessages::at(std::optional<std::string> step_id, std::optional<std::string> field_path,
                            std::string code, std::string category) {
  current_.step_id = std::move(step_id);
  current_.field_path = std::move(field_path);
  current_.code = std::move(code);
  current_.category = std::move(category);
  // The subject belongs to one location, so set_subject has to be called after this, not before.
  current_.subject.reset();
}

void DiagnosticMessages::push(std::string message) {
  // The defaults go into a copy, so current_ keeps its empty fields for the next push.
  ValidationDiagnostic d = current_;
  if (d.code.empty()) d.code = "validation";
  if (d.category.empty()) d.category = "structure";
  d.detail = message;
  diagnostics_.push_back(std::move(d));
  messages_.push_back(std::move(message));
}

ValidationReport report(DiagnosticMessages errors, DiagnosticMessages warnings) {
  ValidationReport r;
  // Must be read before the messages are moved out, or the list would look empty. Warnings alone
  // leave the report passed.
  r.passed = errors.messages_.empty();
  r.errors = std::move(errors.messages_);
  r.warnings = std::move(warnings.messages_);
  for (auto& d : errors.diagnostics_) {
    d.severity = "error";
    r.diagnostics.push_back(std::move(d));
  }
  for (auto& d : warnings.diagnostics_) {
    d.severity = "warning";
    r.diagnostics.push_back(std::move(d));
  }
  return r;
}

Json to_value(const ValidationDiagnostic& d) { return detail::write_record<detail::kDiagnosticRec>(d); }
Json to_value(const ValidationReport& r) { return detail::write_record<detail::kReportRec>(r); }

}  // namespace velkor::workflow
