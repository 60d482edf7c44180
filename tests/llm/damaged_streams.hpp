#pragma once
// Damaged and unusual model streams, one table for every protocol: the transports' own table test plays it
// live and whole, and the npm comparison plays it to the official clients beside ours. A row says how the
// mock server answers (rendered for each protocol) and how our call must end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/assistant_event.hpp"
#include "llm/transport.hpp"
#include "llm/transports/tuning.hpp"
#include "support/mock_model_server.hpp"

namespace velkor::llm::testing {

struct Protocol {
  const char* name;
  velkor::testing::WireProtocol wire;
  TransportKind kind;
};

inline constexpr Protocol kProtocols[] = {
    {"chat", velkor::testing::WireProtocol::ChatCompletions, TransportKind::ChatCompletions},
    {"responses", velkor::testing::WireProtocol::Responses, TransportKind::Responses},
    {"messages", velkor::testing::WireProtocol::Messages, TransportKind::Anthropic}};

// A transport of the protocol to the mock server, with the total limit `timeout_secs` (0: none).
std::unique_ptr<Transport> transport_to(const velkor::testing::MockModelServer& server, const Protocol& p,
                                        const TransportTuning& tuning, std::uint64_t timeout_secs = 0);

enum class Outcome { Success, Salvaged, Failure };

// The provider's words in the rows' error replies: whoever reports the error must pass them on.
inline constexpr std::string_view kStreamErrorText = "quota exceeded";
inline constexpr std::string_view kBusyText = "slow down";

// The waits a row's server makes. Our transports give up on a silence after their idle limit; a client
// without one waits it out, so a comparison with such clients shortens them.
struct StreamTimings {
  std::chrono::milliseconds silence{3000};
  std::uint32_t retry_after_secs = 3;
};

struct StreamCase {
  const char* id;    // short, for printed tables
  const char* name;  // what the row shows
  // The replies of one protocol, in the order they are asked for; the whole-reply path decodes the first.
  std::function<std::vector<velkor::testing::MockReply>(const Protocol&)> replies;
  Outcome outcome;
  std::string expect;  // Success and Salvaged: the text; Failure: a part of the error text
  std::size_t requests = 1;
  bool live_only = false;
  std::string tool_arguments;  // when set, the one tool call's arguments
  std::optional<stream::FinishReason> finish;
  std::optional<std::chrono::seconds> waited;  // the pauses between attempts add up to this
  // The messages protocol's text where it differs from `expect` (it carries no refusal text).
  std::optional<std::string> messages_expect;
  // The messages protocol's finish where it differs from `finish` (its one stop reason for a filter is
  // "refusal").
  std::optional<stream::FinishReason> messages_finish;

  const std::string& expected_text(const Protocol& p) const {
    return p.wire == velkor::testing::WireProtocol::Messages && messages_expect ? *messages_expect : expect;
  }
  std::optional<stream::FinishReason> expected_finish(const Protocol& p) const {
    return p.wire == velkor::testing::WireProtocol::Messages && messages_finish ? messages_finish : finish;
  }
};

std::vector<StreamCase> stream_cases(const StreamTimings& timings = {});

}  // namespace velkor::llm::testing
