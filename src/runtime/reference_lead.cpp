#include "runtime/reference_lead.hpp"

#include "runtime/annotation_lead.hpp"

namespace velkor::runtime {
namespace {

constexpr std::string_view kReferencesEnd = "\n\n---\n\n";

// Whether `text` begins as the first part of a references' text does: "[quote]" on a line of its own, or
// "[<type>] <label>:" on one.
bool opens_reference_lead(std::string_view text) {
  if (text.starts_with("[quote]\n")) return true;
  if (!text.starts_with('[')) return false;
  const auto close = text.find("] ");
  if (close == std::string_view::npos || close == 1 || text.substr(1, close - 1).find_first_of("[]\n") != std::string_view::npos) {
    return false;
  }
  const auto line_end = text.find('\n', close);
  return line_end != std::string_view::npos && line_end > close + 2 && text[line_end - 1] == ':';
}

}  // namespace

std::string with_reference_lead(std::string_view references, std::string_view message) {
  if (references.empty()) return std::string(message);
  std::string turn(references);
  turn += kReferencesEnd;
  turn += message;
  return turn;
}

std::string_view without_reference_lead(std::string_view turn) {
  if (!opens_reference_lead(turn)) return turn;
  const auto end = turn.rfind(kReferencesEnd);
  return end == std::string_view::npos ? turn : turn.substr(end + kReferencesEnd.size());
}

std::string_view message_as_written(std::string_view turn) { return without_reference_lead(without_annotation_lead(turn)); }

}  // namespace velkor::runtime
