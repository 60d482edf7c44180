#pragma once
// The hand-off doorbell's state: its token and bound port, and the reports of external agents on the tasks
// the leader handed them, kept until a leader round takes them into its prompt. The reports are the
// external agent's words, not the user's: they reach the model only inside a section marked as untrusted
// outside content.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prompts_services.hpp"
#include "utils/error.hpp"

namespace velkor::handoff {

struct HandoffReport {
  std::string id;
  std::string status;  // "progress", "ready", "done", "blocked" or "cancelled"
  std::string summary;
  std::optional<std::string> report_path;
  std::string at;  // "%H:%M:%S" of its arrival, set when it is queued
};

// Terminal reports kept at most (the oldest is dropped first); of the others, the newest of each id.
inline constexpr std::size_t kDoorbellTerminalCap = 100;
inline constexpr std::size_t kReportIdChars = 64;
inline constexpr std::size_t kReportTextChars = 500;
inline constexpr std::uint16_t kDoorbellPort = 18771;

// The user message of a wake-up round: an instruction of our own, never the report's text.
inline constexpr std::string_view kHandoffWakeInstruction =
    "外部代理提交了新的完工/受阻报告（见下方门铃报告）。请核对报告与验收产物，并决定下一步。";

class HandoffDoorbell {
 public:
  // A fresh token: 32 lowercase hexadecimal digits, new at every program start.
  HandoffDoorbell();

  // Checks and normalises one report and queues it: "invalid status: {}", "empty id" or "empty summary"
  // refuse it. A second terminal report of one id is accepted and dropped: false then, true when queued.
  [[nodiscard]] std::expected<bool, std::string> push_event(HandoffReport report);
  // True while a done, blocked or cancelled report waits for a round.
  bool has_pending_terminal() const;
  // Takes every waiting report (terminal ones in arrival order, then the others by arrival time).
  std::vector<HandoffReport> drain();
  // The same as the prompt section; nothing when none waited.
  std::optional<std::string> drain_for_injection();

  // The token, the port the server bound (18771 until then) and whether it did.
  agent::DoorbellInfo doorbell_info() const;
  void set_bound_port(std::uint16_t port);
  // Each agent's contract carries a token of its own, a keyed hash of the start token and its name, so one
  // agent cannot report for another. Compared in constant time.
  std::string agent_token(std::string_view agent) const;
  bool verify_agent_token(std::string_view agent, std::string_view candidate) const;

 private:
  mutable std::mutex mutex_;
  std::string token_;
  std::optional<std::uint16_t> bound_port_;
  std::vector<HandoffReport> terminal_;
  std::map<std::string, HandoffReport> latest_;
  std::set<std::string> seen_terminal_;
};

// The prompt section for `reports`: the untrusted-content marker and header, then one line per report
// with the summary cleaned of hidden content, or withheld when it carries instructions aimed at the model.
std::string doorbell_section(const std::vector<HandoffReport>& reports);

}  // namespace velkor::handoff
