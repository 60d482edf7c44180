#pragma once
// The time-outs and the clock of the transports: named defaults, replaceable in tests.

#include <chrono>

#include "utils/clock.hpp"

namespace velkor::net {
class HttpClient;
}

namespace velkor::llm {

struct TransportTuning {
  // Pauses between attempts and the measure of content silence.
  const Clock* clock = &system_clock();
  std::chrono::milliseconds connect_timeout{10'000};
  // Wait for the response head of a streamed chat-completions request at a remote endpoint.
  std::chrono::milliseconds first_response_timeout{60'000};
  // Local endpoints may load a model first: their waits never go below this.
  std::chrono::milliseconds local_timeout_floor{900'000};
  // Wait for each body chunk, and once the finish reason has been seen (only usage may still follow).
  std::chrono::milliseconds chunk_timeout{60'000};
  std::chrono::milliseconds after_finish_timeout{3'000};
  // Null: the process-wide client (its connections are reused between calls).
  const net::HttpClient* http = nullptr;
};

}  // namespace velkor::llm
