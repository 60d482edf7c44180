#include "src/commands/mobile_server.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "app/appearance.hpp"
#include "app/phone_door.hpp"
#include "app/services.hpp"
#include "app/workflows.hpp"
#include "app/run/run_service.hpp"
#include "core/command_registry.hpp"
#include "mobile/lifecycle.hpp"
#include "mobile/relay_view.hpp"
#include "src/window/asset_table.hpp"
#include "utils/data_folder.hpp"
#include "wfengine/engine.hpp"

namespace velkor::shell {
using namespace velkor::app;

namespace {

// The phone server's state as the settings page reads it.
struct PhoneServerStatus {
  static constexpr std::string_view kCommandTypeName = "MobileServerStatus";
  mobile::MobileServerStatus status;

  friend void to_json(Json& j, const PhoneServerStatus& a) { j = mobile::to_json(a.status); }
};
using StatusResult = std::expected<PhoneServerStatus, std::string>;

struct StartArgs {
  std::optional<std::uint16_t> port;
  static constexpr auto kArgs = std::tuple{command_arg("port", &StartArgs::port)};
};

struct PasswordArgs {
  std::string password;
  static constexpr auto kArgs = std::tuple{command_arg("password", &PasswordArgs::password)};
};

std::optional<mobile::EmbeddedAsset> embedded_frontend_file(std::string_view rel) {
  auto asset = window::frontend_assets().find("/" + std::string(rel));
  if (!asset) return std::nullopt;
  auto bytes = window::decompress(*asset);
  if (!bytes) return std::nullopt;
  return mobile::EmbeddedAsset{std::move(*bytes), std::string(asset->mime)};
}

}  // namespace

std::shared_ptr<mobile::MobileHost> make_mobile_host(const Services& services, const SharedSignals& signals,
                                                     const EventHub& events,
                                                     const Workflows& workflows, PhoneDoor& phone,
                                                     Appearance& appearance, std::shared_ptr<run::RunService> runs) {
  auto host = phone.open_host();
  const auto folder = services.folder;
  host->runtime = services.runtime.get();
  // While the server runs, the application's events reach its phones.
  host->join_events = [hub = events](std::shared_ptr<mobile::EventChannel> channel) {
    return join_phone_channel(hub, std::move(channel));
  };
  const auto relay_path = folder->config() / "relay_client.json";
  host->options = [&services, &appearance, folder, relay_path] {
    mobile::MobileServerOptions options;
    options.pool = services.blocking_pool;
    options.relay = [relay_path] { return mobile::load_relay_view(relay_path); };
    options.files.workspace_root = folder->workspace_root();
    options.files.apps_root = folder->plugin_root() / "apps";
    options.files.embedded = embedded_frontend_file;
    options.files.relay_device_id = [relay_path] { return mobile::load_relay_view(relay_path).device_id; };
    options.files.theme = [&appearance] {
      const ThemeSnapshot snapshot = appearance.theme();
      return mobile::ThemeView{.base = snapshot.base, .overrides = snapshot.overrides};
    };
    return options;
  };
  host->fill_ctx = [signals, &workflows, runs](mobile::MobileCtx& ctx) {
    ctx.history_count = [runs]() -> std::expected<std::size_t, std::string> {
      auto history = runs->chat_history();
      if (!history) return std::unexpected(history.error().text);
      return history->size();
    };
    ctx.execution_stage = [signals] { return signals.execution_stage(); };
    ctx.subscribe_workflow = [engine = workflows.engine()]() -> std::optional<workflow::EventBus::Subscription> {
      return engine->events().subscribe();
    };
  };
  return host;
}

void register_mobile_server_commands(CommandRegistry& registry, std::shared_ptr<mobile::MobileHost> host) {
  registry.add_typed<StartArgs>("mobile_server_start", [host](StartArgs a) -> StatusResult {
    auto status = mobile::command_start(*host, a.port);
    if (!status) return std::unexpected(status.error());
    return PhoneServerStatus{std::move(*status)};
  });
  registry.add_typed<NoArgs>("mobile_server_ensure", [host](NoArgs) -> StatusResult {
    auto status = mobile::command_ensure(*host);
    if (!status) return std::unexpected(status.error());
    return PhoneServerStatus{std::move(*status)};
  });
  registry.add_typed<NoArgs>("mobile_server_stop", [host](NoArgs) -> std::expected<void, std::string> {
    if (auto stopped = mobile::command_stop(*host); !stopped) return std::unexpected(stopped.error());
    return {};
  });
  registry.add_typed<NoArgs>("mobile_server_status",
                             [host](NoArgs) { return PhoneServerStatus{mobile::current_status(*host)}; });
  registry.add_typed<NoArgs>("mobile_token_regenerate", [host](NoArgs) { return mobile::regenerate_token(*host); });
  registry.add_typed<PasswordArgs>("mobile_password_set", [host](PasswordArgs a) -> std::expected<void, std::string> {
    if (auto set = mobile::set_password(*host, a.password); !set) return std::unexpected(set.error());
    return {};
  });
}

}  // namespace velkor::shell
