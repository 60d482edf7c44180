#pragma once
// The MCP workflow step: one "tools/call" to a server of the MCP configuration, its arguments filled from
// the run's variables, the text items of the result as the step's output. Pictures the tool returns are
// saved as files, as a screenshot step saves its capture, and named in the output where they stood.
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
namespace velkor::session {
class MediaFolder;
}
namespace velkor::workflow {
class RunContext;
}

namespace velkor::wfengine {

// The call's bound when the step sets no timeout_secs.
inline constexpr std::chrono::milliseconds kMcpStepDefaultTimeout{30000};

// The texts of the response's result.content text items and, where a picture stood, the line naming the
// file it was saved to in `media` ("[image image/png：已保存至 <path>]") or why it was not
// ("[image image/svg+xml：未保存（类型不受支持）]"), joined by line feeds; other items are skipped. The
// tool's own error (result.isError) is a failure carrying that text.
[[nodiscard]] Result<std::string> extract_mcp_content(const Json& response, session::MediaFolder* media = nullptr);

// `timeout_secs` × 1000 ms, kMcpStepDefaultTimeout without it; 0 means the client's own bound.
std::chrono::milliseconds mcp_step_timeout(const workflow::Step& step);

// `media`: where the pictures of the result are saved (null: they are named as not saved).
[[nodiscard]] Result<std::string> run_mcp_step(mcp::McpPool& pool, session::MediaFolder* media, workflow::RunContext& run,
                                               const workflow::Step& step, const workflow::McpDef& def);

}  // namespace velkor::wfengine
