#pragma once
// A conversation's messages, oldest first: read like a vector, changed only through the methods below, so
// the list knows the first position changed since its owner last asked. The session keeps what it derives
// from each message (the provider form, the pairing of calls and results) and, on each request, works on
// the messages from that position on instead of the whole history.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "session/types.hpp"

namespace velkor::session {

class MessageList {
 public:
  using value_type = Message;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Message&;
  using const_reference = const Message&;
  using const_iterator = std::vector<Message>::const_iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = std::vector<Message>::const_reverse_iterator;
  using reverse_iterator = const_reverse_iterator;

  MessageList() = default;
  MessageList(std::vector<Message> items) : items_(std::move(items)) {}  // NOLINT(google-explicit-constructor): a list is often given as a vector
  MessageList(std::initializer_list<Message> items) : items_(items) {}
  // A copy or a list assigned over another counts as changed throughout: what its owner derived belongs
  // to the messages it held before.
  // The size watch (below) stays with the list it was given to: a copy or a move starts without one, and
  // a list assigned over another tells that one's watch.
  MessageList(const MessageList& other) : items_(other.items_) {}
  MessageList(MessageList&& other) noexcept
      : items_(std::move(other.items_)), changed_from_(other.changed_from_), text_changed_from_(other.text_changed_from_) {}
  MessageList& operator=(const MessageList& other) {
    items_ = other.items_;
    changed_from_ = text_changed_from_ = 0;
    tell_size();
    return *this;
  }
  MessageList& operator=(MessageList&& other) noexcept {
    items_ = std::move(other.items_);
    changed_from_ = text_changed_from_ = 0;
    other.changed_from_ = other.text_changed_from_ = 0;
    tell_size();
    other.tell_size();
    return *this;
  }
  MessageList& operator=(std::vector<Message> items) {
    items_ = std::move(items);
    changed_from_ = text_changed_from_ = 0;
    tell_size();
    return *this;
  }
  ~MessageList() = default;

  // ---- reading ----
  size_type size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Message& operator[](size_type i) const { return items_[i]; }
  const Message& at(size_type i) const { return items_.at(i); }
  const Message& front() const { return items_.front(); }
  const Message& back() const { return items_.back(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const_iterator cbegin() const { return items_.cbegin(); }
  const_iterator cend() const { return items_.cend(); }
  const_reverse_iterator rbegin() const { return items_.rbegin(); }
  const_reverse_iterator rend() const { return items_.rend(); }
  const std::vector<Message>& items() const { return items_; }
  operator const std::vector<Message>&() const { return items_; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const MessageList& a, const MessageList& b) { return a.items_ == b.items_; }
  friend bool operator==(const MessageList& a, const std::vector<Message>& b) { return a.items_ == b; }

  // ---- telling the size ----
  // From now on `watch` is told the list's size after every change (and now), so another thread can learn
  // how far the conversation had come at a moment of its own without reading the list; null: nobody.
  void tell_size_to(std::shared_ptr<std::atomic<size_type>> watch) {
    size_watch_ = std::move(watch);
    tell_size();
  }

  // ---- changing ----
  void reserve(size_type n) { items_.reserve(n); }
  void push_back(Message m) {
    items_.push_back(std::move(m));
    tell_size();
  }
  template <class... Args>
  Message& emplace_back(Args&&... args) {
    Message& added = items_.emplace_back(std::forward<Args>(args)...);
    tell_size();
    return added;
  }
  void pop_back() {
    items_.pop_back();
    mark(items_.size());
    tell_size();
  }
  void clear() {
    items_.clear();
    changed_from_ = text_changed_from_ = 0;
    tell_size();
  }
  // Keeps the first `n` messages.
  void truncate(size_type n) {
    if (n >= items_.size()) return;
    items_.erase(items_.begin() + static_cast<difference_type>(n), items_.end());
    mark(n);
    tell_size();
  }
  void replace(size_type i, Message m) {
    items_.at(i) = std::move(m);
    mark(i);
  }
  const_iterator insert(const_iterator pos, Message m) {
    mark(static_cast<size_type>(pos - items_.cbegin()));
    const auto at = items_.insert(pos, std::move(m));
    tell_size();
    return at;
  }
  const_iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  const_iterator erase(const_iterator first, const_iterator last) {
    mark(static_cast<size_type>(first - items_.cbegin()));
    const auto next = items_.erase(first, last);
    tell_size();
    return next;
  }
  // Removes the messages `pred` holds for; how many.
  template <class Pred>
  size_type erase_if(Pred pred) {
    const auto first = std::find_if(items_.begin(), items_.end(), pred);
    if (first == items_.end()) return 0;
    mark(static_cast<size_type>(first - items_.begin()));
    const auto kept_end = std::remove_if(first, items_.end(), pred);
    const auto removed = static_cast<size_type>(items_.end() - kept_end);
    items_.erase(kept_end, items_.end());
    tell_size();
    return removed;
  }
  // The message at `i` to change in place; it counts as changed whether or not it is.
  Message& edit(size_type i) {
    Message& m = items_.at(i);
    mark(i);
    return m;
  }
  // Every message to change in place; all count as changed. The size watch is not told of what is added
  // or removed through it.
  std::vector<Message>& edit_all() {
    changed_from_ = text_changed_from_ = 0;
    return items_;
  }

  // ---- what changed ----
  // The first position changed since the last call (the size when nothing was), handed over to the one
  // owner that keeps forms of the messages; the next call reports the changes after this one.
  size_type take_changed_from() const {
    const size_type from = std::min(changed_from_, items_.size());
    changed_from_ = items_.size();
    return from;
  }
  // The same for the owner that keeps the messages' text forms, counted apart from the one above.
  size_type take_text_changed_from() const {
    const size_type from = std::min(text_changed_from_, items_.size());
    text_changed_from_ = items_.size();
    return from;
  }

 private:
  void mark(size_type i) {
    changed_from_ = std::min(changed_from_, i);
    text_changed_from_ = std::min(text_changed_from_, i);
  }
  void tell_size() const {
    if (size_watch_) size_watch_->store(items_.size(), std::memory_order_release);
  }

  std::vector<Message> items_;
  std::shared_ptr<std::atomic<size_type>> size_watch_;
  // Appends leave it where it is: an appended message lies past the owner's kept forms anyway.
  mutable size_type changed_from_ = 0;
  mutable size_type text_changed_from_ = 0;
};

}  // namespace velkor::session
