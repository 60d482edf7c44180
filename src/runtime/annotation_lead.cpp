#include "runtime/annotation_lead.hpp"

#include <fmt/format.h>

namespace velkor::runtime {
namespace {

constexpr std::string_view kLineStart = "[相关标注: ";
constexpr std::string_view kLeadEnd = "\n\n";

}  // namespace

std::string annotation_line(std::string_view keyword, std::string_view description) {
  // The lead ends at its first blank line, where the views find the user's message: a description of
  // several paragraphs gives its lines without the blank ones between them.
  std::string lines;
  for (std::size_t start = 0; start <= description.size();) {
    std::size_t end = description.find('\n', start);
    if (end == std::string_view::npos) end = description.size();
    const std::string_view line = description.substr(start, end - start);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      if (!lines.empty()) lines += '\n';
      lines += line;
    }
    start = end + 1;
  }
  return fmt::format("{}{}] {}", kLineStart, keyword, lines);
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
