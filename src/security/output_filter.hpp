#pragma once
// Tool output rewritten before the model reads it: terminal colour codes, blank lines at the ends and
// repeated lines removed, long outputs cut by line count with a visible marker. Each rule applies to
// chosen tools; all rules that apply run one after another, in list order. Runs before the injection
// processing (injection.hpp) and the per-tool length cut.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::security {

struct RuleFilters {
  std::vector<std::string> exclude;
  std::vector<std::string> include;
};

struct FilterRule {
  std::string id;
  std::optional<std::string> description;
  std::vector<std::string> tools;  // exact names, "*", or prefixes ("name" or "name::*")
  std::optional<std::string> content_pattern;  // RE2; the rule applies only where it matches
  std::optional<std::size_t> max_lines;
  std::optional<std::size_t> head_lines;
  std::optional<std::size_t> tail_lines;
  bool strip_ansi = false;
  bool trim_blank_lines = false;
  bool dedupe_lines = false;
  std::optional<RuleFilters> filters;

  bool applies_to(std::string_view tool_name) const;
  // True without a pattern, and for a pattern that does not compile.
  bool matches_content(std::string_view text) const;
  std::string rewrite(std::string_view text) const;
};

// Removes ESC [ digits-and-semicolons m (colour and style codes); other escape sequences stay.
std::string strip_ansi_colours(std::string_view text);

class ToolOutputFilter {
 public:
  // The five built-in rules.
  ToolOutputFilter();
  explicit ToolOutputFilter(std::vector<FilterRule> rules) : rules_(std::move(rules)) {}

  std::string filter(std::string_view tool_name, std::string_view output) const;
  std::string apply(std::string_view tool_name, std::string_view output) const { return filter(tool_name, output); }
  const std::vector<FilterRule>& rules() const { return rules_; }

 private:
  std::vector<FilterRule> rules_;
};

}  // namespace velkor::security
