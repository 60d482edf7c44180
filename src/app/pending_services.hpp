#pragma once
// Stand-ins for the values the application's components hold whose owners have not landed yet: the
// session, execution and runtime sub-states of the run service's own state. Each offers exactly what the
// components and their users need today, under the name and signature the real one will have, so
// replacing a stand-in means deleting it here and including (or aliasing) the real type; the components'
// code does not change.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/automation_gate.hpp"
#include "core/signals.hpp"
#include "core/tool_permissions.hpp"
#include "session/session_text.hpp"
#include "app/llama_config.hpp"
#include "speech/state.hpp"
#include "tools/registry.hpp"
#include "utils/cancel.hpp"

namespace velkor::app {

// The model-visible tools are the real registry.
using ToolRegistry = tools::ToolRegistry;

// The speech recognizer cache and the dictation session slot; both empty at start.
using SpeechState = speech::SpeechState;


}  // namespace velkor::app
namespace velkor::runtime {
class Runtime;
class WorkflowAgent;
}
namespace velkor::app {

// The leader's agent runtime (built by the run service, app/run/) and the workflow-design agent,
// built when a run needs them. The runtime is held by a shared pointer only so that this header needs no
// runtime headers; exactly one slot or one run owns it at a time.
// Each carries the count of refine prompts its conversation has raised, which travels with the agent.
struct LeaderRuntime {
  std::shared_ptr<runtime::Runtime> runtime;
  std::uint32_t refine_prompts = 0;
};
struct WorkflowAgent {
  std::shared_ptr<runtime::WorkflowAgent> agent;
  std::uint32_t refine_prompts = 0;
};

// The last recorded submission and the backup of the active conversation.
struct SessionState {
  // The message that started the current (or last failed) run, its images and send id.
  std::string instruction;
  std::vector<std::string> instruction_images;
  std::optional<std::string> instruction_send_id;
  // The active conversation's Session as JSON text, taken before a run that continues it (it shares the
  // conversation's kept text, so keeping it costs nothing beside the conversation).
  std::optional<session::SessionText> backup;
};

// The session shelf.
struct ShelfState {};

// The knowledge index, loaded on first use.
struct KnowledgeIndex {};

// A run to be retried: the conversation to resume (Session JSON), the model connection it ran with and
// the user's message.
struct PendingRetry {
  std::string backup;
  LlamaConfig config;
  std::string message;
};

inline constexpr std::size_t kFinishedSendIdsKept = 256;

// Per-run bookkeeping of message submission.
struct ExecutionState {
  std::optional<PendingRetry> pending_retry;
  // Send ids of finished submissions, oldest first; a repeated send id is how a resent message is told
  // from a new one, so only the newest are worth keeping.
  std::deque<std::string> finished_send_ids;
  std::shared_ptr<KnowledgeIndex> knowledge_index;

  void remember_finished_send_id(std::string id) {
    if (finished_send_ids.size() >= kFinishedSendIdsKept) finished_send_ids.pop_front();
    finished_send_ids.push_back(std::move(id));
  }
};

}  // namespace velkor::app
