#pragma once
// The phone server as the program runs it: its host (the application's token, event slot and server
// handle, the page and plugin files, the conversation the stream's snapshot counts) and the six frontend
// commands that start, ensure, stop and report it, regenerate its token and set the pairing password.

#include <memory>

#include "app/application_fwd.hpp"
#include "app/emitter.hpp"
#include "core/signals.hpp"

namespace velkor {
class CommandRegistry;
}
namespace velkor::mobile {
struct MobileHost;
}
namespace velkor::app::run {
class RunService;
}
namespace velkor::shell {
// The phone server's host over the run signals (the stage its pages show) and the application's event
// hub (which its connections join while the server runs).
std::shared_ptr<mobile::MobileHost> make_mobile_host(const app::Services& services, const SharedSignals& signals,
                                                     const app::EventHub& events,
                                                     const app::Workflows& workflows, app::PhoneDoor& phone,
                                                     app::Appearance& appearance, std::shared_ptr<app::run::RunService> runs);

// mobile_server_start, mobile_server_ensure, mobile_server_stop, mobile_server_status,
// mobile_token_regenerate and mobile_password_set.
void register_mobile_server_commands(CommandRegistry& registry, std::shared_ptr<mobile::MobileHost> host);

}  // namespace velkor::shell
