/*
 * Forwards chat and MCP steps to their step functions, adding the dependencies held since
 * construction; no state changes between calls.
 */
#include "wfengine/step_bodies.hpp"

#include <fmt/format.h>

#include "mcp/pool.hpp"
#include "wfengine/mcp_step.hpp"

namespace velkor::wfengine {

StepBodies::StepBodies(ChatStepDeps chat, std::shared_ptr<mcp::McpPool> mcp, std::shared_ptr<session::MediaFolder> media)
    : chat_(std::move(chat)), mcp_(std::move(mcp)), media_(std::move(media)) {}

Result<std::string> StepBodies::run_chat(workflow::RunContext& run, const workflow::Step& step,
                                         const workflow::action::Chat& chat, std::uint32_t /*depth*/) {
  return run_chat_step(chat_, run, step, chat);
}

// A missing pool is reported as a failed step before the dereference below. `media_` may be null
// too, and is passed as a plain pointer while this object keeps its ownership.
Result<std::string> StepBodies::run_mcp(workflow::RunContext& run, const workflow::Step& step, const workflow::McpDef& mcp) {
  if (!mcp_) {
    return fail(VelkorError::agent(fmt::format("MCP step '{}' ({}::{}): MCP servers are not available in this run",
                                               step.name, mcp.server, mcp.tool)));
  }
  return run_mcp_step(*mcp_, media_.get(), run, step, mcp);
}

}  // namespace velkor::wfengine
