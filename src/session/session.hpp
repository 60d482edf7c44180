#pragma once
// One conversation of one agent: its messages, turn counter, the latest call's token figures and its
// refine state. A session has no lock of its own: its owning agent mutates it from the one task that runs
// the agent's loop, and everyone else works on copies.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api_messages.hpp"
#include "session/prompt_snapshot.hpp"
#include "session/types.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::session {

class MediaFolder;

// Starts every summary message; tells the model that what follows summarises earlier turns and is not a
// current instruction, and lets later refines find the earlier summaries.
inline constexpr std::string_view kDistillMarker = "[当前 session 对话内容已触发提炼，以下是提炼的内容，非当前指令]";

class Session {
 public:
  std::string id;  // random v4 UUID
  std::optional<std::string> parent_id;
  std::vector<std::string> child_ids;
  std::uint32_t depth = 0;
  std::vector<Message> messages;  // oldest first
  bool refined = false;
  std::vector<Message> pending_refine_msgs;
  std::optional<RefineStrategy> last_refine_strategy;
  // Usage of the latest model call, replaced (not added to) after each call; the input figure is what the
  // refine logic reads as the current context size.
  std::uint64_t api_input_tokens = 0;
  std::uint64_t api_output_tokens = 0;
  std::uint32_t turn_count = 0;
  // The prompt inputs captured for this session; in memory only, never written to JSON.
  std::optional<PromptSnapshot> prompt_snapshot;

  // A fresh session with a new random id.
  static Session create();
  // The degraded recovery path: text-only messages from (role, content) pairs; tool calls and results,
  // media and timestamps are lost.
  static Session from_history(const std::vector<std::pair<std::string, std::string>>& history);

  // "t" followed by the turn count.
  std::string current_turn_id() const;
  // Starts the next turn and returns its id.
  std::string advance_turn();

  void push_user(std::string text);
  void push_user_internal(std::string text);
  void push_user_blocks(std::vector<ContentBlock> blocks);
  void push_system(std::string text);
  void push_assistant(std::vector<ContentBlock> blocks);
  void push_assistant_internal(std::vector<ContentBlock> blocks);
  void push_tool_result(std::string tool_call_id, std::string content, bool is_error);

  // Drops a trailing user message (internal or not), the one a failed run left without an answer.
  void pop_last_user_if_orphan();
  // Keeps the conversation, drops earlier summaries and appends this one at the end.
  void accumulate_distill(std::string_view summary);
  // Replaces the whole conversation by this one summary.
  void replace_with_distill(std::string_view summary);

  // ---- transform into provider messages (transform.cpp) ----

  // One chat-completions message object per session message, in order. Images go inline when the model
  // accepts images; otherwise, and for all audio, the media are saved to files in `media` and the model
  // is told where (without a folder they count as not saved). Never fails: media problems become text
  // parts.
  // A message whose form was built before is served from the form cache while the message, the answered
  // state of its tool calls and the vision flag are unchanged, so a request costs the new messages only.
  // Not to be called on one session from two threads at once (it updates the cache).
  // The forms are shared with the requests built from them, each with its compact text written once.
  ApiMessages to_api_messages(bool supports_vision, MediaFolder* media = nullptr) const;
  // A cheap upper estimate of the prompt size in tokens, no tokenizer involved.
  std::uint64_t estimate_token_usage() const;
  // After an interrupted run: answers every unanswered tool call with a synthetic error result.
  void seal_interrupted_tools();
  // Removes tool calls without results and results without calls, then messages left empty.
  void strip_incomplete_tools();

  // ---- JSON form ----

  // All keys, fixed order, absent options as null (the prompt snapshot is not written).
  Json to_json() const;
  // The compact text form that shelf mirrors, run backups and database snapshots store.
  std::string to_json_text() const;
  // Reads the JSON form; fails as a whole. Keys in any order, unknown keys ignored.
  [[nodiscard]] static Result<Session> from_json(const Json& j);
  // Parses text, also refusing a key given twice in one object.
  [[nodiscard]] static Result<Session> from_json_text(std::string_view text);

 private:
  // One message's provider form with a fingerprint of what it was built from. `messages` is public and
  // may be changed anywhere, so serving the form takes the current message's fingerprint to match: a
  // 128-bit hash of every field (keyed per process), which unlike a kept copy costs neither a second copy
  // of the conversation nor a comparison of all of it for every request.
  struct Fingerprint {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const Fingerprint&) const = default;
  };
  static Fingerprint fingerprint(const Message& m);
  struct ApiForm {
    Fingerprint source;
    std::uint64_t answered = 0;  // a bit per tool-call block of the message, in order
    bool supports_vision = false;
    ApiMessageRef form;
  };
  // Copies of a session start with an empty cache: a copy is mostly read or stored, not sent.
  class ApiFormCache {
   public:
    ApiFormCache() = default;
    ApiFormCache(const ApiFormCache&) {}
    ApiFormCache& operator=(const ApiFormCache&) {
      forms.clear();
      return *this;
    }
    ApiFormCache(ApiFormCache&&) noexcept = default;
    ApiFormCache& operator=(ApiFormCache&&) noexcept = default;
    ~ApiFormCache() = default;
    std::vector<ApiForm> forms;  // by message position
  };

  void push(MessageRole role, bool internal, std::vector<ContentBlock> blocks);

  mutable ApiFormCache api_forms_;
};

// A system message, internal, holding the marker, two line feeds and the summary.
Message distill_message(std::string_view summary, const Clock& clock = system_clock());

}  // namespace velkor::session
