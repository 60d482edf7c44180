#pragma once
// The attempts of one model call, the same for every protocol: the request goes out, the reply is decoded
// as it arrives, and failures are retried the same way everywhere (429 and 5xx with back-off or the
// server's Retry-After, dropped connections, a silent server), with the proxy of the environment as the
// fall-back of a failed direct connection. A retried attempt after shown output emits Restart first; a stop
// request ends the call with the cancelled error at any point.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "core/model_types.hpp"
#include "llm/transport.hpp"
#include "llm/transports/reply_decoder.hpp"
#include "llm/transports/tuning.hpp"
#include "net/http_client.hpp"

namespace velkor::llm::wire {

inline constexpr std::uint32_t kCallAttempts = 4;
// A whole JSON answer larger than this fails the call.
inline constexpr std::size_t kMaxWholeAnswerBytes = 64u << 20;
// The shortest pause before a request is asked again, whatever the server asked for: the first of the
// call's own back-off steps.
inline constexpr std::chrono::seconds kRetryFloor{2};
// The longest Retry-After a call waits out. A server that asks for longer ends the call at once, with the
// time it named: a request before then would only be refused again.
inline constexpr std::chrono::seconds kMaxRetryAfter{120};
// The longest Retry-After read as meant: a server that asks for more than thirty days says nothing a user
// could wait for (a count of years, a date in another century), and the header is set aside as nonsense.
inline constexpr std::chrono::seconds kRetryAfterLongest{30 * 24 * 3600};

struct LiveCall {
  TransportKind kind = TransportKind::ChatCompletions;
  std::string url;
  net::HttpHeaders headers;
  // Points into the request being sent, which outlives the call.
  net::PiecedBody body;
  // The longest wait for the response head (it covers the model's thinking time of a non-streamed answer).
  std::chrono::milliseconds first_byte_wait{0};
  // A local endpoint: a first-byte time-out is not retried.
  bool local = false;
  DecodeOptions decode;
  std::size_t key_length = 0;  // for the log line of a refused key (never the key)
  std::string provider;        // for log lines
  std::string model;
};

// Takes the call whole: its body is moved into the request, not copied.
[[nodiscard]] Status run_live_call(LiveCall call, const TransportTuning& tuning, std::stop_token stop,
                     const EventCallback& on_event);

// The first-byte wait of a call to `base_url`.
std::chrono::milliseconds first_byte_wait(const TransportTuning& tuning, bool local, std::uint64_t timeout_secs,
                                          bool streamed);

// A Retry-After value in either form of RFC 9110: delay-seconds, or an HTTP-date less `now` (0 once it has
// passed). Nothing when the header is absent, is neither form or asks for more than kRetryAfterLongest.
std::optional<std::chrono::seconds> retry_after(const net::HttpHeaders& headers, Clock::Wall::time_point now);

// The provider's message in an error body ({"error": {"message": ...}}, {"error": "..."}, {"message": ...}),
// else the body itself, cut; bytes that are not UTF-8 shown as U+FFFD.
std::string error_body_message(std::string_view body);
// The provider's own code of an error body ("error.code", else "error.type"); empty when it names none.
std::string error_body_code(std::string_view body);
// Whether a provider's error code says the input is longer than the model takes.
bool is_context_length_code(std::string_view code);

}  // namespace velkor::llm::wire
