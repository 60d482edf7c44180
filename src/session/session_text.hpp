#pragma once
// A session's compact JSON text as it stood when it was taken (the bytes of Session::to_json_text()), held
// as the pieces the session keeps of its messages' text between the members written around them. The
// pieces are shared with the session and never change once written, so taking one costs the few members
// around the messages, a copy costs a count, and one kept for a whole turn (the run's backup) costs nothing
// beside the session it came from, however long the conversation.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::session {

class SessionText {
 public:
  // No text at all.
  SessionText() = default;
  // A text that came whole from elsewhere (read from a file or the database, handed over by another part).
  explicit SessionText(std::string whole);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The text in one string (for a reader that parses it, or writes it where one string is wanted).
  std::string str() const;
  void append_to(std::string& out) const;
  // Its pieces in order; valid while this text (or a copy of it) lives.
  std::vector<std::string_view> pieces() const;

  friend bool operator==(const SessionText& a, std::string_view b);
  friend bool operator==(const SessionText& a, const SessionText& b);

 private:
  friend class Session;
  struct Rep {
    std::string head;
    std::vector<std::string_view> middle;
    std::vector<std::shared_ptr<const void>> keep;  // what holds the middle's bytes
    std::string tail;
    std::size_t size = 0;
  };
  explicit SessionText(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

}  // namespace velkor::session
