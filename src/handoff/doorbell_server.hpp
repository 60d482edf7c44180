#pragma once
// The hand-off doorbell: a small HTTP server on 127.0.0.1 that external agents ring from their shells (the
// program's own `task` sub-command) to report on a task, or to have a brief handed to an agent.
//   GET  /handoff/health     no token; {"status":"ok","service":"handoff-doorbell"}
//   POST /handoff            a report: queued for the leader, applied to the agent's board; done and blocked
//                            wake the leader
//   POST /handoff/dispatch   prepares a hand-off and answers its contract
// Both POST routes take the agent's own token in `X-Handoff-Token`, checked against the agent named by the
// report's id or the dispatch's `agent`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "handoff/agent_dir.hpp"
#include "handoff/deliverables.hpp"
#include "handoff/doorbell.hpp"
#include "handoff/hidden_agents.hpp"

namespace velkor {
class Runtime;
class BlockingPool;
}  // namespace velkor

namespace velkor::handoff {

struct DoorbellHost {
  std::shared_ptr<HandoffDoorbell> bell;
  std::shared_ptr<const HandoffPlaces> places;
  // The application's hidden agents, for showing one again when it reports; empty: none.
  std::optional<HiddenAgents> hidden;
  // Starts a leader round with the wake text, or defers it while one runs; empty: nobody to wake.
  std::function<void(std::string wake)> wake;
};

// Bodies larger than this are refused; a request must arrive whole within kRequestLimit.
inline constexpr std::size_t kDoorbellBodyLimit = std::size_t{1} << 20;
// Admission, as the phone server's (net/admission.hpp): connections still sending their request count
// against their address's share and the doorbell's budget; at its share, an address's newest connection
// takes the place of its oldest (which is cut), so a flood of idle or held connections never keeps a
// report or a health check out. A connection whose request arrived whole counts apart until it is answered.
inline constexpr std::size_t kDoorbellConnections = 256;  // one address's share
inline constexpr std::size_t kDoorbellReading = 512;      // all addresses
inline constexpr std::size_t kDoorbellAnswering = 512;
// Connections open at all: beyond this, later clients wait in the listen queue until one ends.
inline constexpr std::size_t kDoorbellOpenLimit = 1024;
// How long accepting pauses after an error (out of descriptors, say) before it tries again.
inline constexpr std::chrono::milliseconds kDoorbellAcceptRetry{200};

class DoorbellServer {
 public:
  // Binds 127.0.0.1:`port` (another port the system picks when that one is taken), records the bound port
  // in the doorbell and serves on the runtime; the effects of a report run on the blocking pool. Nothing when
  // no port can be had: the doorbell then stays unbound, and the rest of the program is unaffected.
  static std::shared_ptr<DoorbellServer> start(Runtime& runtime, BlockingPool& pool, DoorbellHost host,
                                               std::uint16_t port = kDoorbellPort);
  ~DoorbellServer();
  std::uint16_t port() const;
  // Whether it still accepts, and the accepts that failed since the start (for status and tests).
  bool serving() const;
  std::uint64_t accept_failures() const;
  std::size_t open_connections() const;
  // Stops accepting; requests under way end with their connection.
  void stop();

  struct Impl;

 private:
  // start() without turning what cannot be made into an unbound doorbell.
  static std::shared_ptr<DoorbellServer> start_serving(Runtime& runtime, BlockingPool& pool, DoorbellHost host,
                                                       std::uint16_t port);
  explicit DoorbellServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// What a report of `kind` tells the leader when it wakes it: the fixed instruction, and a warning when the
// workspace's HEAD moved since the hand-off.
std::string wake_text(const std::optional<HeadAudit>& audit, std::string_view id);

}  // namespace velkor::handoff
