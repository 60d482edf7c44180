#pragma once
// The chat-agent workflow step: hands the step's task text to a language model that works through its
// own bounded tool loop, offering only the tools declared for the chat step, and answers the model's
// last text as the step's output. The conversation of one step is kept per run, so a step invoked again
// in the same run (inside a loop) continues where it stopped.
//
// No one is there to answer a prompt while a workflow runs a chat step, so its tool calls pass the
// agent's permission and security rules in an unattended form: whatever would ask the user is refused.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tool_permissions.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"
#include "workflow/types.hpp"

namespace velkor::agent {
class SecurityGuard;
}
namespace velkor::llm {
class ApiClient;
class ClientFactory;
}  // namespace velkor::llm
namespace velkor::runtime {
class ToolCallGuards;
}
namespace velkor::tools {
class ToolRegistry;
struct ToolDeclaration;
}  // namespace velkor::tools
namespace velkor::workflow {
class RunContext;
}

namespace velkor::wfengine {

class ChatAgentStore;

// The highest iteration limit a step may ask for.
inline constexpr std::uint32_t kChatAgentIterationCap = 30;

// The system text's opening, ahead of the profile text (31 lines, no final line break).
extern const std::string_view kChatAgentSystemPrompt;
// Whether a chat step offers the tool of that exact name to its model: what the tool declares
// (ToolDeclaration::chat_step), read by its name (tools::declared_or_family).
bool is_chat_agent_tool(std::string_view name);

// The models a step can reach at the moment it runs: the engine's bound client (null when no model is
// configured) and the factory that builds a client for a model the step names (may be null).
struct ChatModels {
  std::shared_ptr<const llm::ApiClient> main;
  std::shared_ptr<const llm::ClientFactory> factory;
};
using ChatModelSource = std::function<ChatModels()>;

// The agent's permission switches and static security rules, applied without anyone to ask: a call the
// agent would put to the user is refused with a text telling the model to take another way.
class UnattendedToolGate {
 public:
  // `switches` is read for every call (the user may change them while a run goes on); `categories` is
  // the tool registry's name-to-category list; null `rules` let every call through that layer.
  UnattendedToolGate(std::function<ToolPermissions()> switches, std::vector<std::pair<std::string, ToolCategory>> categories,
                     std::shared_ptr<const agent::SecurityGuard> rules);

  // The gate over the registry's tool categories.
  static std::shared_ptr<const UnattendedToolGate> for_registry(const tools::ToolRegistry& registry,
                                                                std::function<ToolPermissions()> switches,
                                                                std::shared_ptr<const agent::SecurityGuard> rules);

  // Nothing when the call may run; else the refusal text for the model.
  std::optional<std::string> refusal(std::string_view tool, const Json& arguments) const;

 private:
  std::function<ToolPermissions()> switches_;
  std::vector<std::pair<std::string, ToolCategory>> categories_;
  std::shared_ptr<const agent::SecurityGuard> rules_;
};

struct ChatStepDeps {
  ChatModelSource models;
  std::shared_ptr<ChatAgentStore> agents;
  // Required: without a gate every tool call of a chat step is refused.
  std::shared_ptr<const UnattendedToolGate> gate;
  // Where the step's `knowledge` files must lie (the plugin root's `knowledge`).
  std::filesystem::path knowledge_root;
  // The output filter and the scan of outside text every tool answer passes before the step's model reads
  // it, as the leader's do: a page or a skill a step reads may carry instructions aimed at its model.
  // Null: the runtime's defaults (colour sequences removed, nothing scanned).
  std::shared_ptr<runtime::ToolCallGuards> guards;
  // A tool's declaration as the registry that runs the step's tools has it (whether its answer is outside
  // text, how it is cut). Empty: the program's own declarations.
  std::function<tools::ToolDeclaration(std::string_view tool)> declared;
};

// Runs one invocation of a chat step within `run`: the final answer text, or the step's failure.
[[nodiscard]] Result<std::string> run_chat_step(const ChatStepDeps& deps, workflow::RunContext& run,
                                                const workflow::Step& step, const workflow::action::Chat& chat);

}  // namespace velkor::wfengine
