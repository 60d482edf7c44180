/*
 * Reads a text kept as head, middle views and tail behind one shared pointer, where a null pointer
 * counts as the empty text. Sizes come from the stored total, which therefore has to equal the sum
 * of the pieces.
 */
#include "session/session_text.hpp"

namespace velkor::session {

SessionText::SessionText(std::string whole) {
  auto rep = std::make_shared<Rep>();
  // Taken before the move below, which leaves `whole` unspecified.
  rep->size = whole.size();
  rep->head = std::move(whole);
  rep_ = std::move(rep);
}

std::size_t SessionText::size() const { return rep_ ? rep_->size : 0; }

void SessionText::append_to(std::string& out) const {
  if (!rep_) return;
  out.reserve(out.size() + rep_->size);
  out += rep_->head;
  for (const std::string_view piece : rep_->middle) out += piece;
  out += rep_->tail;
}

std::string SessionText::str() const {
  std::string out;
  append_to(out);
  return out;
}

std::vector<std::string_view> SessionText::pieces() const {
  std::vector<std::string_view> out;
  if (!rep_) return out;
  out.reserve(rep_->middle.size() + 2);
  if (!rep_->head.empty()) out.emplace_back(rep_->head);
  for (const std::string_view piece : rep_->middle) {
    if (!piece.empty()) out.push_back(piece);
  }
  if (!rep_->tail.empty()) out.emplace_back(rep_->tail);
  return out;
}

bool operator==(const SessionText& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  std::size_t at = 0;
  for (const std::string_view piece : a.pieces()) {
    // Equal sizes keep `at` within `b`: pieces "ab" and "cd" check "abcd" at 0, then 2.
    if (b.substr(at, piece.size()) != piece) return false;
    at += piece.size();
  }
  return true;
}

bool operator==(const SessionText& a, const SessionText& b) {
  if (a.rep_ == b.rep_) return true;
  // Equal texts may be cut at different places, so `b` is joined first.
  return a.size() == b.size() && a == std::string_view(b.str());
}

}  // namespace velkor::session
