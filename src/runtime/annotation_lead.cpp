#include "runtime/annotation_lead.hpp"

#include <fmt/format.h>

namespace velkor::runtime {
namespace {

constexpr std::string_view kLineStart = "[相关标注: ";
constexpr std::string_view kLeadEnd = "\n\n";

}  // namespace

std::string annotation_line(std::string_view keyword, std::string_view description) {
  return fmt::format("{}{}] {}", kLineStart, keyword, description);
}

std::string with_annotation_lead(const std::vector<std::string>& lines, const std::string& message) {
  if (lines.empty()) return message;
  std::string turn;
  for (std::size_t i = 0; i < lines.size(); ++i) turn += (i ? "\n" : "") + lines[i];
  return turn + std::string(kLeadEnd) + message;
}

std::string_view without_annotation_lead(std::string_view turn) {
  if (!turn.starts_with(kLineStart)) return turn;
  const auto end = turn.find(kLeadEnd);
  return end == std::string_view::npos ? turn : turn.substr(end + kLeadEnd.size());
}

}  // namespace velkor::runtime
