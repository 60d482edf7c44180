/*
 * Carries a tool's outcome between its in-memory record, the plain expected value that loops hand
 * on, and its JSON form. Both text writers go through to_json, and parse goes through from_json
 * after its own check for repeated keys, so the member rules live in one place per direction.
 * Pictures and sound are not written, so a result read back has none.
 */
#include "core/tool_types.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/strict_json.hpp"

namespace velkor {
namespace {

VelkorError bad_member(std::string_view name, std::string_view expected) {
  return VelkorError::json(fmt::format("tool result member \"{}\" must be {}", name, expected));
}

// Missing and null both read as absent.
[[nodiscard]] Result<std::optional<std::string>> optional_text(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(bad_member(name, "a string or null"));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

ToolResult ToolResult::failure(std::string message) {
  return ToolResult{.success = false, .output = std::nullopt, .error = std::move(message), .exit_code = std::nullopt};
}

std::expected<std::string, std::string> ToolResult::into_exec_result() && {
  // On success the error and exit code are not looked at, and a missing output becomes an empty
  // string.
  if (success) return output ? std::move(*output) : std::string{};
  std::string message = error ? std::move(*error) : std::string("Unknown error");
  // Presence decides, not the value: code 2 with error "no file" gives "__EXIT_CODE:2__ no file",
  // and a failure with code 0 is marked too.
  if (exit_code) return std::unexpected(fmt::format("__EXIT_CODE:{}__ {}", *exit_code, message));
  return std::unexpected(std::move(message));
}

Json ToolResult::to_json() const {
  Json j = Json::object();
  j["success"] = success;
  j["output"] = output ? Json(*output) : Json(nullptr);
  j["error"] = error ? Json(*error) : Json(nullptr);
  if (exit_code) j["exit_code"] = *exit_code;
  return j;
}

std::string ToolResult::to_compact_json() const { return dump_compact(to_json()); }
std::string ToolResult::to_pretty_json() const { return dump_pretty(to_json()); }

void to_json(Json& j, const ToolResult& result) { j = result.to_json(); }

Result<ToolResult> ToolResult::from_json(const Json& value) {
  if (!value.is_object()) return fail(VelkorError::json("tool result must be a JSON object"));
  ToolResult r;
  auto success = value.find("success");
  if (success == value.end()) return fail(VelkorError::json("tool result is missing member \"success\""));
  // Unlike the optional members, a null here is refused, since null is not a boolean.
  if (!success->is_boolean()) return fail(bad_member("success", "a boolean"));
  r.success = success->get<bool>();

  auto output = optional_text(value, "output");
  if (!output) return fail(output.error());
  r.output = std::move(*output);
  auto error = optional_text(value, "error");
  if (!error) return fail(error.error());
  r.error = std::move(*error);

  auto code = value.find("exit_code");
  if (code != value.end() && !code->is_null()) {
    if (!code->is_number_integer()) return fail(bad_member("exit_code", "a 32-bit integer or null"));
    // The unsigned case is compared unsigned: 18446744073709551615 read as signed would become -1
    // and pass. 2147483647 fits, 2147483648 does not.
    bool fits = code->is_number_unsigned()
                    ? code->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                    : code->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                          code->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (!fits) return fail(bad_member("exit_code", "a 32-bit integer or null"));
    r.exit_code = static_cast<std::int32_t>(code->get<std::int64_t>());
  }
  return r;
}

Result<ToolResult> ToolResult::parse(std::string_view text) {
  // Repeats must be caught while reading the text, because a parsed object holds one value per
  // key.
  auto value = parse_json_unique_keys(text);
  if (!value) return fail(value.error());
  return from_json(*value);
}

}  // namespace velkor
