#pragma once
// The task channel: one connection to the relay's /ws/device, over which remote callers' tasks arrive and are
// answered, one at a time in arrival order. The channel does not know the agent: it is given a handler.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "relay/connection.hpp"
#include "relay/state.hpp"
#include "utils/cancel.hpp"

namespace velkor {
class BlockingPool;
}

namespace velkor::relay {

// A task's answer: the result text, or the error text.
using TaskOutcome = std::expected<std::string, std::string>;
// Runs one task to its end on a blocking thread; the flag is set when the channel stops waiting for it.
using TaskHandler = std::function<TaskOutcome(std::string content, const CancelFlag& cancel)>;

// What a submission of the run service gave, in the terms the answer is chosen by.
struct SubmissionView {
  bool success = false;
  std::string message;
  bool rejected = false;
};
// The answer of a task whose submission gave `outcome` (a failure text or a response).
TaskOutcome answer_for(const std::expected<SubmissionView, std::string>& outcome);

// The task URL: the relay URL without trailing slashes, "/ws/device?device_id=" and the id as it stands.
std::string task_url(std::string_view relay_url, std::string_view device_id);

// Called on the loop's strand with the connection once it is up, and with null when the run ends, so that
// a shut-down can close it.
using ConnectionHook = std::function<void(RelayWs*)>;

// One run: connect, publish `connected`, answer tasks until the connection ends. Always ends with an error.
boost::asio::awaitable<ConnectError> connect_once(std::string url, std::string token, TaskHandler handler,
                                                  std::shared_ptr<BlockingPool> pool, RelayStateStore& store,
                                                  DialOptions dial, ConnectionHook hook);

}  // namespace velkor::relay
