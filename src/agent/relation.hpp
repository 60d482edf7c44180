#pragma once
// The relation identity: what the assistant calls itself, how it addresses the user, and its persona.

#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::agent {

struct RelationConfig {
  std::string assistant_name;
  std::string user_label;
  std::string persona;

  // Reads {"assistantName", "userLabel", "persona"}: a missing key is the empty text, unknown keys are
  // ignored, a value that is not a string fails the read.
  [[nodiscard]] static Result<RelationConfig> from_json(const Json& value);
  // Parses text; a key given twice is refused as well.
  [[nodiscard]] static Result<RelationConfig> parse(std::string_view text);

  bool operator==(const RelationConfig&) const = default;
};

// All three keys, in the order assistantName, userLabel, persona.
void to_json(Json& j, const RelationConfig& relation);

}  // namespace velkor::agent
