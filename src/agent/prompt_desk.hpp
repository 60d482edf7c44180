#pragma once
// The run's prompt desk: what a run has asked the user and the answers on their way back. Security prompts
// with their answers, the tools approved for a conversation and the requests for input form one book;
// the filed approvals and the tickets of the desktop actions waiting on theirs form another (a desktop
// answer takes its record and its ticket in one step); the pause answers a third. Each has its own lock,
// none of them the run signals' lock: a prompt answered never waits on the stage or the append queue, nor
// they on it. Answers recorded here wake the runs waiting for them (answer_wait.hpp).
//
// One desk per run signals cell, reached through the handle (prompt_desk below). The operations are those
// of pending_approvals.hpp, pending_requests.hpp, desktop_approval.hpp and pause.hpp; only their own files
// and tests look inside.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "agent/answer_wait.hpp"
#include "agent/desktop_approval.hpp"
#include "agent/pause.hpp"
#include "agent/pending_approvals.hpp"
#include "agent/pending_requests.hpp"
#include "core/signals.hpp"
#include "utils/clock.hpp"
#include "utils/locked.hpp"

namespace velkor::agent {

using PromptInstant = Clock::Steady::time_point;

struct RecordedSecurityAnswer {
  bool approved = false;
  PromptInstant recorded_at;
};

// An answer a front door gave to a prompt, kept a while after it was taken.
struct SettledAnswer {
  bool approved = false;
  bool for_conversation = false;
  PromptInstant answered_at;
};

struct OpenInput {
  PromptInstant opened_at;
  std::optional<std::string> answer;
  std::optional<PendingInput> request;  // the request as filed through user_input::add
  bool cancelled = false;               // refused; `answer` is empty then
};

struct ApprovalBook {
  std::unordered_map<std::string, std::unordered_set<std::string>> session_approvals;  // by conversation id
  std::unordered_map<std::string, RecordedSecurityAnswer> security_answers;            // by action id
  std::unordered_map<std::string, OpenInput> user_inputs;                              // by action id
  std::unordered_map<std::string, SecurityPrompt> security_prompts;                    // by action id
  std::unordered_map<std::string, SettledAnswer> settled_answers;                      // by action id
};

struct StoredApproval {
  PendingApproval approval;
  PromptInstant stored_at;
};

struct ApprovalShelf {
  std::unordered_map<std::string, StoredApproval> pending;  // by action id
};

struct FiledRequests {
  ApprovalShelf shelf;
  desktop_approval::DesktopApprovalState desktop;
};

// Answers have no expiry: one stays until a wait for its id consumes it.
struct PauseStore {
  std::optional<std::string> action_id;
  std::unordered_map<std::string, PauseDecision> pending;
};

struct PromptDesk {
  RwLocked<ApprovalBook> book;
  RwLocked<FiledRequests> filed;
  RwLocked<PauseStore> pauses;
  std::shared_ptr<AnswerWaits> waits = std::make_shared<AnswerWaits>();
};

// The desk of the signals' cell, made empty on first use.
PromptDesk& prompt_desk(const SharedSignals& signals);

namespace approval {
// For callers that decide about a record and their own state under one hold of the filed requests' lock:
// the record under the id and the instant it was filed (stale records swept first), and its removal.
struct FiledApproval {
  const PendingApproval* approval = nullptr;
  PromptInstant filed_at{};
};
std::optional<FiledApproval> find_locked(ApprovalShelf& shelf, std::string_view action_id, PromptInstant now);
bool remove_locked(ApprovalShelf& shelf, std::string_view action_id);
}  // namespace approval

}  // namespace velkor::agent
