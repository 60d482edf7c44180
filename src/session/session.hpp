#pragma once
// One conversation of one agent: its messages, turn counter, the latest call's token figures and its
// refine state. A session has no lock of its own: its owning agent mutates it from the one task that runs
// the agent's loop, and everyone else works on copies.

#include <cstdint>
#include <mutex>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api_messages.hpp"
#include "core/bounded_json.hpp"
#include "session/message_list.hpp"
#include "session/prompt_snapshot.hpp"
#include "session/session_text.hpp"
#include "session/types.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::session {

class MediaFolder;

// How a session's stored text is read back. It is the program's own writing, and its size is the
// conversation's: pictures and clips stand in it inline, and a desktop run's screenshots pass any bound
// set for outside text within a few dozen captures. Only the depth is bounded.
inline constexpr JsonLimits kSessionTextLimits{.max_bytes = std::numeric_limits<std::size_t>::max()};

// What one picture in a conversation is counted as in the token estimate, whatever its size: providers
// bill a picture by its pixels after scaling it down to their largest input (about 1.15 megapixels, some
// 1,600 tokens at 750 pixels a token; a high-detail picture of the chat-completions services comes to
// less), so this stays an upper figure for a picture sent inline, and more than the path text a model
// without sight is sent in its place.
inline constexpr std::uint64_t kPictureTokenEstimate = 1600;

// Starts every summary message; tells the model that what follows summarises earlier turns and is not a
// current instruction, and lets later refines find the earlier summaries.
inline constexpr std::string_view kDistillMarker = "[当前 session 对话内容已触发提炼，以下是提炼的内容，非当前指令]";

class Session {
 public:
  std::string id;  // random v4 UUID
  std::optional<std::string> parent_id;
  std::vector<std::string> child_ids;
  std::uint32_t depth = 0;
  MessageList messages;  // oldest first
  bool refined = false;
  std::vector<Message> pending_refine_msgs;
  std::optional<RefineStrategy> last_refine_strategy;
  // Usage of the latest model call, replaced (not added to) after each call; the input figure is what the
  // refine logic reads as the current context size.
  std::uint64_t api_input_tokens = 0;
  std::uint64_t api_output_tokens = 0;
  std::uint32_t turn_count = 0;
  // What the window showed and the model is never sent, oldest first (see DisplayRecord). Requests are
  // built from `messages` alone.
  std::vector<DisplayRecord> display_records;
  // The prompt inputs captured for this session; in memory only, never written to JSON.
  std::optional<PromptSnapshot> prompt_snapshot;
  // The clock the messages added and the records made are stamped by (the owning agent's); in memory only.
  const Clock* clock = &system_clock();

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
  // A message of the program's own (not the user's words) that carries pictures.
  void push_user_internal_blocks(std::vector<ContentBlock> blocks);
  void push_user_blocks(std::vector<ContentBlock> blocks);
  void push_system(std::string text);
  void push_assistant(std::vector<ContentBlock> blocks);
  void push_assistant_internal(std::vector<ContentBlock> blocks);
  void push_tool_result(std::string tool_call_id, std::string content, bool is_error);

  // Drops a trailing user message (internal or not), the one a failed run left without an answer.
  void pop_last_user_if_orphan();
  // Before the next question: drops a trailing internal user message (a notice the system left) and a
  // trailing shown one the next question repeats. Any other trailing question (its turn failed before the
  // model answered) leaves what the model reads but stays shown where the user saw it: the model is never
  // handed a question the user did not ask again.
  void drop_unanswered_user(std::string_view next_question);
  // Records a display-only record after the messages held now, stamped by the session's clock or `by`.
  void record_for_display(DisplayRecord::Kind kind, std::string text, std::uint64_t steps = 0,
                          const Clock* by = nullptr);
  // Keeps the earlier summaries, replaces the conversation after them (and what was shown of it) by this
  // one, at the end.
  void accumulate_distill(std::string_view summary);
  // Replaces the whole conversation (and what was shown of it) by this one summary.
  void replace_with_distill(std::string_view summary);

  // ---- transform into provider messages (transform.cpp) ----

  // One chat-completions message object per session message, in order. Images go inline when the model
  // accepts images, WAV and MP3 audio as "input_audio" parts when the model hears sound (`supports_audio`,
  // which the caller sets only for a wire protocol that carries it); otherwise the media are saved to files
  // in `media` and the model is told where (without a folder they count as not saved). Never fails: media
  // problems become text parts. A message holding audio is built anew for every request.
  // The form of a message unchanged since the last request is the one built then (while the vision flag
  // is the same and the message's calls still have their results), so a request costs the new and the
  // changed messages only. Not to be called on one session from two threads at once (it updates what the
  // session keeps). The forms are shared with the requests built from them, each with its compact text
  // written once.
  ApiMessages to_api_messages(bool supports_vision, MediaFolder* media = nullptr, bool supports_audio = false) const;
  // A cheap upper estimate of the prompt size in tokens, no tokenizer involved: a quarter of the messages'
  // text bytes, each picture counted as kPictureTokenEstimate and each sound clip by clip_token_estimate,
  // not by the bytes of their data URLs.
  std::uint64_t estimate_token_usage() const;
  // After an interrupted run: answers every unanswered tool call with a synthetic error result.
  void seal_interrupted_tools();
  // Removes tool calls without results and results without calls, then messages left empty.
  void strip_incomplete_tools();

  // ---- JSON form ----

  // All keys, fixed order, absent options as null (the prompt snapshot is not written); the display records
  // only when there are any, so a conversation without them is written as before they existed.
  Json to_json() const;
  // The compact text form that shelf mirrors, run backups and database snapshots store: the same bytes as
  // dump_compact(to_json()), without the whole tree; the messages' forms are kept, so only those added or
  // changed since the last call are written again.
  std::string to_json_text() const;
  // The same text as it stands now, sharing the messages' kept forms instead of copying them: cheap to
  // take and to keep, and it never changes when the session does afterwards.
  SessionText text_form() const;
  // The text form as its parts, for the one writer that stores a session by what each flush adds: the
  // members before the messages up to the array's '[' (`head`), the messages' forms joined by commas (of
  // `messages_size` bytes), and the rest from the array's ']' (`tail`), which join into to_json_text().
  // `kept` is how many leading bytes of the messages' text are as they were at the previous call (none at
  // the first, or after a copy or a move), `added` the messages' text after them (left empty when none is
  // kept: the writer then stores the text whole).
  struct TextAddition {
    std::string head;
    std::string tail;
    std::size_t messages_size = 0;
    std::size_t kept = 0;
    std::string added;
  };
  TextAddition take_text_addition() const;
  // What the last store of this session object by its additions left in the database (the writer is
  // runtime::SnapshotWriter), kept with the session so that every part storing it (the loop during a turn,
  // the shelf's mirror at its end) adds to what the other stored instead of writing it whole again. Copies
  // and moved sessions start without one, as they start with no text additions taken.
  struct StoredText {
    std::string id;
    std::string mode;  // kept by the row from the whole write: another mode is written whole
    std::string head;  // the members before the messages, as stored
    std::uint64_t base_size = 0;
    std::uint64_t base_hash = 0;
    std::uint64_t cut = 0;  // where the stored whole text's messages end
    std::size_t messages_size = 0;  // the bytes of the messages' text stored so far
    std::size_t added_bytes = 0;  // stored in additions since the whole text
  };
  // Runs `f` on the record with its lock held, so one store of the session goes on at a time.
  template <class F>
  decltype(auto) with_stored_text(F&& f) const {
    std::lock_guard lock(stored_.mutex);
    return std::forward<F>(f)(stored_.record);
  }
  // Reads the JSON form; fails as a whole. Keys in any order, unknown keys ignored.
  [[nodiscard]] static Result<Session> from_json(const Json& j);
  // Parses text, also refusing a key given twice in one object.
  [[nodiscard]] static Result<Session> from_json_text(std::string_view text);
  [[nodiscard]] static Result<Session> from_json_text(const SessionText& text);

 private:
  // How the calls and results of the messages read so far pair up, read one message at a time. Finds,
  // without a set, the shape a loop leaves behind: each assistant message's calls answered, in their
  // order, by the result messages that directly follow it, and no message empty. Other shapes are not
  // judged here (not whole).
  class PairingScan {
   public:
    void add(const Message& m);
    bool whole() const { return in_order_ && next_ == pending_.size(); }
    std::size_t scanned() const { return scanned_; }

   private:
    std::vector<std::string> pending_;  // the calls of the latest message with calls
    std::size_t next_ = 0;              // how many of them have their result so far
    std::size_t scanned_ = 0;
    bool in_order_ = true;
  };
  // What the session keeps of its messages for the positions unchanged since it was made.
  struct Kept {
    // The texts of the leading messages whose forms are kept, in one block (shared with the requests made
    // from it): a long conversation keeps a few bytes per message beside its texts.
    std::shared_ptr<MessageBlock> block;
    // By position after the block's messages: the provider form built when every call of the message had
    // its result; null where the form is built for every request (media written to files, a call without
    // a result). The leading ones move into the block when it can hold them.
    std::vector<ApiMessageRef> forms;
    bool supports_vision = false;
    PairingScan pairing;
  };
  // Copies of a session start with nothing kept: a copy is mostly read or stored, not sent.
  class KeptCache {
   public:
    KeptCache() = default;
    KeptCache(const KeptCache&) {}
    KeptCache& operator=(const KeptCache&) {
      value = Kept{};
      return *this;
    }
    KeptCache(KeptCache&&) noexcept = default;
    KeptCache& operator=(KeptCache&&) noexcept = default;
    ~KeptCache() = default;
    Kept value;
  };

  // Drops what was kept of the messages changed since the last call and reads the pairing of the rest.
  const Kept& sync_kept() const;
  // Keeps the block's first `n` messages, in a copy when a request still holds it.
  void cut_block(std::size_t n) const;

  void push(MessageRole role, bool internal, BlockList blocks);
  // With text_.mutex held: brings the messages' text forms up to date.
  void sync_text_forms() const;
  void write_text_around(std::string& head, std::string& tail) const;

  mutable KeptCache kept_;
  // The text forms of the messages written before, joined by commas, and the length of each: a call
  // writes only the messages added or changed since the last (the list says from where), so a turn costs
  // what it added, not the history. The joined text lies in chunks that are only appended to, within the
  // room they were made with, so a text taken before (text_form) keeps reading their leading bytes while
  // later messages go in after them; a chunk a taken text still reads is copied, not cut, when an earlier
  // message changes. Copies start empty.
  struct TextForms {
    struct Chunk {
      std::shared_ptr<std::string> text;
      std::size_t start = 0;  // where it begins in the joined text
    };
    TextForms() = default;
    TextForms(const TextForms&) {}
    TextForms& operator=(const TextForms&) {
      std::lock_guard lock(mutex);
      clear();
      return *this;
    }
    TextForms(TextForms&& other) noexcept
        : chunks(std::move(other.chunks)),
          sizes(std::move(other.sizes)),
          large(std::move(other.large)),
          size(std::exchange(other.size, 0)) {
      other.clear();
    }
    TextForms& operator=(TextForms&& other) noexcept {
      std::lock_guard lock(mutex);
      chunks = std::move(other.chunks);
      sizes = std::move(other.sizes);
      large = std::move(other.large);
      size = std::exchange(other.size, 0);
      taken = 0;
      other.clear();
      return *this;
    }
    ~TextForms() = default;
    void clear() {
      chunks.clear();
      sizes.clear();
      large.clear();
      size = 0;
      taken = 0;
    }

    std::mutex mutex;  // two threads may write the text form of one session at once
    std::vector<Chunk> chunks;
    // The length of each message's form, its comma included, in four bytes: one of 4 GiB or more counts
    // kLarge here and its length is in `large`, by message, in order.
    static constexpr std::uint32_t kLarge = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> sizes;
    std::vector<std::pair<std::size_t, std::size_t>> large;
    std::size_t size = 0;  // of the joined text
    // The bytes of the joined text as take_text_addition last saw them, lowered where they were written
    // again since. Copies and moves start at none: what was stored belongs to the session they came from.
    std::size_t taken = 0;
  };
  // With text_.mutex held: drops the forms of the messages from `from` on, and the joined text's bytes they
  // held (the messages dropped are those written again, so this costs what is written anyway).
  void drop_forms_from(std::size_t from) const;
  // With text_.mutex held: keeps the first `n` bytes of the joined text, and appends to it.
  void cut_text(std::size_t n) const;
  void append_text(std::string_view form) const;
  mutable TextForms text_;
  struct StoredRecord {
    StoredRecord() = default;
    StoredRecord(const StoredRecord&) {}
    StoredRecord& operator=(const StoredRecord&) {
      std::lock_guard lock(mutex);
      record.reset();
      return *this;
    }
    StoredRecord(StoredRecord&&) noexcept {}
    StoredRecord& operator=(StoredRecord&&) noexcept {
      std::lock_guard lock(mutex);
      record.reset();
      return *this;
    }
    ~StoredRecord() = default;
    std::mutex mutex;  // held for a whole store
    std::optional<StoredText> record;
  };
  mutable StoredRecord stored_;
};

// A system message, internal, holding the marker, two line feeds and the summary.
Message distill_message(std::string_view summary, const Clock& clock = system_clock());

}  // namespace velkor::session
