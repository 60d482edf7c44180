#pragma once
// The hand-off doorbell's queue: reports of external agents on the tasks the leader handed them, kept
// until a leader round takes them into its prompt. The reports are the external agent's words, not the
// user's: they reach the model only inside a section marked as untrusted outside content.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace velkor::shell::run {

struct HandoffReport {
  std::string id;
  std::string status;  // "done", "blocked", "cancelled", "progress" or "ready"
  std::string summary;
  std::optional<std::string> report_path;
};

// Reports kept at most (the oldest terminal report is dropped first).
inline constexpr std::size_t kDoorbellTerminalCap = 100;

// The user message of a wake-up round: an instruction of our own, never the report's text.
inline constexpr std::string_view kHandoffWakeInstruction =
    "外部代理提交了新的完工/受阻报告（见上方门铃报告）。请核对报告与验收产物，并决定下一步。";

class HandoffDoorbell {
 public:
  // Queues one report; a status other than the five known ones is refused with "invalid status: {}".
  [[nodiscard]] Status push_event(HandoffReport report);
  // True while a done, blocked or cancelled report waits for a round.
  bool has_pending_terminal() const;
  // Takes every terminal report and answers the prompt section for them; nothing when none waited.
  std::optional<std::string> drain_for_injection();

 private:
  mutable std::mutex mutex_;
  std::vector<HandoffReport> terminal_;
};

// The section a round's prompt gets for `reports`: the untrusted-content marker, then one line per report
// with the summary cleaned of hidden content, or withheld when it carries instructions aimed at the model.
std::string doorbell_section(const std::vector<HandoffReport>& reports);

}  // namespace velkor::shell::run
