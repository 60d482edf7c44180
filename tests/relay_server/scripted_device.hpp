#pragma once
// A desktop as the relay sees it, scripted, for the relay's own tests: its task channel or its tunnel over
// the project's client WebSocket on a runtime of its own. It records every text the relay sends, answers
// "open" with "ready" (unless told not to), and a request it has read whole with `answer`; it can also be
// made to send anything at all. What the real desktop does is tested against the real relay client
// (tests/relay/relay_service_test.cpp); this stand-in says only how the relay treats what a device sends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkor {
class Runtime;
}

namespace velkor::relay_server::testing {

struct DeviceScript {
  std::uint16_t port = 0;  // the relay's device side
  std::string path = "/ws/tunnel";
  std::string id;
  std::string token;
  bool ready = true;
  // The bytes answering a tunnel's request once its head has come whole ("\r\n\r\n"); none: no answer.
  std::function<std::string(const std::string& request)> answer;
  bool close_after_answer = true;
  // On the task channel: the answer to a task's content, as the desktop writes it; none: no answer.
  std::function<std::optional<std::string>(const std::string& task_id, const std::string& content)> task;
};

class ScriptedDevice {
 public:
  // Connects (bounded); status() tells how the upgrade went.
  ScriptedDevice(Runtime& runtime, DeviceScript script);
  ~ScriptedDevice();
  ScriptedDevice(const ScriptedDevice&) = delete;
  ScriptedDevice& operator=(const ScriptedDevice&) = delete;

  // 101 when connected, the relay's status when it refused, 0 when nothing answered.
  int status() const;
  void send(std::string text);
  // Every text the relay sent, in order.
  std::vector<std::string> received() const;
  // The bytes each tunnel id carried to this device.
  std::map<std::string, std::string> requests() const;
  // The relay ended the connection.
  bool closed() const;
  // Waits (bounded) until `done` holds of what was received.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct State;

 private:
  Runtime& runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace velkor::relay_server::testing
