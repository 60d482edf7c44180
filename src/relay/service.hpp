#pragma once
// The relay client's two long-running loops (the task channel and the tunnel) and their supervisor: start
// when the configuration is enabled and complete, each loop connecting, running one connection to its end,
// reporting it through the back-off and trying again until stopped. The service owns the channel states.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "relay/config.hpp"
#include "relay/connection.hpp"
#include "relay/state.hpp"
#include "relay/task_channel.hpp"
#include "relay/tunnel.hpp"
#include "utils/clock.hpp"

namespace velkor {
class BlockingPool;
class Runtime;
}

namespace velkor::relay {

// The error a task gets when it arrives while the user has switched relay access off.
// How long stop() waits for each loop to end.
inline constexpr std::chrono::seconds kLoopStopWait{10};

struct RelayServiceDeps {
  Runtime* runtime = nullptr;
  // Where tasks run (their handler blocks until the agent's run ends).
  std::shared_ptr<BlockingPool> pool;
  std::filesystem::path config_path = relay::config_path();
  TaskHandler handle_task;
  LocalPort local_port;
  // When given, relayed connections reach the phone server within the process (see LocalServe).
  LocalServe local_serve;
  DialOptions dial;
  TunnelLimits tunnel;
  const Clock* clock = &system_clock();
};

class RelayService {
 public:
  explicit RelayService(RelayServiceDeps deps);
  // stop()
  ~RelayService();
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Starts both loops when the saved configuration is enabled and complete; nothing while they run.
  void spawn();
  // Ends both loops and waits for them (bounded), then marks both channels disabled. Nothing when none
  // run. Not from a runtime worker.
  void stop();
  bool running() const;

  RelayConnState state() const { return store_->get(); }
  RelayStateStore& store() { return *store_; }
  const RelayServiceDeps& deps() const { return deps_; }

 private:
  struct Loops;
  RelayServiceDeps deps_;
  // Shared with the loops, which may outlive a stop that gave up waiting for them.
  std::shared_ptr<RelayStateStore> store_ = std::make_shared<RelayStateStore>();
  mutable std::mutex mutex_;
  std::shared_ptr<Loops> loops_;
};

}  // namespace velkor::relay
