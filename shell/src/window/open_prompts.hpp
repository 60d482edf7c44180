#pragma once
// The questions put to the user in the main window that are still open: a tool call's security check, a
// critical desktop action's confirmation, a request for input, a principle the agent proposed (asked by
// the end of its proposing tool's call). Each is asked once, by an event, and the run
// that asked waits minutes for the answer; a main page loaded anew (its web process ended, or it reloaded
// itself) has none of them: it reads the conversation back, not the questions. The shell keeps the asking
// events of the open ones and gives them to the main page as it commits, so each can still be answered.
//
// A question is open from its event until it is answered (the page's answer command, once the program took
// it, the phone's, told to the windows as an event of its own, or an answer taken at any door, told as
// prompt_answered) or taken down (prompt_timeout), and at most kMaxPromptAge: the program forgets an
// unanswered request by then, and the page lets a proposed principle go. An answer the program refused
// leaves its question open (a principle the full list could not keep still waits for its grant), and so
// does the phone's confirmation for a proposed principle, which grants none.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::shell::window {

// The event that asks (and takes down) questions, as the windows get it.
inline constexpr std::string_view kPromptEvent = "velkor-event";
inline constexpr std::chrono::minutes kMaxPromptAge{10};
// More than a run asks at once; past it the oldest goes.
inline constexpr std::size_t kMaxOpenPrompts = 16;

class OpenPrompts {
 public:
  using Clock = std::chrono::steady_clock;

  // An event sent to the windows, under its name, with its JSON. Only the few that ask or close a
  // question are read (their kind is looked for in the text first: a run sends thousands of others).
  void on_event(std::string_view name, std::string_view payload_json, Clock::time_point now);
  // Whether a page's command answers a question (and names it by its "actionId").
  static bool is_answer(std::string_view command);
  // A page's answer the program took, with its arguments: it closes the question it names.
  void on_answered(std::string_view command, const Json& args);
  // The payloads of the kPromptEvent frames that asked the questions open at `now`, oldest first.
  std::vector<std::string> open(Clock::time_point now);
  std::size_t size() const { return prompts_.size(); }

 private:
  void close(std::string_view action_id);

  struct Prompt {
    std::string action_id;
    std::string payload;
    Clock::time_point asked;
    bool proposal = false;  // a proposed principle, answered only by its own dialog's commands
  };
  std::vector<Prompt> prompts_;
};

}  // namespace velkor::shell::window
