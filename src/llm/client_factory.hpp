#pragma once
// Turns the model configuration into ready model clients: finds the segment, its built-in provider and the
// protocol of the model, and builds the matching transport. The factory holds only where the configuration
// comes from, so every client reflects the configuration at the time it is made.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "config/model_registry.hpp"
#include "llm/client.hpp"

namespace velkor::config {
class ConfigSource;
}

namespace velkor::llm {

class OpencodeSession;
class Provider;

// The wire protocol a client of `model` speaks: its entry's "transport" when set, else the provider's for
// that model. `entry` may be null (no entry of that id).
TransportKind transport_kind_of(const Provider& provider, std::string_view model, const config::ModelEntry* entry);

class ClientFactory {
 public:
  // A fixed configuration.
  explicit ClientFactory(config::ModelRegistry registry);
  // The source's snapshot at the time each client is made (null: no configuration, and no client).
  static ClientFactory from_files(std::shared_ptr<const config::ConfigSource> source);
  // Configuration text, parsed again for every client.
  static ClientFactory from_text(std::string text);

  [[nodiscard]] Result<config::ModelRegistry> registry() const;

  // The installation's OpenCode Go session, whose id the clients of that provider send; without one
  // they send none. The application's services hold it.
  void set_opencode_session(std::shared_ptr<const OpencodeSession> session) { opencode_ = std::move(session); }
  const std::shared_ptr<const OpencodeSession>& opencode_session() const { return opencode_; }

  // The client of `model` (exact id) in the first segment named `provider`.
  [[nodiscard]] Result<std::shared_ptr<ApiClient>> create_client_for(std::string_view provider, std::string_view model) const;
  // The client of the main model binding.
  [[nodiscard]] Result<std::shared_ptr<ApiClient>> create_main_client() const;
  Result<std::shared_ptr<ApiClient>> build_client(const config::ModelRegistry& registry,
                                                  const config::ProviderConfig& segment, std::string_view model) const;

 private:
  struct FromFiles {
    std::shared_ptr<const config::ConfigSource> source;
  };
  ClientFactory() = default;
  std::variant<FromFiles, config::ModelRegistry, std::string> source_;
  std::shared_ptr<const OpencodeSession> opencode_;
};

}  // namespace velkor::llm
