#pragma once
// What the tool registry keeps of the desktop and browser families. The families themselves (the desktop
// client, the target catalogue, the UI-tree backend, their definitions and executors) live in areas above
// this library and are reached through the handles and the installed DesktopToolFamily below, so the
// registry can store, share and route them without depending on their code.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "tools/tool_def.hpp"
#include "utils/error.hpp"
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

// The desktop and semantic desktop families as the registry needs them: the definitions they offer the
// model (never registered as tools), what each of their tools declares, and the executors that execute()
// routes desktop calls to. The families keep their definitions and rules in their own areas and are
// installed where the application is composed (ToolServices::desktop_family); the registry only assembles
// what they offer and hands them the calls.
class DesktopToolFamily {
 public:
  virtual ~DesktopToolFamily() = default;

  // The family's definitions: the semantic tools (offered while a UI-tree backend is installed; the
  // enhanced mode may add some) and the pixel and window tools (offered while a desktop client is set).
  // None by default.
  virtual std::vector<ToolDefinition> semantic_schemas(bool /*enhanced_mode*/) const { return {}; }
  virtual std::vector<ToolDefinition> desktop_schemas() const { return {}; }

  // The family's last step over the whole assembled list of every family's definitions, in the order
  // semantic, pixel and window, browser (see ToolRegistry::get_desktop_schemas): it may add tools of its
  // own and widen its definitions. Nothing by default.
  virtual void complete_offer(std::vector<ToolDefinition>& /*list*/) const {}

  // The whole declaration of the family's tool of that name; nothing when it runs none. By default read
  // from the definitions: a semantic tool needs the desktop lease for every call, a desktop tool the
  // cross-process lock only, both with their family's traits.
  virtual std::optional<FamilyToolDeclaration> declaration(std::string_view name) const;
  // What a name of the family's namespace that it runs no tool of declares (a guessed name, a tool not
  // offered in this state): the traits of `family` by default.
  virtual ToolDeclaration guessed_declaration(ToolFamily family, std::string_view name) const;

  // Each runs the call to its end under time-outs of its own, and is given the run that made it: a
  // semantic call's observation tokens belong to that run's owner, whichever thread the work lands on, and
  // a pixel tool that works on saved semantic state (the keyboard tool's locator) stops with that run.
  virtual ToolOutcome execute_desktop_tool(const ToolRegistry& registry, const DesktopClient& client,
                                           std::string_view name, const Json& arguments, const ToolRun& run) const = 0;
  virtual ToolOutcome execute_semantic_desktop_tool(const ToolRegistry& registry, std::string_view name,
                                                    const Json& arguments, const ToolRun& run) const = 0;
  // Spends every capture the family's pixel tools remember for calls made with `client`, so that none can
  // be resolved again. Nothing is remembered by default.
  virtual Status invalidate_captures(const DesktopClient& /*client*/) const { return {}; }
  // The handle on the client the family's pixel tools work with for calls made with `client`: input sent
  // on the desktop by others (the hand-off's delivery steps) goes through it, so that it spends the
  // captures those tools remember. `client` itself by default.
  virtual DesktopClient working_client(const DesktopClient& client) const { return client; }
};

inline constexpr std::string_view kDesktopFamilyUnavailable = "桌面工具尚未接入，暂不可用。";

}  // namespace velkor::tools
