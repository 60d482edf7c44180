#pragma once
// The model hub of a test's program: a loopback port that refuses every connection, named as the hub the
// program's embedder and vision files are fetched from, so a program a test builds with every command never
// asks the public hubs for its models (their fetch fails at once and is tried again only after its back-off).

#include <string>

#include "src/commands/preload.hpp"
#include "support/refusing_port.hpp"
#include "support/temp_env.hpp"

namespace velkor::shell::testing {

class LoopbackModelHub {
 public:
  // Names the hub in `home`'s environment until `home` ends.
  explicit LoopbackModelHub(velkor::testing::TempHome& home) {
    home.env().set(preload::kModelHubEnv, "http://127.0.0.1:" + std::to_string(port_.port()));
  }

 private:
  velkor::testing::RefusingPort port_;
};

}  // namespace velkor::shell::testing
