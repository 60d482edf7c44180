/*
 * Builds the inputs of a transport test and gathers its output. Tuning, endpoint configuration and
 * request go into a transport. The events coming back are appended to one vector through a
 * callback, then filtered by type or reduced to a string of names. Collection takes no lock, so
 * events must arrive on one thread at a time and be read afterwards.
 */
#pragma once
// Shared pieces of the transport tests: transports pointed at the mock model server with short waits and
// a fake clock, and event collection.

#include <mutex>
#include <string>
#include <vector>

#include "llm/transports/anthropic.hpp"
#include "llm/transports/chat_completions.hpp"
#include "llm/transports/reply_decoder.hpp"
#include "llm/transports/responses.hpp"
#include "support/fake_clock.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"

namespace velkor::llm::testing {

using namespace std::chrono_literals;
using velkor::testing::FakeClock;
using velkor::testing::MockAnswer;
using velkor::testing::MockModelServer;
using velkor::testing::MockReply;
using velkor::testing::MockToolCall;
using velkor::testing::MockUsage;
using velkor::testing::WireProtocol;

// Waits short enough for tests; the mock's stalls are longer than these.
inline TransportTuning quick_tuning(const Clock& clock) {
  TransportTuning t;
  // Only the address is kept, so the clock must outlive whatever uses this tuning.
  t.clock = &clock;
  t.connect_timeout = 2000ms;
  t.first_response_timeout = 300ms;
  t.local_timeout_floor = 300ms;
  t.local_timeout_ceiling = 1200ms;
  t.chunk_timeout = 300ms;
  t.after_finish_timeout = 150ms;
  return t;
}

inline ChatCompletionsConfig chat_config(const std::string& base_url) {
  ChatCompletionsConfig c;
  c.provider_name = "custom";
  c.segment_name = "";
  c.base_url = base_url;
  c.api_key = "sk-test-key-1234567890";
  c.model = "mock-model";
  c.timeout_secs = 0;
  c.provider_kind = ProviderKind::Custom;
  return c;
}

// Collects what an emitter receives.
struct Collected {
  std::vector<AssistantEvent> events;
  EventCallback callback() {
    // The callback captures this object's address; keep the Collected alive and in place for as
    // long as an emitter may call it.
    return [this](AssistantEvent e) { events.push_back(std::move(e)); };
  }
  template <typename T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  std::string text() const {
    std::string out;
    // Other events between two deltas are skipped, so this shows the joined text but not where it
    // was interrupted.
    for (const auto& t : of<stream::TextDelta>()) out += t.text;
    return out;
  }
};

template <typename T, typename Events>
std::vector<T> only(const Events& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
  return out;
}

// The variant names of a list, for order checks: "TextDelta,ToolUse,Done".
template <typename Events>
std::string kinds(const Events& events) {
  // Indexed by the variant's index(), so names must follow the order of its alternatives, and a
  // new alternative needs its name here.
  static constexpr const char* kNames[] = {"TextDelta", "Reasoning", "ToolUse",  "ImageUrl", "Usage",
                                           "Done",      "Cancelled", "Notice",   "Salvaged", "Restart"};
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ',';
    out += kNames[e.index()];
  }
  return out;
}

inline MessageRequest user_request(std::string text, bool stream = true) {
  MessageRequest r;
  r.messages.push_back(Json{{"role", "user"}, {"content", std::move(text)}});
  r.stream = stream;
  return r;
}

}  // namespace velkor::llm::testing
