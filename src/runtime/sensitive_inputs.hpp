#pragma once
// Answers the user gave to a request for input marked sensitive (passwords, codes). The conversation, the
// events, the logs, the snapshots and the memory entries only ever see a placeholder; the value is put
// back into the arguments of the tool call that uses the placeholder, just before that call runs, and
// taken out of what the tool answers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tool_types.hpp"
#include "utils/json.hpp"

namespace velkor::runtime {

class SensitiveInputs {
 public:
  // Keeps the value and returns its placeholder "[[sensitive-input:<id>]]".
  std::string keep(std::string_view action_id, std::string value);
  // A copy of `arguments` with every placeholder inside string values replaced by its value.
  Json reveal(const Json& arguments) const;
  // The kept values whose placeholders the string values inside `arguments` hold, in the order kept.
  std::vector<std::string> values_in(const Json& arguments) const;
  // `text` with every kept value replaced by its placeholder.
  std::string conceal(std::string text) const;
  // A copy of `value` with every kept value inside its string values replaced by its placeholder.
  Json conceal_values(const Json& value) const;
  // What a tool answered, its output and its error, as the conversation may see it.
  void conceal_result(ToolResult& result) const;
  bool empty() const { return values_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> values_;  // placeholder, value
};

}  // namespace velkor::runtime
