#include "runtime/reference_lead.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "runtime/annotation_lead.hpp"

namespace velkor::runtime {
namespace {

constexpr std::string_view kReferencesEnd = "\n\n---\n\n";
constexpr std::string_view kPartsApart = "\n\n";
constexpr std::string_view kQuoteHead = "[quote]\n";

// The head of one part of a references' text at the start of `text`: "[quote]" on a line of its own, or
// "[<type>] <label>:" on one. Answers the part's type ("quote" for the first form) and where its content
// starts; nothing when `text` opens no part.
struct PartHead {
  std::string_view type;
  std::size_t content = 0;
};
std::optional<PartHead> part_head(std::string_view text) {
  if (text.starts_with(kQuoteHead)) return PartHead{"quote", kQuoteHead.size()};
  if (!text.starts_with('[')) return std::nullopt;
  // Only the first line is looked at: this is asked at every paragraph of a long document.
  const auto line_end = text.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, line_end);
  const auto close = line.find("] ");
  if (close == std::string_view::npos || close == 1 || line.substr(1, close - 1).find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (line_end <= close + 2 || line.back() != ':') return std::nullopt;
  return PartHead{line.substr(1, close - 1), line_end + 1};
}

bool opens_reference_lead(std::string_view text) { return part_head(text).has_value(); }

// The file references' kinds and the names their missing file's text gives them.
constexpr std::pair<std::string_view, std::string_view> kFileKinds[] = {
    {"workflow", "Workflow"}, {"skill", "Skill"}, {"knowledge", "Knowledge"}};
constexpr std::string_view kNotFound = " not found: ";

bool holds_a_file(std::string_view type) {
  return std::ranges::any_of(kFileKinds, [&](const auto& k) { return k.first == type; });
}

// Whether the content of a part of `type` is the one line its missing file stands for.
bool names_a_missing_file(std::string_view type, std::string_view content) {
  for (const auto& [kind, name] : kFileKinds) {
    if (kind == type) return content.starts_with('[') && content.substr(1).starts_with(name) && content.substr(1 + name.size()).starts_with(kNotFound);
  }
  return false;
}

// Where the part whose content starts at `content` ends (`last_rule`: where the turn's last rule starts): at
// the next part's head when one follows before the last rule; the last part at the rule that ends the references. A screenshot's or an unknown type's
// part, or a missing file's, is one line. A quote (a selection of the conversation as shown, where a rule
// is a line, not dashes) ends at the first rule. A document may hold rules of its own: it ends at the first
// rule after a line break of its own (a text file ends with one), else at the last rule.
std::size_t part_end(std::string_view turn, std::string_view type, std::size_t content, std::size_t last_rule) {
  const std::string_view rest = turn.substr(content);
  if ((!holds_a_file(type) && type != "quote") || names_a_missing_file(type, rest)) return turn.find('\n', content);
  if (last_rule == std::string_view::npos || last_rule < content) return std::string_view::npos;
  for (auto apart = turn.find(kPartsApart, content); apart != std::string_view::npos && apart < last_rule;
       apart = turn.find(kPartsApart, apart + 1)) {
    if (part_head(turn.substr(apart + kPartsApart.size()))) return apart;
  }
  const auto first_rule = turn.find(kReferencesEnd, content);
  if (type == "quote") return first_rule;
  for (auto rule = first_rule; rule != std::string_view::npos; rule = turn.find(kReferencesEnd, rule + 1)) {
    if (rule > content && turn[rule - 1] == '\n') return rule;
  }
  return last_rule;
}

// Where the message starts in `turn`, found part by part from the first; nothing when the turn is not of
// the parts' shape.
std::optional<std::size_t> message_start(std::string_view turn) {
  // Looked for once: a turn of many parts would otherwise be searched to its end for every part.
  const std::size_t last_rule = turn.rfind(kReferencesEnd);
  std::size_t at = 0;
  while (auto head = part_head(turn.substr(at))) {
    const std::size_t end = part_end(turn, head->type, at + head->content, last_rule);
    if (end == std::string_view::npos) return std::nullopt;
    if (turn.substr(end).starts_with(kReferencesEnd)) return end + kReferencesEnd.size();
    if (!turn.substr(end).starts_with(kPartsApart)) return std::nullopt;
    at = end + kPartsApart.size();
  }
  return std::nullopt;
}

}  // namespace

std::string with_reference_lead(std::string_view references, std::string_view message) {
  if (references.empty()) return std::string(message);
  std::string turn(references);
  turn += kReferencesEnd;
  turn += message;
  return turn;
}

std::string missing_file_reference(std::string_view kind, std::string_view id) {
  std::string_view name = kind;
  for (const auto& [k, n] : kFileKinds) {
    if (k == kind) name = n;
  }
  std::string text = "[";
  text += name;
  text += kNotFound;
  text += id;
  text += ']';
  return text;
}

std::string_view without_reference_lead(std::string_view turn) {
  if (!opens_reference_lead(turn)) return turn;
  if (auto start = message_start(turn)) return turn.substr(*start);
  // Not of the parts' shape: after the last rule, as a referenced document may hold one of its own.
  const auto end = turn.rfind(kReferencesEnd);
  return end == std::string_view::npos ? turn : turn.substr(end + kReferencesEnd.size());
}

std::string_view message_as_written(std::string_view turn) { return without_reference_lead(without_annotation_lead(turn)); }

}  // namespace velkor::runtime
