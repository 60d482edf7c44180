#pragma once
// The seam between the provider-neutral agent and the wire protocols. A Transport speaks one protocol to
// one provider and model. Calls run on the calling thread (an agent run's own thread) and block until the
// answer is complete; a caller that wants to give up early sets its CancelFlag, which aborts the transfer.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/model_types.hpp"
#include "llm/assistant_event.hpp"
#include "utils/cancel.hpp"
#include "utils/error.hpp"

namespace velkor::llm {

// Receives one event at a time, in answer order, never concurrently for one call.
using EventCallback = std::function<void(AssistantEvent)>;
using StreamResult = Result<std::vector<StreamEvent>>;

class Transport {
 public:
  virtual ~Transport() = default;

  // One complete call; cannot be cancelled.
  virtual StreamResult stream(MessageRequest request) const = 0;
  virtual StreamResult stream_with_cancellation(MessageRequest request, const CancelFlag& cancel) const = 0;
  // Hands the answer to `on_event`. The default runs stream_with_cancellation and forwards every
  // converted event in order (nothing on failure).
  virtual Status stream_with_emitter(MessageRequest request, const CancelFlag& cancel, EventCallback on_event) const;

  virtual std::string_view provider_name() const = 0;
  virtual std::string_view model() const = 0;
  virtual std::optional<ProviderKind> provider_kind() const = 0;
};

// A flag that is never set, for calls made without one.
const CancelFlag& never_cancelled();

}  // namespace velkor::llm
