#pragma once
// What the tool registry keeps of the desktop and browser families. The families themselves (the desktop
// client, the target catalogue, the UI-tree backend, their schemas and executors) live in areas above this
// library and are reached through the handles and the installed DesktopToolFamily below, so the registry
// can store, share and route them without depending on their code.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"
#include "utils/uuid.hpp"

namespace velkor::desktop {
// Defined by the desktop area (desktop/client_state.hpp) and the semantic desktop area
// (semantic_desktop/backend.hpp), which this library does not link.
class ClientState;
class SemanticHandles;
class TargetState;
}  // namespace velkor::desktop

namespace velkor::tools {

class ToolRegistry;

// Handle on the desktop capture-and-input client: cheap to copy, copies share the client's state.
class DesktopClient {
 public:
  // A client whose state the desktop family makes at its first call (none is needed before).
  DesktopClient() = default;
  explicit DesktopClient(std::shared_ptr<desktop::ClientState> state) : state_(std::move(state)) {}

  const std::shared_ptr<desktop::ClientState>& state() const { return state_; }
  // Whether both handles share one client state; a handle without state shares nothing.
  bool same_as(const DesktopClient& other) const { return state_ != nullptr && state_ == other.state_; }

 private:
  std::shared_ptr<desktop::ClientState> state_;
};

// The desktop target catalogue, bound to one desktop client. Its catalogue state belongs to the semantic
// desktop area, which makes it at first use (semantic_desktop/targets.hpp); copies of the handle share it.
class DesktopTargetService {
 public:
  explicit DesktopTargetService(DesktopClient client)
      : client_(std::move(client)),
        instance_id_(new_uuid_v4()),
        state_(std::make_shared<Locked<std::shared_ptr<desktop::TargetState>>>()) {}
  const DesktopClient& client() const { return client_; }
  // A random version 4 UUID made with the service: its owner outside a run.
  const std::string& instance_id() const { return instance_id_; }
  Locked<std::shared_ptr<desktop::TargetState>>& state_slot() const { return *state_; }

 private:
  DesktopClient client_;
  std::string instance_id_;
  std::shared_ptr<Locked<std::shared_ptr<desktop::TargetState>>> state_;
};

// The UI-tree backend of the semantic desktop family: shared handles, copied by sharing.
struct SemanticDesktopBackend {
  std::shared_ptr<desktop::SemanticHandles> handles;
};

}  // namespace velkor::tools

namespace velkor::browser::shared {
class SharedClient;
}

namespace velkor::tools {

// The browser client slot that the browser tool entry drives (one per ToolServices); the registry only
// hands it on. It holds the browser area's shared client, set where the application is composed.
struct BrowserClientSlot {
  using Client = browser::shared::SharedClient;
  RwLocked<std::shared_ptr<Client>> client;
};

// The desktop, semantic desktop and browser families as the registry needs them: their schemas (offered to
// the model but never registered as tools), what each of their tools declares, and the executors that
// execute() routes desktop calls to. Provided by the desktop area through ToolServices::desktop_family.
class DesktopToolFamily {
 public:
  virtual ~DesktopToolFamily() = default;

  // By default the definitions of desktop_schemas.hpp: the semantic tools (desktop_agent_step in
  // enhanced mode only) and the twenty pixel and window tools. The browser tools are offered by a family
  // whose browser tool entry runs them; by default none.
  virtual std::vector<ToolDefinition> semantic_schemas(bool enhanced_mode) const;
  virtual std::vector<ToolDefinition> desktop_schemas() const;
  virtual std::vector<ToolDefinition> browser_schemas() const;

  // The declaration of the family's tool of that name; nothing when it has none. By default read from the
  // schemas: a semantic tool needs the desktop lease for every call, a desktop tool the cross-process lock
  // only, a browser tool goes to the browser entry. A family whose desktop tools need the lease for some
  // calls declares so here.
  virtual std::optional<FamilyToolDeclaration> declaration(std::string_view name) const;

  // Each runs the call to its end under time-outs of its own. A semantic call is given the run that made
  // it: its observation tokens belong to that run's owner, whichever thread the work lands on.
  virtual ToolOutcome execute_desktop_tool(const ToolRegistry& registry, const DesktopClient& client,
                                           std::string_view name, const Json& arguments) const = 0;
  virtual ToolOutcome execute_semantic_desktop_tool(const ToolRegistry& registry, std::string_view name,
                                                    const Json& arguments, const ToolRun& run) const = 0;
};

inline constexpr std::string_view kDesktopFamilyUnavailable = "桌面工具尚未接入，暂不可用。";

}  // namespace velkor::tools
