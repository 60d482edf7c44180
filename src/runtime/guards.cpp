#include "runtime/guards.hpp"

#include "runtime/loop_support.hpp"

namespace velkor::runtime {

bool ToolCallGuards::pre_tool_call(std::string_view, const Json&) { return true; }
void ToolCallGuards::post_tool_call(std::string_view, const Json&, const ToolResult&) {}
void ToolCallGuards::session_start(std::string_view, std::string_view) {}
void ToolCallGuards::session_end(std::string_view, bool, std::string_view) {}
std::string ToolCallGuards::filter_output(std::string_view, std::string text) { return strip_ansi_colours(std::move(text)); }
std::string ToolCallGuards::clean_external(std::string_view, const Json&, bool, std::string text) { return text; }
std::string ToolCallGuards::scan_external(std::string_view, const Json&, bool, std::string text) { return text; }

std::string text_for_model(ToolCallGuards& guards, std::string_view tool, const Json& arguments,
                           const tools::ToolDeclaration& declared, std::string text) {
  std::string cleaned =
      guards.clean_external(tool, arguments, declared.outside_content, guards.filter_output(tool, std::move(text)));
  return guards.scan_external(tool, arguments, declared.outside_content,
                              text::truncate_tool_output(cleaned, kToolResultLimit, output_rule(declared)));
}

std::string strip_ansi_colours(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

}  // namespace velkor::runtime
