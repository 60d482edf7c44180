#pragma once
// The time-outs and the clock of the transports: named defaults, replaceable in tests. Every wait is a
// silence (time without a byte), never a length: an answer that is still arriving is never cut.

#include <chrono>
#include <cstdint>
#include <memory>

#include "utils/clock.hpp"

namespace velkor::net {
class HttpClient;
}

namespace velkor::llm {

struct TransportTuning {
  // Pauses between attempts and the measure of content silence.
  const Clock* clock = &system_clock();
  std::chrono::milliseconds connect_timeout{10'000};
  // Wait for the response head of a streamed request at a remote endpoint.
  std::chrono::milliseconds first_response_timeout{60'000};
  // Local endpoints may load a model first: their first wait is at least the floor (or the configured
  // time-out when longer) and at most the ceiling; a silent local endpoint is asked again only while the
  // first waits of the call together stay within the ceiling.
  std::chrono::milliseconds local_timeout_floor{300'000};
  std::chrono::milliseconds local_timeout_ceiling{900'000};
  // After the response head, the wait for the body's first byte. A server that has answered is thinking,
  // not gone: its connection is kept (with notices) as the official clients keep it, within this bound,
  // instead of being dropped and asked again.
  std::chrono::milliseconds first_body_timeout{600'000};
  // Wait for each body chunk, and once the finish reason has been seen (only usage may still follow).
  std::chrono::milliseconds chunk_timeout{60'000};
  std::chrono::milliseconds after_finish_timeout{3'000};
  // Once the answer is complete ("[DONE]" or its protocol's end) the body's own end, normally already on
  // its way, is waited for this long so the connection can be reused; a server that holds the connection
  // open past it is left, and the answer ends.
  std::chrono::milliseconds after_done_timeout{100};
  // A wait for the first byte, and any silence after the head, is reported (a Notice) each time this much
  // more silence has passed.
  std::chrono::milliseconds silence_notice{10'000};
  // Content silence (bytes arrive, answer text does not) reported as a stall.
  std::chrono::milliseconds content_stall{60'000};
  // The client the transport's calls share, so its connections are reused between them. Null: the
  // transport makes one of its own (wire::with_http_client).
  std::shared_ptr<const net::HttpClient> http;
};

}  // namespace velkor::llm
