#pragma once
// The chat-agent and MCP step bodies the step dispatcher calls (workflow::ExternalStepBodies), built from
// what they reach: the models of the moment, the saved chat-agent profiles, the unattended tool gate, the
// knowledge folder and the MCP server pool.

#include <cstdint>
#include <memory>
#include <string>

#include "wfengine/chat_step.hpp"
#include "workflow/step_seams.hpp"

namespace velkor::mcp {
class McpPool;
}
namespace velkor::session {
class MediaFolder;
}

namespace velkor::wfengine {

class StepBodies final : public workflow::ExternalStepBodies {
 public:
  // `chat.gate` is required for chat steps to run tools; a null `mcp` pool fails every MCP step; the
  // pictures MCP tools return are saved in `media` (null: named as not saved).
  StepBodies(ChatStepDeps chat, std::shared_ptr<mcp::McpPool> mcp, std::shared_ptr<session::MediaFolder> media = nullptr);

  [[nodiscard]] Result<std::string> run_chat(workflow::RunContext& run, const workflow::Step& step,
                                             const workflow::action::Chat& chat, std::uint32_t depth) override;
  [[nodiscard]] Result<std::string> run_mcp(workflow::RunContext& run, const workflow::Step& step,
                                            const workflow::McpDef& mcp) override;

 private:
  ChatStepDeps chat_;
  std::shared_ptr<mcp::McpPool> mcp_;
  std::shared_ptr<session::MediaFolder> media_;
};

}  // namespace velkor::wfengine
