#pragma once
// The MCP workflow step: one "tools/call" to a server of the MCP configuration, its arguments filled from
// the run's variables, the text items of the result as the step's output.
//
// The step sends a call at most once. A call that failed after it was written may already have acted on
// the server (a file written, a message sent), so it is never repeated behind the workflow's back: a
// broken or timed-out server is replaced on the next use, and the step's own retry policy decides about
// running the step again. A result the tool itself marks as an error (isError) fails the step.

#include <chrono>
#include <memory>
#include <string>

#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::mcp {
class McpPool;
}
namespace velkor::workflow {
class RunContext;
}

namespace velkor::wfengine {

// The call's bound when the step sets no timeout_secs.
inline constexpr std::chrono::milliseconds kMcpStepDefaultTimeout{30000};

// The texts of the response's result.content text items, joined by line feeds; the tool's own error
// (result.isError) as a failure carrying those texts.
[[nodiscard]] Result<std::string> extract_mcp_content(const Json& response);

// `timeout_secs` × 1000 ms, kMcpStepDefaultTimeout without it; 0 means the client's own bound.
std::chrono::milliseconds mcp_step_timeout(const workflow::Step& step);

[[nodiscard]] Result<std::string> run_mcp_step(mcp::McpPool& pool, workflow::RunContext& run, const workflow::Step& step,
                                               const workflow::McpDef& def);

}  // namespace velkor::wfengine
