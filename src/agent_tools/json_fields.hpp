#pragma once
// Strict reading of record members: a required member must be there with its JSON type; an optional one
// may be absent. The error names the member, as the model and the logs read it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor::agent_tools::fields {

[[nodiscard]] Result<std::string> text(const Json& object, const char* key);
[[nodiscard]] Result<std::optional<std::string>> optional_text(const Json& object, const char* key);  // null: absent
[[nodiscard]] Result<std::int32_t> int32(const Json& object, const char* key);
// Absent: empty.
[[nodiscard]] Result<std::vector<std::string>> texts(const Json& object, const char* key, bool required);

}  // namespace velkor::agent_tools::fields
