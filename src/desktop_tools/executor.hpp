#pragma once
// The entry of the twenty pixel and window tools: the call selected by its exact name, run, and for the
// three input tools any failure text handed on as an encoded desktop action error ("not_sent" unless the
// tool encoded it itself).

#include <string_view>

#include "desktop/client.hpp"
#include "desktop_tools/capture_tools.hpp"
#include "desktop_tools/perception_tools.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::tools {
class ToolRegistry;
}

namespace velkor::desktop_tools {

inline constexpr std::string_view kUnknownDesktopTool = "Unknown desktop tool: ";

// The tools whose failures leave as encoded desktop action errors.
bool is_input_tool(std::string_view name);
// Whether the name is one of the twenty.
bool is_desktop_tool(std::string_view name);
// Whether this build carries the tool out; the others answer the registry's "not available yet" failure.
bool is_available(std::string_view name);

// `step` takes the pixels of the capture tools (desktop::capture when empty); `looking` is what the
// perception, vision, search and wait tools use (without its pool perception and the searches refuse);
// `run` is the run that made the call (the keyboard tool finds a saved locator's window under its owner
// and stops with it).
tools::ToolOutcome execute_desktop_tool_inner(const tools::ToolRegistry& registry, const desktop::DesktopClient& client,
                                              std::string_view name, const Json& arguments, const CaptureStep& step = {},
                                              const LookingEnvironment& looking = {}, const tools::ToolRun& run = {});
tools::ToolOutcome execute_desktop_tool(const tools::ToolRegistry& registry, const desktop::DesktopClient& client,
                                        std::string_view name, const Json& arguments, const CaptureStep& step = {},
                                        const LookingEnvironment& looking = {}, const tools::ToolRun& run = {});

}  // namespace velkor::desktop_tools
