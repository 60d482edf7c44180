#pragma once
// The desktop family the tool registry is given at start-up: the twenty pixel and window tools run by the
// executor, and the semantic tools run by the semantic desktop entry. The registry offers the semantic set
// only while it holds a UI-tree backend, as it lists the tools for each run, so a backend installed once the
// program stands is offered from the next run on (this platform ships none, so until then they stay hidden).

#include <memory>

#include "desktop/client.hpp"
#include "desktop_tools/perception_tools.hpp"
#include "tools/desktop_handles.hpp"

namespace velkor::desktop_tools {

class DesktopExecutorFamily final : public tools::DesktopToolFamily {
 public:
  // `fallback` serves the calls whose registry handle carries no client state of its own, so their
  // captures are remembered from call to call.
  explicit DesktopExecutorFamily(desktop::DesktopClient fallback, LookingEnvironment looking = {});

  // The semantic definitions (the registry asks for them only while a UI-tree backend is installed), the
  // twenty pixel and window ones, and the semantic assembly's last steps (desktop_verify_state and the
  // semantic options).
  std::vector<ToolDefinition> semantic_schemas(bool enhanced_mode) const override;
  std::vector<ToolDefinition> desktop_schemas() const override;
  void complete_offer(std::vector<ToolDefinition>& list) const override;
  // The semantic tools (offered or not) need the desktop lease for every call; the input tools need it
  // when a call points at captured or saved state (a capture, an element, a locator), which another run
  // could otherwise spend or rebind under it; the other pixel and window tools take the lock only.
  std::optional<tools::FamilyToolDeclaration> declaration(std::string_view name) const override;
  // A name of the desktop namespace: the family's traits with what its entry declares, offered or not.
  tools::ToolDeclaration guessed_declaration(tools::ToolFamily family, std::string_view name) const override;
  tools::ToolOutcome execute_desktop_tool(const tools::ToolRegistry& registry, const tools::DesktopClient& client,
                                          std::string_view name, const Json& arguments,
                                          const tools::ToolRun& run) const override;
  tools::ToolOutcome execute_semantic_desktop_tool(const tools::ToolRegistry& registry, std::string_view name,
                                                   const Json& arguments, const tools::ToolRun& run) const override;
  Status invalidate_captures(const tools::DesktopClient& client) const override;
  tools::DesktopClient working_client(const tools::DesktopClient& client) const override;

 private:
  // The client the pixel tools work with for a registry handle: its own state, else the fallback.
  desktop::DesktopClient client_for(const tools::DesktopClient& client) const;

  desktop::DesktopClient fallback_;
  LookingEnvironment looking_;
};

// The application's family: a client holding the perception area's icon detector, no UI-tree backend;
// perception and the searches run on `pool` (a pool of the family's own when null), the vision tool reads
// the model configuration from `config` (the default files when null) and names the OpenCode Go session
// `opencode` in its requests to that provider.
std::shared_ptr<const tools::DesktopToolFamily> make_desktop_family(
    const std::filesystem::path& dicts, std::shared_ptr<BlockingPool> pool,
    std::shared_ptr<const config::ConfigSource> config, std::shared_ptr<const llm::OpencodeSession> opencode = nullptr);

}  // namespace velkor::desktop_tools
