#pragma once
// The exact text of command answers, for tests that pin what the pages receive byte for byte. A test's
// folder changes from run to run, so answers are compared with it written as "{dir}".

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/command_registry.hpp"
#include "utils/json.hpp"

namespace velkor::testing {

// One call and what it answers: the answer's compact JSON text, or "error: " and the error's text.
struct AnswerPin {
  std::string command;
  std::string args;  // JSON text, "{dir}" standing for the test's folder
  std::string answer;
};

inline std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What `command` answers for `args` ("{dir}" read as `dir`), with `dir` written back as "{dir}".
inline std::string pinned_answer(const CommandRegistry& registry, const std::string& command, const std::string& args,
                                 const std::string& dir) {
  const auto result = registry.invoke(command, Json::parse(replace_all(args, "{dir}", dir)));
  return replace_all(result ? result->dump() : "error: " + result.error(), dir, "{dir}");
}

// Runs the pins in order (a later call may rest on what an earlier one did).
inline void expect_pinned_answers(const CommandRegistry& registry, const std::vector<AnswerPin>& pins,
                                  const std::string& dir) {
  for (const auto& pin : pins) {
    const auto answered = pinned_answer(registry, pin.command, pin.args, dir);
    EXPECT_EQ(answered, pin.answer) << pin.command << " " << pin.args << "\n  answered: " << answered;
  }
}

}  // namespace velkor::testing
