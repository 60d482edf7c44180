#pragma once
// The relay client as the program runs it: its service (tasks submitted through the run service as
// relay-origin user messages, the tunnel into the phone server's bound port) and the five frontend commands.

#include <memory>

namespace velkor {
class CommandRegistry;
}
namespace velkor::mobile {
struct MobileHost;
}
namespace velkor::relay {
struct RelayHost;
}
namespace velkor::shell {
class AppState;
namespace run {
class RunService;
}

std::shared_ptr<relay::RelayHost> make_relay_host(AppState& state, std::shared_ptr<run::RunService> runs,
                                                  std::shared_ptr<mobile::MobileHost> mobile);

// relay_client_status, relay_client_set_enabled, relay_client_update_node, relay_client_reset_official and
// relay_caller_token_rotate.
void register_relay_client_commands(CommandRegistry& registry, std::shared_ptr<relay::RelayHost> host);

}  // namespace velkor::shell
