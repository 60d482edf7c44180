#pragma once
// The points at which the loops hand a tool call to the hooks and the security filters of the rest of the
// program. The runtime calls them through this narrow interface; the default does what the agent core
// can do alone, so a runtime without the real ones still runs safely:
//
//   pre_tool_call    the pre-call hook script (HookRunner::run_pre_tool_call); false vetoes the call.
//                    Default: allowed.
//   post_tool_call   the post-call hook script (HookRunner::run_post_tool_call); never waited for.
//                    Default: nothing.
//   session_start,   the session hooks (HookRunner::run_session_start / run_session_end); never waited for.
//   session_end      Default: nothing.
//   filter_output    the tool output filter (ToolOutputFilter::apply). Default: ANSI colour sequences
//                    removed.
//   clean_external   the removal of what a reader of outside content does not see
//                    (sanitize_external_content), before the text is cut, so hidden text takes none of
//                    what the model may read. Default: the text unchanged.
//   scan_external    the prompt-injection scan of outside content (process_external_output), told
//                    whether the tool declares that its output carries outside text. Default: the text
//                    unchanged.
//
// The static path and command rules are the agent core's SecurityGuard (agent/security_gate.hpp); the
// runtime takes one beside these (AllowAllGuard when none is given).
//
// A sub-agent's calls pass the same object as its leader's (the tool hooks and both filters), so a
// sub-task never runs with hooks or filters other than its leader's.

#include <memory>
#include <string>
#include <string_view>

#include "agent/security_gate.hpp"
#include "core/tool_types.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
struct ToolDeclaration;
}

namespace velkor::runtime {

class ToolCallGuards {
 public:
  virtual ~ToolCallGuards() = default;
  virtual bool pre_tool_call(std::string_view tool, const Json& arguments);
  virtual void post_tool_call(std::string_view tool, const Json& arguments, const ToolResult& result);
  virtual void session_start(std::string_view session_id, std::string_view task);
  virtual void session_end(std::string_view session_id, bool success, std::string_view summary);
  virtual std::string filter_output(std::string_view tool, std::string text);
  virtual std::string clean_external(std::string_view tool, const Json& arguments, bool outside_content,
                                     std::string text);
  virtual std::string scan_external(std::string_view tool, const Json& arguments, bool outside_content,
                                    std::string text);
};

// The static rules of a runtime that was given none: every call passes to the permission layers.
class AllowAllGuard final : public agent::SecurityGuard {
 public:
  agent::GuardVerdict check(std::string_view, const Json&) const override { return agent::GuardVerdict::allow(); }
};

// What a model reads of a tool's text (its output, or the failure text of a tool that ran): the output
// filter, hidden content removed from outside text, the cut the tool's declaration names, then the scan of
// outside text. Every loop that hands tool results to a model passes them here. The cut comes before the
// scan encloses outside text, so its closing marker is never cut off.
std::string text_for_model(ToolCallGuards& guards, std::string_view tool, const Json& arguments,
                           const tools::ToolDeclaration& declared, std::string text);

// Removes ANSI colour sequences (ESC '[' digits and ';' 'm').
std::string strip_ansi_colours(std::string text);

}  // namespace velkor::runtime
