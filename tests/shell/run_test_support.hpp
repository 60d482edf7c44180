#pragma once
// What the run-service tests share: a home without proxy settings, an application over a real
// database file in it, and a model configuration that points at the loopback model server.

#include <memory>
#include <optional>
#include <string>

#include "app/application.hpp"
#include "store/db.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"

namespace velkor::app::testing {}
namespace velkor::shell::testing {
using namespace velkor::app;
using namespace velkor::app::testing;

// The application over `where` (the default places when none) with a database in `home`, no proxy in reach.
inline std::unique_ptr<Application> state_with_database(velkor::testing::TempHome& home,
                                                        std::optional<config::ConfigLocation> where = std::nullopt) {
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
    home.env().set(v, std::nullopt);
  }
  Services services = where ? Services::create(std::move(*where)) : Services::create();
  services.database = std::make_shared<store::Database>(store::DatabaseOptions{.path = home.root() / "velkor.db"});
  return std::make_unique<Application>(std::move(services));
}

inline std::string mock_model_config(const velkor::testing::MockModelServer& server) {
  return "model = \"mock-model\"\n\n[[providers]]\nname = \"local\"\nprovider_type = \"custom\"\napi_key = \"k\"\n"
         "base_url = \"" + server.base_url() + "\"\n\n[[providers.models]]\nid = \"mock-model\"\n";
}

}  // namespace velkor::shell::testing
