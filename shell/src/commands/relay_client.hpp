#pragma once
// The relay client as the program runs it: its service (tasks submitted through the run service as
// relay-origin user messages, the tunnel into the phone server's bound port) and the five frontend commands.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/application_fwd.hpp"

namespace velkor {
class CommandRegistry;
class CancelFlag;
}
namespace velkor::mobile {
struct MobileHost;
}
namespace velkor::relay {
struct RelayHost;
}
namespace velkor::app::run {
class RunService;
}
namespace velkor::shell {
// What the relay channel calls with a remote caller's task: the task is an ordinary user message, tagged as
// coming from the relay; the answer is the result text or the error text the relay sends back. The flag
// is raised when the channel stops waiting: the run the task started is stopped with it.
std::function<std::expected<std::string, std::string>(std::string content, const CancelFlag& cancel)> relay_task_handler(
    std::shared_ptr<app::run::RunService> runs);

std::shared_ptr<relay::RelayHost> make_relay_host(const app::Services& services, std::shared_ptr<app::run::RunService> runs,
                                                  std::shared_ptr<mobile::MobileHost> mobile);

// relay_client_status, relay_client_set_enabled, relay_client_update_node, relay_client_reset_official and
// relay_caller_token_rotate.
void register_relay_client_commands(CommandRegistry& registry, std::shared_ptr<relay::RelayHost> host);

}  // namespace velkor::shell
