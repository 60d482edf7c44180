#include "app/interaction/refine_filter.hpp"

namespace velkor::app::interaction {

bool RefineStreamFilter::passes(const agent::VelkorEvent& event) {
  namespace ev = agent::events;
  return std::holds_alternative<ev::LlmTextDelta>(event) || std::holds_alternative<ev::ToolCallStart>(event) ||
         std::holds_alternative<ev::ToolCallEnd>(event) || std::holds_alternative<ev::SecurityCheck>(event) ||
         std::holds_alternative<ev::PromptTimeout>(event) || std::holds_alternative<ev::UserInputRequest>(event) ||
         std::holds_alternative<ev::ExecutionPaused>(event);
}

void RefineStreamFilter::emit(const agent::VelkorEvent& event) {
  if (inner_ && passes(event)) inner_->emit(event);
}

}  // namespace velkor::app::interaction
