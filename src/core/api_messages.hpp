#pragma once
// The messages of a model request. A conversation's messages are converted once and kept by the session;
// a request refers to them instead of holding copies, and each message carries its compact JSON text (and
// the texts other wire formats derive from it), so a request body is assembled by appending texts written
// once instead of serialising the whole conversation again for every call.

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

// The messages of a request in order: shared, never copied, read as JSON values.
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
    explicit const_iterator(std::vector<ApiMessageRef>::const_iterator it) : it_(it) {}
    reference operator*() const { return (*it_)->json(); }
    pointer operator->() const { return &(*it_)->json(); }
    reference operator[](difference_type n) const { return it_[n]->json(); }
    const_iterator& operator++() { ++it_; return *this; }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() { --it_; return *this; }
    const_iterator operator--(int) { return const_iterator(it_--); }
    const_iterator& operator+=(difference_type n) { it_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { it_ -= n; return *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.it_ - b.it_; }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;
    friend auto operator<=>(const const_iterator&, const const_iterator&) = default;
    // The shared message itself, for code that appends its texts.
    const ApiMessageRef& ref() const { return *it_; }

   private:
    std::vector<ApiMessageRef>::const_iterator it_;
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

  void push_back(Json message);
  void push_back(ApiMessageRef message);
  void reserve(std::size_t n) { refs_.reserve(n); }
  void clear() { refs_.clear(); }

  std::size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  const Json& operator[](std::size_t i) const { return refs_[i]->json(); }
  const Json& at(std::size_t i) const { return refs_.at(i)->json(); }
  const Json& front() const { return refs_.front()->json(); }
  const Json& back() const { return refs_.back()->json(); }
  const_iterator begin() const { return const_iterator(refs_.begin()); }
  const_iterator end() const { return const_iterator(refs_.end()); }

  const std::vector<ApiMessageRef>& refs() const { return refs_; }
  // The compact texts' total length: what the messages take in a chat-completions body.
  std::size_t text_size() const;

  // Equal when the messages are equal as JSON values.
  friend bool operator==(const ApiMessages& a, const ApiMessages& b);

 private:
  std::vector<ApiMessageRef> refs_;
};

// A JSON array of the messages.
void to_json(Json& j, const ApiMessages& messages);

}  // namespace velkor
