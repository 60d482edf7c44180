#pragma once
// Conversation records: who said what, as typed content blocks. Plain values; copies share nothing.
// Their JSON form is what sessions, shelf mirrors and database snapshots carry, so it is written with
// every key present and in a fixed order, and read strictly (a bad block fails the whole document).

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "session/compact_optional.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::session {

enum class MessageRole : std::uint8_t { User, Assistant, Tool, System };

std::string_view to_string(MessageRole role);
// Exactly "user", "assistant", "tool" or "system"; nothing for any other spelling.
std::optional<MessageRole> parse_message_role(std::string_view text);

// A JSON value held as its compact text, the bytes every JSON form of a conversation writes of it: a long
// conversation keeps each tool call's arguments in their text's size and not in a tree's several
// allocations a member. Read back into a tree when asked for. A value its text would not read back as
// (a string that is not UTF-8, a number that is not finite) keeps its tree beside the text. Copies are deep.
class JsonText {
 public:
  // null.
  JsonText() noexcept = default;
  JsonText(const Json& value);  // NOLINT(google-explicit-constructor): stands for the value
  JsonText(const JsonText& other);
  // The one moved from is null.
  JsonText(JsonText&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  JsonText& operator=(const JsonText& other);
  JsonText& operator=(JsonText&& other) noexcept;
  ~JsonText() { destroy(); }

  // dump_compact of the value; valid while this holds it.
  std::string_view text() const noexcept;
  // The value as a tree of its own.
  Json value() const;
  bool is_null() const;

  // Equal as the values are (5 equals 5.0, as in a tree).
  friend bool operator==(const JsonText& a, const JsonText& b);
  friend bool operator==(const JsonText& a, const Json& b) { return a.value() == b; }

 private:
  // The text alone, in one allocation of its size: its length in four bytes, then its bytes.
  struct Bytes;
  // A value the text does not stand for (or a text past four GiB): both.
  struct Kept;
  static constexpr std::uintptr_t kKeptBit = 1;
  void destroy() noexcept;

  // 0 for null; else the address of Bytes, or of Kept with kKeptBit set.
  std::uintptr_t bits_ = 0;
};

// One block of a message: a tagged pointer to its one alternative, which lives on its own at its own size.
// A message of one text costs the text's 40 bytes and not the largest alternative's 80; blocks are read
// through get_if/is as a variant's would be, and copies are deep.
class ContentBlock {
 public:
  struct Text {
    std::string text;
    RareText reasoning;  // the model's reasoning that came with the text
    bool operator==(const Text&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    JsonText input;  // the arguments exactly as the model gave them (any JSON value)
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string tool_call_id;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  struct Image {
    std::string url;  // a data URL
    bool operator==(const Image&) const = default;
  };
  struct Audio {
    std::string url;  // a data URL
    bool operator==(const Audio&) const = default;
  };

  // The texts are kept at their size: what a reply was assembled in has room to spare, and a conversation
  // keeps its blocks for as long as it lasts.
  static ContentBlock text(std::string text, RareText reasoning = std::nullopt);
  static ContentBlock tool_use(std::string id, std::string name, Json input);
  static ContentBlock tool_result(std::string tool_call_id, std::string content, bool is_error);
  static ContentBlock image(std::string url);
  static ContentBlock audio(std::string url);

  // An empty text.
  ContentBlock();
  ContentBlock(const ContentBlock& other);
  // The block moved from holds nothing: no alternative answers get_if or is, and it equals only another
  // such block, until something is assigned to it.
  ContentBlock(ContentBlock&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  ContentBlock& operator=(const ContentBlock& other);
  ContentBlock& operator=(ContentBlock&& other) noexcept;
  ~ContentBlock() { destroy(); }

  template <typename T>
  const T* get_if() const {
    return bits_ != 0 && kind() == kind_of<T>() ? static_cast<const T*>(pointer()) : nullptr;
  }
  template <typename T>
  T* get_if() {
    return bits_ != 0 && kind() == kind_of<T>() ? static_cast<T*>(pointer()) : nullptr;
  }
  template <typename T>
  bool is() const { return get_if<T>() != nullptr; }
  // Calls `f` with the alternative (an empty text for a block moved from).
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (const auto* t = get_if<ToolUse>()) return std::forward<F>(f)(*t);
    if (const auto* t = get_if<ToolResult>()) return std::forward<F>(f)(*t);
    if (const auto* t = get_if<Image>()) return std::forward<F>(f)(*t);
    if (const auto* t = get_if<Audio>()) return std::forward<F>(f)(*t);
    if (const auto* t = get_if<Text>()) return std::forward<F>(f)(*t);
    return std::forward<F>(f)(Text{});
  }

  bool operator==(const ContentBlock& other) const;

 private:
  enum class Kind : std::uintptr_t { Text, ToolUse, ToolResult, Image, Audio };
  static constexpr std::uintptr_t kKindBits = 7;
  template <typename T>
  static constexpr Kind kind_of() {
    if constexpr (std::is_same_v<T, Text>) return Kind::Text;
    else if constexpr (std::is_same_v<T, ToolUse>) return Kind::ToolUse;
    else if constexpr (std::is_same_v<T, ToolResult>) return Kind::ToolResult;
    else if constexpr (std::is_same_v<T, Image>) return Kind::Image;
    else {
      static_assert(std::is_same_v<T, Audio>, "not a block alternative");
      return Kind::Audio;
    }
  }
  explicit ContentBlock(std::uintptr_t bits) noexcept : bits_(bits) {}
  template <typename T>
  static ContentBlock make(T value);
  Kind kind() const { return static_cast<Kind>(bits_ & kKindBits); }
  void* pointer() const { return reinterpret_cast<void*>(bits_ & ~kKindBits); }  // NOLINT(performance-no-int-to-ptr)
  void destroy() noexcept;

  // The alternative's address with its kind in the low bits, which its alignment leaves free; 0 for none.
  std::uintptr_t bits_ = 0;
};

// A message's blocks, read and changed like a std::vector<ContentBlock>: one block (as most messages have)
// is held in place, more in an array of their own (as is a message's one block when it has a source).
class BlockList {
 public:
  using value_type = ContentBlock;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = ContentBlock&;
  using const_reference = const ContentBlock&;
  using iterator = ContentBlock*;
  using const_iterator = const ContentBlock*;
  // The most blocks a message holds (reserving more throws std::length_error).
  static constexpr size_type kMaxSize = (size_type{1} << 26) - 1;

  BlockList() noexcept {}
  BlockList(std::initializer_list<ContentBlock> blocks);
  BlockList(std::vector<ContentBlock> blocks);  // NOLINT(google-explicit-constructor): a message's blocks are often made as one
  BlockList(const BlockList& other);
  BlockList(BlockList&& other) noexcept;
  BlockList& operator=(const BlockList& other);
  BlockList& operator=(BlockList&& other) noexcept;
  ~BlockList();

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  size_type capacity() const noexcept { return held_apart_ ? size_type{1} << log2_capacity_ : 1; }
  ContentBlock* data() noexcept { return held_apart_ ? many_ : inline_block(); }
  const ContentBlock* data() const noexcept { return held_apart_ ? many_ : inline_block(); }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + size_; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  ContentBlock& operator[](size_type i) { return data()[i]; }
  const ContentBlock& operator[](size_type i) const { return data()[i]; }
  ContentBlock& at(size_type i);
  const ContentBlock& at(size_type i) const;
  ContentBlock& front() { return data()[0]; }
  const ContentBlock& front() const { return data()[0]; }
  ContentBlock& back() { return data()[size_ - 1]; }
  const ContentBlock& back() const { return data()[size_ - 1]; }

  void reserve(size_type n);
  void clear() noexcept;
  void push_back(ContentBlock block) { emplace_back(std::move(block)); }
  template <class... Args>
  ContentBlock& emplace_back(Args&&... args) {
    ContentBlock block(std::forward<Args>(args)...);
    if (size_ == kMaxSize) throw std::length_error("BlockList: more blocks than a message holds");
    if (size_ == capacity()) reserve(std::min(capacity() * 2, kMaxSize));
    return *::new (static_cast<void*>(data() + size_++)) ContentBlock(std::move(block));
  }
  void pop_back() noexcept;
  iterator insert(const_iterator pos, ContentBlock block);
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last);
  // Removes the blocks `pred` holds for; how many (as std::erase_if does for a vector).
  template <class Pred>
  friend size_type erase_if(BlockList& list, Pred pred) {
    auto* kept_end = std::remove_if(list.begin(), list.end(), pred);
    const auto removed = static_cast<size_type>(list.end() - kept_end);
    list.erase(kept_end, list.end());
    return removed;
  }

  friend bool operator==(const BlockList& a, const BlockList& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
  friend bool operator==(const BlockList& a, const std::vector<ContentBlock>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  ContentBlock* inline_block() noexcept { return std::launder(reinterpret_cast<ContentBlock*>(inline_)); }
  const ContentBlock* inline_block() const noexcept {
    return std::launder(reinterpret_cast<const ContentBlock*>(inline_));
  }

  friend struct Message;
  // What lies before an array of blocks held apart: the one rare text of the message the list belongs to
  // (which a message without one keeps in no bytes of its own).
  struct Apart {
    RareText note;
  };
  static_assert(sizeof(Apart) % alignof(ContentBlock) == 0, "the blocks follow it aligned");
  Apart* apart() const noexcept {
    return reinterpret_cast<Apart*>(reinterpret_cast<unsigned char*>(many_) - sizeof(Apart));  // NOLINT
  }
  // The message's rare text: it goes with the list's copies and moves and is left out of its comparisons.
  const RareText& note() const noexcept { return held_apart_ ? apart()->note : kNoNote; }
  void set_note(RareText note);
  // Frees the array of blocks held apart (and the note before it), leaving room for one in place.
  void release() noexcept;
  // Moves the blocks into an array of at least `n` (a power of two) and the note with them.
  void move_apart(size_type n);

  static const RareText kNoNote;

  union {
    alignas(ContentBlock) unsigned char inline_[sizeof(ContentBlock)];
    ContentBlock* many_;  // after the array's Apart
  };
  // Twelve bytes of members: a message places its own small fields in the rest of the sixteen.
  std::uint32_t size_ : 26 = 0;
  std::uint32_t log2_capacity_ : 5 = 0;  // of the array held apart
  std::uint32_t held_apart_ : 1 = 0;  // 0: room for the one block in place; 1: the array
};

// A list of the one block, moved in (a braced list would copy it).
BlockList single_block(ContentBlock block);

// A conversation holds thousands of these for as long as it lasts, so the fields are laid out by size
// (the few optional ones compactly) rather than in the order of the JSON form: 24 bytes a message, its one
// block's pointer included. The timestamp lies in what the block list leaves of its sixteen bytes, the role
// and the flag in what the timestamp leaves of its twelve, and the rare source with the blocks.
struct Message {
  Message() = default;
  // In the JSON form's order, as the record was built before it had a constructor.
  Message(MessageRole role, BlockList content, bool internal = false, OptionalMillis timestamp = {},
          RareText source = {})
      : content(std::move(content)), timestamp(timestamp), role(role), internal(internal) {
    set_source(std::move(source));
  }

  [[no_unique_address]] BlockList content;
  [[no_unique_address]] OptionalMillis timestamp;  // ms since the Unix epoch; absent when rebuilt from plain history
  MessageRole role = MessageRole::User;
  bool internal = false;  // added by the system, not typed by the user or said visibly

  // Where a user's message was sent from ("mobile", "plugin:<name>"); absent for the desktop window and in
  // records written before sources were kept. Written only when present. Kept with the blocks: a message
  // whose content is assigned anew takes the source of the list assigned.
  const RareText& source() const noexcept { return content.note(); }
  void set_source(RareText source) { content.set_note(std::move(source)); }

  static Message user_text(std::string text, const Clock& clock = system_clock());
  static Message tool_result(std::string tool_call_id, std::string content, bool is_error,
                             const Clock& clock = system_clock());

  // The text blocks' texts joined by line feeds (reasoning and other blocks left out).
  std::string text_content() const;
  std::vector<std::string> image_urls() const;
  std::vector<std::string> audio_urls() const;

  bool operator==(const Message& other) const {
    return content == other.content && timestamp == other.timestamp && role == other.role && internal == other.internal &&
           source() == other.source();
  }
};
static_assert(sizeof(Message) <= 24, "a message's own bytes are paid for every message of a long conversation");

// What the window showed of a conversation that the model is never sent: why a turn failed, an appended
// instruction a stop left unrun. Kept beside the messages and placed among them where it was recorded, so
// a conversation read back shows it where it stood.
struct DisplayRecord {
  // AnswerCut and AnswerRefused mark the answer before them: cut by the provider (its length limit, its
  // filter), or declined by the model; the text is the mark the window shows. UnansweredQuestion: the
  // question of a turn that failed before the model answered, taken out of what the model reads once the
  // user asked something else (it goes to the model again only on a retry).
  enum class Kind : std::uint8_t { TurnError, AppendNotRun, AnswerCut, AnswerRefused, UnansweredQuestion };
  Kind kind = Kind::TurnError;
  std::string text;        // the failure's text, the instruction, the answer's mark, or the question
  std::uint64_t steps = 0;  // a failed turn's steps run before it failed
  std::uint64_t at = 0;     // ms since the Unix epoch, never before the message it follows
  std::uint64_t after = 0;  // how many messages the conversation held then
  std::vector<std::string> images;  // the question's pictures (UnansweredQuestion), as the message held them

  bool operator==(const DisplayRecord&) const = default;
};

// "turn_error", "append_not_run", "answer_cut", "answer_refused" or "unanswered_question"; nothing for any
// other spelling.
std::string_view to_string(DisplayRecord::Kind kind);
std::optional<DisplayRecord::Kind> parse_display_kind(std::string_view text);

// Spelled with capitals in JSON, unlike roles and block kinds.
enum class RefineStrategy : std::uint8_t { SemanticSummary, None };

std::string_view to_string(RefineStrategy strategy);
std::optional<RefineStrategy> parse_refine_strategy(std::string_view text);

// Milliseconds since the Unix epoch by `clock`; 0 when the clock reads earlier than the epoch.
std::uint64_t timestamp_ms(const Clock& clock = system_clock());

// JSON writers (ADL, so `Json j = message;` works). Every field is written; absent options are null.
void to_json(Json& j, const ContentBlock& block);
void to_json(Json& j, const Message& message);
void to_json(Json& j, MessageRole role);
void to_json(Json& j, RefineStrategy strategy);
void to_json(Json& j, const DisplayRecord& record);

// JSON readers. `where` names the value's place in the document for the error text ("messages[2]").
// The error is a VelkorError of kind JSON.
[[nodiscard]] Result<ContentBlock> content_block_from_json(const Json& j, std::string_view where = "block");
Result<Message> message_from_json(const Json& j, std::string_view where = "message");
[[nodiscard]] Result<std::vector<Message>> messages_from_json(const Json& j, std::string_view where = "messages");
Result<RefineStrategy> refine_strategy_from_json(const Json& j, std::string_view where = "strategy");
// A list of display records; a record of a kind this program does not know (a later one's) is left out.
[[nodiscard]] Result<std::vector<DisplayRecord>> display_records_from_json(const Json& j,
                                                                           std::string_view where = "display_records");

}  // namespace velkor::session
