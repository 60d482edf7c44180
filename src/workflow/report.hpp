#pragma once
// Located findings of the static workflow checks and the collector every check reports through.

#include <optional>
#include <string>
#include <vector>

#include "utils/json.hpp"

namespace velkor::workflow {

struct ValidationDiagnostic {
  std::string code;      // "validation" when the check set none
  std::string severity;  // "error" or "warning"
  std::string category;  // "structure" when the check set none
  std::optional<std::string> step_id;
  std::optional<std::string> field_path;  // JSON pointer into the step (or the workflow)
  std::string detail;                     // equal to the matching message
  std::optional<std::string> subject;
  bool operator==(const ValidationDiagnostic&) const = default;
};

struct ValidationReport {
  bool passed = true;
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  std::vector<ValidationDiagnostic> diagnostics;  // errors first, then warnings
  bool operator==(const ValidationReport&) const = default;
};

// Findings of one severity, each stamped with the location current when it was pushed.
class DiagnosticMessages {
 public:
  // The location for the findings that follow; clears the subject.
  void at(std::optional<std::string> step_id, std::optional<std::string> field_path, std::string code,
          std::string category);
  void set_subject(std::string subject) { current_.subject = std::move(subject); }
  void push(std::string message);

  const std::vector<std::string>& messages() const { return messages_; }
  const std::vector<ValidationDiagnostic>& diagnostics() const { return diagnostics_; }

 private:
  friend ValidationReport report(DiagnosticMessages errors, DiagnosticMessages warnings);
  std::vector<std::string> messages_;
  std::vector<ValidationDiagnostic> diagnostics_;
  ValidationDiagnostic current_;
};

ValidationReport report(DiagnosticMessages errors, DiagnosticMessages warnings);

Json to_value(const ValidationDiagnostic& d);
Json to_value(const ValidationReport& r);

}  // namespace velkor::workflow
