#pragma once
// The seam between the provider-neutral agent and the wire protocols. A Transport speaks one protocol to
// one provider and model through one call: the request, a stop token and an event sink. The call runs on the
// calling thread, emits every event as its bytes arrive, and ends with Done on success; a stop request ends
// it promptly with the cancelled error, whatever it was waiting for.

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "llm/assistant_event.hpp"
#include "utils/error.hpp"

namespace velkor::llm {

// Receives one event at a time, in answer order, never concurrently for one call, on the calling thread.
using EventCallback = std::function<void(AssistantEvent)>;

class Transport {
 public:
  virtual ~Transport() = default;

  // The one model call.
  [[nodiscard]] virtual Status call(const MessageRequest& request, std::stop_token stop, const EventCallback& on_event) const = 0;

  virtual std::string_view provider_name() const = 0;
  virtual std::string_view model() const = 0;
  virtual std::optional<ProviderKind> provider_kind() const = 0;
  // Whether the wire protocol carries sound in a request (an audio part of a user message).
  virtual bool takes_audio_input() const { return false; }
};

// The call's events in a list, for callers that want the whole answer at once. A Restart drops what came
// before it, so the list is the answer of the attempt that succeeded (notices stay).
[[nodiscard]] Result<std::vector<AssistantEvent>> collect(const Transport& transport, const MessageRequest& request,
                                            std::stop_token stop = {});

// Events of a list after applying Restart events: what a window would show at the end.
std::vector<AssistantEvent> without_restarted(std::vector<AssistantEvent> events);

}  // namespace velkor::llm
