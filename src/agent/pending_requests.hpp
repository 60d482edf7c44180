#pragma once
// What an agent files for the user to decide or answer, kept on the run's prompt desk (prompt_desk.hpp):
// approvals (a proposed tenet, a critical desktop action) that the approval commands look up and
// remove (through the application's prompt owner), and requests for input with their answer slot, which
// the waiting loop reads when an answer wakes it (poll_user_input_reply in pending_approvals.hpp reads the
// same slots). Entries are forgotten 600 s after they were filed; nothing is written to disk.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor {
class SharedSignals;
}  // namespace velkor

namespace velkor::agent {
namespace events {
struct UserInputRequest;
}  // namespace events

// An approval or input request this old (or older) is stale.
inline constexpr std::chrono::seconds kPendingRequestMaxAge{600};

// The moment as RFC 3339 in UTC, with the seconds' fraction only when it is not zero (3, 6 or 9 digits, as
// few as show it exactly) and the offset written +00:00.
std::string rfc3339_compact(Clock::Wall::time_point t);

struct PendingApproval {
  std::string action_id;
  std::string kind;  // "tenet", "desktop_action", ...
  std::string title;
  std::string content;
  Json metadata;
  std::string created_at;
  bool operator==(const PendingApproval&) const = default;
};
void to_json(Json& j, const PendingApproval& approval);

namespace approval {
// Files a request; answers its new action id (a version 4 UUID).
std::string add(const SharedSignals& signals, std::string kind, std::string title, std::string content, Json metadata,
                const Clock& clock = system_clock());
std::optional<PendingApproval> get(const SharedSignals& signals, std::string_view action_id,
                                   const Clock& clock = system_clock());
std::optional<PendingApproval> remove(const SharedSignals& signals, std::string_view action_id,
                                      const Clock& clock = system_clock());
// Files a removed approval again under its own id, as if it had never been taken (its age counts from now).
void restore(const SharedSignals& signals, PendingApproval approval, const Clock& clock = system_clock());
}  // namespace approval

struct PendingInput {
  std::string action_id;
  std::string title;
  std::string prompt;
  std::string input_type;  // "text", "screenshot", "region", "mouse_pos", "color", "icon_confirm", "step_form"
  std::string created_at;
  std::optional<std::string> icon_path;
  std::optional<std::string> default_name;
  std::optional<std::string> default_shortcut;
  std::optional<std::string> default_note;
  std::optional<std::string> default_stage;
  std::optional<std::int32_t> rel_x;
  std::optional<std::int32_t> rel_y;
  bool sensitive = false;
  bool operator==(const PendingInput&) const = default;
};
void to_json(Json& j, const PendingInput& input);
// Whether the window asks for the answer as a line of text the user types (what it does for every kind but a
// capture, a position and the two forms, which answer with the JSON the window writes).
bool typed_input(std::string_view input_type);
// Whether a request that does not say is sensitive: what the user types may be a key or a password, so a
// typed answer is; a capture, a position, an icon form or a step form is not (the model needs those values
// to act on, and a placeholder in their place leaves it nothing to read).
bool sensitive_by_default(std::string_view input_type);
// The event that asks the window for a filed request: every field of it, the form's prefills among them.
events::UserInputRequest user_input_request_event(const PendingInput& input);

namespace user_input {
// Files the request (action_id and created_at are filled here) with an empty answer slot; answers the id.
std::string add(const SharedSignals& signals, PendingInput request, const Clock& clock = system_clock());
std::optional<PendingInput> get(const SharedSignals& signals, std::string_view action_id);
// Stores the answer; the request, or nothing when there is none (the answer is then dropped).
std::optional<PendingInput> submit(const SharedSignals& signals, std::string_view action_id, std::string answer,
                                   const Clock& clock = system_clock());
// Stores the cancel mark when the request exists.
void cancel(const SharedSignals& signals, std::string_view action_id);
// Takes the answer (and the request with it) once there is one.
std::optional<std::string> poll_response(const SharedSignals& signals, std::string_view action_id,
                                         const Clock& clock = system_clock());
}  // namespace user_input

}  // namespace velkor::agent
