#include "core/bounded_json.hpp"

#include <fmt/format.h>

namespace velkor {
namespace {

template <typename J>
Result<J> parse_within(std::string_view text, const JsonLimits& limits) {
  if (auto bounded = check_json_bounds(text, limits); !bounded) return fail(bounded.error());
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(VelkorError::json(e.what()));
  }
}

}  // namespace

bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Status check_json_bounds(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return fail(VelkorError::json(
        fmt::format("JSON text of {} bytes is larger than the limit of {} bytes; refused", text.size(), limits.max_bytes)));
  }
  if (auto clean = refuse_json_nul(text); !clean) return clean;
  if (!json_depth_within(text, limits.max_depth)) {
    return fail(VelkorError::json(fmt::format("JSON nests deeper than {} levels; refused", limits.max_depth)));
  }
  return {};
}

Result<Json> parse_bounded_json(std::string_view text, const JsonLimits& limits) {
  return parse_within<Json>(text, limits);
}

Result<nlohmann::json> parse_bounded_json_unordered(std::string_view text, const JsonLimits& limits) {
  return parse_within<nlohmann::json>(text, limits);
}

bool accepts_bounded_json(std::string_view text, const JsonLimits& limits) {
  return check_json_bounds(text, limits).has_value() && nlohmann::json::accept(text);
}

}  // namespace velkor
