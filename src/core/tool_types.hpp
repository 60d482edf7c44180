#pragma once
// The records every agent loop and the tool layer pass around: one tool invocation requested by the
// model, and the outcome of running a tool with the JSON form the model reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {

// One tool invocation as requested by the model. Copies are deep (Json is a value type).
struct ToolCall {
  std::string id;
  std::string name;
  Json arguments;
};

struct ToolResult {
  bool success = false;
  std::optional<std::string> output;
  // The failure text, mostly written for the model to read.
  std::optional<std::string> error;
  // Exit status of a child process, where the tool ran one.
  std::optional<std::int32_t> exit_code;
  // Pictures the tool returned for the model to look at, as data URLs (an MCP tool's image parts). Not part
  // of the JSON form: the agent loop hands them to the model as pictures after the batch's results.
  std::vector<std::string> images;
  // Sound the tool returned (an MCP tool's audio parts), as data URLs; handled like `images`: a model that
  // takes audio hears it, any other is told where it was saved.
  std::vector<std::string> audio;

  static ToolResult failure(std::string message);

  // The plain outcome loops and workflow steps hand on: the output on success, else the failure text,
  // marked "__EXIT_CODE:{code}__ " when an exit code is known (the workflow tool step reads it back).
  [[nodiscard]] std::expected<std::string, std::string> into_exec_result() &&;

  // The JSON form: "success", "output", "error" in that order ("output" and "error" null when absent),
  // then "exit_code" only when present.
  Json to_json() const;
  std::string to_compact_json() const;
  std::string to_pretty_json() const;

  // Reads the JSON form back: "success" is required, the optional members may be missing or null,
  // unknown members are ignored. A value already parsed cannot show a member given twice; read text
  // with parse_tool_result for that check.
  [[nodiscard]] static Result<ToolResult> from_json(const Json& value);
  // Parses text; a member given twice anywhere is an error.
  [[nodiscard]] static Result<ToolResult> parse(std::string_view text);

  bool operator==(const ToolResult&) const = default;
};

// nlohmann hook, so records holding a ToolResult can embed it with `j["result"] = result`.
void to_json(Json& j, const ToolResult& result);

}  // namespace velkor
