#pragma once
// The messages of a model request. A conversation's messages are converted once and kept by the session;
// a request refers to them instead of holding copies, and each message carries its compact JSON text (and
// the texts other wire formats derive from it), so a request body is assembled by appending texts written
// once instead of serialising the whole conversation again for every call.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.hpp"

namespace velkor {

// One message in the chat-completions form, immutable once made, with its compact text.
class ApiMessage {
 public:
  explicit ApiMessage(Json form);
  ApiMessage(const ApiMessage&) = delete;
  ApiMessage& operator=(const ApiMessage&) = delete;

  // The JSON form. Only the text is kept: the tree is read back from it when asked for, and then kept
  // (most requests append texts and never ask). A form whose text would not read back as the same value
  // (text that is not UTF-8, non-finite numbers) is kept as it was given.
  const Json& json() const;
  // dump_compact(json()), written when the message is made.
  const std::string& text() const { return text_; }
  // What every request asks of a message, noted when it is made: its "role" (empty when that is not a
  // text), whether it has a "reasoning_content" member, and the names of its "tool_calls" that are texts.
  std::string_view role() const;
  bool has_reasoning() const { return has_reasoning_; }
  const std::vector<std::string_view>& call_names() const;
  // Whether the text reads back as the very value the message was made from.
  bool exact() const { return exact_; }

  // The message in another wire format: zero or more list elements written as compact JSON and joined by
  // commas, and how many they are.
  struct Derived {
    std::string text;
    std::size_t items = 0;
  };
  // The derived form made by `make` on the first ask under `key`, and kept. The key names the format and
  // everything of the request that the form depends on (tool names, provider options): a different key
  // makes it again. A few keys are kept; older ones are dropped.
  std::shared_ptr<const Derived> derived(std::string_view key, const std::function<Derived(const Json&)>& make) const;

 private:
  static constexpr std::size_t kDerivedKept = 4;
  friend class MessageBlock;
  // The roles of the chat form, so a message notes its role in a byte; any other text is kept in `rare_`.
  enum class Role : std::uint8_t { None, User, Assistant, Tool, System, Other };
  // What few messages have: tool calls' names, a role of another spelling.
  struct Rare {
    std::string role;
    std::string names;
    std::vector<std::string_view> call_names;  // into names
  };

  // A long conversation keeps one of these per message for as long as it lasts: only the text and what
  // every request asks are held in the object; the rest is allocated when a message has it.
  std::string text_;
  Role role_ = Role::None;
  bool has_reasoning_ = false;
  bool exact_ = true;
  mutable std::once_flag form_once_;
  mutable std::unique_ptr<const Json> form_;
  std::unique_ptr<const Rare> rare_;
  // Several requests built from one session may be sent from different threads (a copy of a request
  // refers to the same messages), so the derived texts are guarded, by one of a few locks shared by all
  // messages rather than a lock of each.
  using DerivedKept = std::vector<std::pair<std::string, std::shared_ptr<const Derived>>>;
  mutable std::unique_ptr<DerivedKept> derived_;
};

using ApiMessageRef = std::shared_ptr<const ApiMessage>;

// What a block's messages hold that requests ask about, counted as they go in: a request of a long
// conversation learns whether any of them wants adjusting from this instead of reading every message.
struct MessageTally {
  std::size_t assistants_with_reasoning = 0;
  std::size_t assistants_without_reasoning = 0;
  std::vector<std::string> call_names;  // the distinct names of their tool calls, sorted
};

// The texts of a conversation's leading messages, in order, written into a few large chunks joined by
// commas as they go in a body: a long conversation keeps a few bytes per message beside its texts instead
// of an object each, and its body is sent as one piece per chunk. Only appended to or cut at its end.
// Requests made from it read the messages it held then; appending goes on beside them (a chunk is never
// moved), while cutting a block some request still holds is for the owner to avoid (copy_first).
class MessageBlock {
 public:
  MessageBlock();
  MessageBlock(const MessageBlock&) = delete;
  MessageBlock& operator=(const MessageBlock&) = delete;
  ~MessageBlock();

  std::size_t size() const { return count_; }
  // Appends the message's text; false, and nothing appended, for a message its text alone cannot stand
  // for (a text that does not read back as its value, a role of another spelling, a call name with a
  // line feed).
  bool append(const ApiMessage& m);
  // Keeps the first `n` messages.
  void truncate(std::size_t n);
  // A new block of the first `n` messages.
  std::shared_ptr<MessageBlock> copy_first(std::size_t n) const;
  const MessageTally& tally() const { return tally_; }

 private:
  friend class ApiMessages;
  friend class ApiMessage;
  // A message's text ends at `end` in its chunk's text and begins after the previous one's comma; its
  // call names, each ended by a line feed, likewise end at `names_end` in the chunk's names.
  // Eight bytes a message: a block holds every message of a long conversation.
  struct Entry {
    static constexpr std::size_t kNamesLimit = std::size_t{1} << 28;  // names_end stays below it
    std::uint32_t end = 0;
    std::uint32_t names_end : 28 = 0;
    std::uint32_t role_bits : 3 = 0;
    std::uint32_t has_reasoning : 1 = 0;
    ApiMessage::Role role() const { return static_cast<ApiMessage::Role>(role_bits); }
  };
  static_assert(sizeof(Entry) == 8);
  struct Chunk;
  static std::string_view role_text(ApiMessage::Role role);
  void append_entry(std::string_view text, std::string_view names, ApiMessage::Role role, bool has_reasoning);
  // The message made from the text of entry `i` (read back once and kept), for readers that need the
  // object: the derived forms of other wire formats are kept on it.
  ApiMessageRef object(std::size_t i, std::string_view text) const;

  void count(ApiMessage::Role role, bool has_reasoning, std::string_view names);

  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::size_t count_ = 0;
  MessageTally tally_;
  mutable std::mutex objects_mutex_;
  mutable std::vector<ApiMessageRef> objects_;
};

// The messages of a request in order: shared, never copied, read as JSON values. The leading ones may be
// those of a conversation's block, read from its texts; the rest are messages of their own.
class ApiMessages {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Json;
    using difference_type = std::ptrdiff_t;
    using pointer = const Json*;
    using reference = const Json&;

    const_iterator() = default;
    const_iterator(const ApiMessages* list, std::size_t i) : list_(list), i_(static_cast<difference_type>(i)) {}
    reference operator*() const { return (*list_)[static_cast<std::size_t>(i_)]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return (*list_)[static_cast<std::size_t>(i_ + n)]; }
    const_iterator& operator++() { ++i_; return *this; }
    const_iterator operator++(int) { auto old = *this; ++i_; return old; }
    const_iterator& operator--() { --i_; return *this; }
    const_iterator operator--(int) { auto old = *this; --i_; return old; }
    const_iterator& operator+=(difference_type n) { i_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { i_ -= n; return *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.i_ - b.i_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const ApiMessages* list_ = nullptr;
    difference_type i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Json;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Json&;
  using const_reference = const Json&;

  ApiMessages() = default;
  ApiMessages(std::initializer_list<Json> messages);
  // A list of plain JSON messages, each wrapped (and its text written) once.
  ApiMessages(const std::vector<Json>& messages);  // NOLINT(google-explicit-constructor): a request's list is often given as one
  // The block's messages as it holds them now, then `rest`.
  ApiMessages(std::shared_ptr<const MessageBlock> block, std::vector<ApiMessageRef> rest);

  void push_back(Json message);
  void push_back(ApiMessageRef message);
  void reserve(std::size_t n) { refs_.reserve(n); }
  void clear();

  std::size_t size() const { return lead_count_ + refs_.size(); }
  bool empty() const { return size() == 0; }
  const Json& operator[](std::size_t i) const { return message(i).json(); }
  const Json& at(std::size_t i) const;
  const Json& front() const { return (*this)[0]; }
  const Json& back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // The message at `i` as an object (one of the block's is read back from its text the first time).
  const ApiMessage& message(std::size_t i) const;
  // All of them as shared objects.
  std::vector<ApiMessageRef> refs() const;
  // What the message noted when it was made, read without making an object.
  struct Note {
    std::string_view text;
    std::string_view role;
    bool has_reasoning = false;
    bool has_calls = false;
    // Whether `pred` holds for one of its tool calls' names.
    template <class Pred>
    bool any_name(Pred&& pred) const {
      if (names_list != nullptr) return std::any_of(names_list->begin(), names_list->end(), pred);
      for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = names.find('\n', at);
        if (pred(names.substr(at, end - at))) return true;
        at = end + 1;
      }
      return false;
    }
    std::string_view names;                                   // each ended by a line feed
    const std::vector<std::string_view>* names_list = nullptr;  // or these
  };
  Note note(std::size_t i) const;
  // Calls `f(i, note(i))` for every message from `from` on, in order (reading the block's in one pass).
  void for_each_note(const std::function<void(std::size_t, const Note&)>& f, std::size_t from = 0) const;
  // The tally of the leading messages that came from a conversation's block, and how many they are (none
  // when the list has no block): what they hold without reading their notes.
  std::size_t tallied() const { return lead_count_; }
  const MessageTally& tally() const;
  // Appends the texts of the messages [from, to) to `out` as they go in a body, joined by commas: the
  // block's as a few spans (one per chunk they lie in), the others one each.
  void append_texts(std::size_t from, std::size_t to, std::vector<std::string_view>& out) const;
  // What keeps the texts handed out alive (null when the messages hold them alone).
  std::shared_ptr<const void> holder() const;
  // The compact texts' total length: what the messages take in a chat-completions body.
  std::size_t text_size() const;

  // Equal when the messages are equal as JSON values.
  friend bool operator==(const ApiMessages& a, const ApiMessages& b);

 private:
  // The block's chunks as they were when the list was made.
  struct Lead;
  std::shared_ptr<const Lead> lead_;
  std::size_t lead_count_ = 0;
  std::vector<ApiMessageRef> refs_;  // the messages after the lead
};

// A JSON array of the messages.
void to_json(Json& j, const ApiMessages& messages);

}  // namespace velkor
