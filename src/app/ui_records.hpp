#pragma once
// JSON records that commands built on the application state return to the user interface, and the chat
// history records the frontend and the phone hand back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/turn_meta.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::app {

// One step shown under an assistant message. Optional members are written only when present.
struct HistoryTraceItem {
  std::string kind;
  std::optional<std::string> call_id;  // "callId"
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> params;
  std::optional<std::string> text;

  // "kind" is required; the rest may be missing or null; unknown members are ignored.
  [[nodiscard]] static Result<HistoryTraceItem> from_json(const Json& value);
  bool operator==(const HistoryTraceItem&) const = default;
};
void to_json(Json& j, const HistoryTraceItem& item);

// One message of a chat history. Lists are written only when not empty, optionals only when present.
struct HistoryMessage {
  std::string role;
  std::string content;
  std::optional<std::string> kind;
  std::optional<std::string> message_id;
  std::vector<std::string> images;
  std::vector<std::string> audio;
  std::optional<std::uint64_t> timestamp;
  std::vector<HistoryTraceItem> trace_items;
  std::optional<agent::TurnMeta> meta;
  std::optional<std::string> source;  // where a user's message was sent from, when not the desktop window
  std::optional<std::uint64_t> steps_count;  // of a failed turn's record (kind "turn_error"): the steps it ran

  // "role" and "content" are required; the lists default to empty; unknown members are ignored.
  [[nodiscard]] static Result<HistoryMessage> from_json(const Json& value);
  bool operator==(const HistoryMessage&) const = default;
};
void to_json(Json& j, const HistoryMessage& m);

// A history record as a command argument, decoded by HistoryMessage's own reader.
struct HistoryArg {
  HistoryMessage value;
  static constexpr std::string_view kCommandTypeName = "HistoryMessage";
};
void from_json(const Json& j, HistoryArg& a);

// One platform permission the workflow features may need.
struct PermissionItem {
  std::string id;
  std::string status;
  bool required_for_workflow = false;
  std::string title;
  std::string description;
  std::optional<std::string> settings_url;  // null when absent
};
void to_json(Json& j, const PermissionItem& p);

struct MacosPermissionReport {
  bool platform_supported = false;
  std::vector<PermissionItem> permissions;
};
void to_json(Json& j, const MacosPermissionReport& r);

// The program's name and version as the chat shows them (get_session_info).
struct SessionInfo {
  static constexpr std::string_view kCommandTypeName = "SessionInfo";
  std::string version;
  std::string name;
  std::string description;
};
void to_json(Json& j, const SessionInfo& s);

// The run's stage as the pages read it (get_execution_state), with the number of the change that made it
// (execution_stage_seq, read under the same lock), so a page can tell it from an announcement of a newer one.
struct ExecutionSnapshot {
  std::string stage;
  std::uint64_t seq = 0;
  bool busy = false;
  bool append_accepting = false;
  std::optional<std::uint64_t> started_at_ms;
  std::uint64_t tool_calls = 0;
};
void to_json(Json& j, const ExecutionSnapshot& s);

// The answer of message submission.
struct ProcessInputResponse {
  bool success = false;
  std::string message;
  std::optional<bool> appended;  // the message went into the running instruction's append queue
  std::optional<std::string> rejected;
  std::optional<std::string> image_warning;
  std::uint64_t steps_count = 0;
};
void to_json(Json& j, const ProcessInputResponse& r);

}  // namespace velkor::app
