#pragma once
// The phone's routes into the agent and the application, on the phone server's router: messages, run
// control, conversations and modes, the model switch, answers to security prompts and requests for input,
// workflow control, the identity and status records, the rating and the picture fetch. Each route reads
// its query and body first, then checks the token, then calls the same operation the window's command
// calls.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/relation.hpp"
#include "app/application_fwd.hpp"
#include "app/agent_access.hpp"
#include "app/approvals/approvals.hpp"
#include "app/emitter.hpp"
#include "app/model_settings/llm.hpp"
#include "app/model_settings/model_switch.hpp"
#include "core/signals.hpp"
#include "mobile/file_route.hpp"
#include "mobile/http.hpp"
#include "relay/config.hpp"
#include "relay/state.hpp"

namespace velkor::mobile {
struct MobileCtx;
struct MobileHost;
}  // namespace velkor::mobile

namespace velkor::agent {
class EventEmitter;
}
namespace velkor::store {
class Database;
}
namespace velkor::wfengine {
class WorkflowEngine;
}
namespace velkor::app {
class WindowShell;
}  // namespace velkor::app
namespace velkor::app::run {
class RunService;
}
namespace velkor::app::shelf {
class Shelf;
}
namespace velkor::app::interaction {
class SessionRefine;
}
namespace velkor::app {

struct RelaySnapshot {
  relay::RelayClientConfig config;
  relay::RelayConnState state;
};

// The operations the routes call (phone_route_deps draws them from the application's components); what
// they reach outlives the phone server.
struct PhoneRouteDeps {
  // The run service: messages, the pause and the other run controls, the mode, the history.
  std::shared_ptr<run::RunService> runs;
  // The conversations: a new chat, a switch, the list.
  std::shared_ptr<shelf::Shelf> shelf;
  // The application's one owner of the answers to what a run asks.
  const Approvals& approvals;
  // The workflow engine the workflow routes pause, resume and stop; may be null.
  std::shared_ptr<wfengine::WorkflowEngine> workflows;
  // The model routes: a role's current model among those to choose from ({"current", "models",
  // "contextWindow"}), and the switch of a role to a model (its message, or why it was refused).
  std::function<Json(std::string_view mode)> model_choice;
  std::function<SettingsResult<std::string>(llm_config::SwitchRequest)> switch_model;
  // The phone's session refine: the refine route runs it, the status records say whether it runs.
  std::shared_ptr<const interaction::SessionRefine> refine;
  // The assistant's names as last saved; none when unset or unreadable.
  std::function<std::optional<agent::RelationConfig>()> relation;
  // The application's event hub: what the routes announce reaches the windows and the phones that listen.
  std::shared_ptr<agent::EventEmitter> events;
  // The windows, told what the phone answered.
  std::shared_ptr<WindowShell> shell;
  // Where ratings are stored; null without a database.
  std::shared_ptr<store::Database> database;
  // The workspace whose custom agents the phone lists.
  std::filesystem::path workspace_root;
  // Where GET /file serves pictures from.
  mobile::FileRoots files;
  // The relay client's configuration, read from its file, and its channels' state, taken at each call;
  // none when no relay client runs (the hint then names the local network only).
  std::function<RelaySnapshot()> relay = {};
};

// The routes' operations over the application's components, its prompt owner, its event hub, its signals
// and agents and its run service (`runs`: the application's member), which outlive the routes.
PhoneRouteDeps phone_route_deps(Services& services, ModelState& model, const EventHub& events,
                                AgentAccess& agents, Automation& automation,
                                Workflows& workflows, PhoneDoor& phone, Conversations& conversations,
                                const Approvals& approvals, std::shared_ptr<WindowShell> shell,
                                const std::shared_ptr<run::RunService>& runs, std::function<RelaySnapshot()> relay = {});

// The relay-hint record: the relay's address, device and caller credential once its tunnel is connected,
// the local network address (`lan_ip` with the bound port) always. The device token and the configured
// public address never go into it.
Json relay_hint_json(const RelaySnapshot& relay, const std::optional<std::string>& lan_ip, std::uint16_t port);

// The program's folders a picture may come from: home, data, captures and generated media.
mobile::FileRoots phone_file_roots(const Services& services);

// What the query and body readers answer a request to the body route `path` (400, 413, 415 or 422);
// nothing when the body reads, or when the route takes no body.
std::optional<mobile::Response> phone_body_refusal(std::string_view path, const mobile::Request& request);

void register_phone_routes(mobile::Router& router, const mobile::MobileCtx& ctx,
                           std::shared_ptr<const PhoneRouteDeps> deps);
// Every later start of the host's server gets the phone's routes.
void add_phone_routes(mobile::MobileHost& host, std::shared_ptr<const PhoneRouteDeps> deps);

}  // namespace velkor::app
