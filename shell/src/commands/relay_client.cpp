#include "src/commands/relay_client.hpp"

#include <optional>
#include <string>
#include <tuple>

#include "app/services.hpp"
#include "app/run/run_service.hpp"
#include "core/texts.hpp"
#include "core/command_registry.hpp"
#include "mobile/lifecycle.hpp"
#include "mobile/server.hpp"
#include "net/local_stream.hpp"
#include "relay/commands.hpp"
#include "relay/status_fields.hpp"
#include "src/commands/record_answer.hpp"
#include "utils/data_folder.hpp"

namespace velkor::shell {
using namespace velkor::app;

namespace {

struct EnabledArgs {
  bool enabled = false;
  static constexpr auto kArgs = std::tuple{command_arg("enabled", &EnabledArgs::enabled)};
};

struct NodeArgs {
  std::string url;
  std::string token;
  std::string publicUrl;
  static constexpr auto kArgs = std::tuple{command_arg("url", &NodeArgs::url), command_arg("token", &NodeArgs::token),
                                           command_arg("publicUrl", &NodeArgs::publicUrl)};
};

}  // namespace

relay::TaskHandler relay_task_handler(std::shared_ptr<run::RunService> runs) {
  return [runs](std::string content, const CancelFlag& cancel) -> relay::TaskOutcome {
    auto submitted = runs->submit(run::SubmitRequest{.message = std::move(content), .source = "relay", .stop = cancel.token()});
    if (!submitted) {
      // A round that is finishing takes nothing: the relay's caller is told the device is busy.
      if (submitted.error().code == run::SubmitRefusal::Finalizing) return relay::answer_for(relay::SubmissionView{.rejected = true});
      return relay::answer_for(std::unexpected(std::move(submitted.error().text)));
    }
    return relay::answer_for(relay::SubmissionView{.success = submitted->reply.success, .message = submitted->reply.message});
  };
}

std::shared_ptr<relay::RelayHost> make_relay_host(const Services& services, std::shared_ptr<run::RunService> runs,
                                                  std::shared_ptr<mobile::MobileHost> mobile) {
  relay::RelayServiceDeps deps;
  deps.runtime = services.runtime.get();
  deps.pool = services.blocking_pool;
  deps.config_path = services.folder->config() / "relay_client.json";
  // Phone access off (the server stopped, or hosting plugin pages alone on loopback) holds for the tasks
  // the relay's callers send as for their connections to the phone server: none of them runs.
  deps.handle_task = [mobile, inner = relay_task_handler(runs)](std::string content, const CancelFlag& cancel) -> relay::TaskOutcome {
    {
      auto server = mobile->server->lock();
      if (!*server || !(*server)->open_to_network()) return std::unexpected(render(TextCode::RelayAccessOff));
    }
    return inner(std::move(content), cancel);
  };
  // The port the phone server really listens on (the configured one may have been taken, and the server
  // then bound another); nothing while it is stopped, or while it hosts plugin pages alone on loopback:
  // phone access is off then, for the relay's callers as for the local network.
  deps.local_port = [mobile]() -> std::optional<std::uint16_t> {
    auto server = mobile->server->lock();
    if (!*server || !(*server)->open_to_network()) return std::nullopt;
    return (*server)->port();
  };
  // The relayed connections reach it within the process, on the tunnel's strand.
  deps.local_serve = [mobile](net::LocalStream stream) {
    auto server = mobile->server->lock();
    return *server && (*server)->open_to_network() && (*server)->serve_tunnel(std::move(stream));
  };
  auto host = std::make_shared<relay::RelayHost>();
  host->config_path = deps.config_path;
  host->service = std::make_shared<relay::RelayService>(std::move(deps));
  return host;
}

void register_relay_client_commands(CommandRegistry& registry, std::shared_ptr<relay::RelayHost> host) {
  registry.add_typed<NoArgs>("relay_client_status", [host](NoArgs) {
    return RecordAnswer<relay::status_fields::kStatusRec>{relay::relay_client_status(*host)};
  });
  // Each answers its message, or the refusal's words.
  registry.add_typed<EnabledArgs>("relay_client_set_enabled",
                                  [host](EnabledArgs a) { return relay::relay_client_set_enabled(*host, a.enabled); });
  registry.add_typed<NodeArgs>("relay_client_update_node", [host](NodeArgs a) {
    return relay::relay_client_update_node(*host, a.url, a.token, a.publicUrl);
  });
  registry.add_typed<NoArgs>("relay_client_reset_official", [host](NoArgs) { return relay::relay_client_reset_official(*host); });
  registry.add_typed<NoArgs>("relay_caller_token_rotate", [host](NoArgs) { return relay::relay_caller_token_rotate(*host); });
}

}  // namespace velkor::shell
