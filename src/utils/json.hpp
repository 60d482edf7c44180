#pragma once
// JSON conventions: ordered_json wherever key order is visible (files, events, tool results).

#include "utils/nlohmann_json.hpp"

#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace velkor {

using Json = nlohmann::ordered_json;

namespace json_instances {
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using PointerInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace json_instances

}  // namespace velkor

// The document types, the writer and the reader over the two inputs the code hands it (a
// string; a string view or a pointer) are compiled once, in json_instances.cpp, instead of again in every unit
// that touches a document.
#define VELKOR_JSON_INSTANCES(kind)                                                                          \
  kind template class nlohmann::basic_json<nlohmann::ordered_map>;                                          \
  kind template class nlohmann::basic_json<>;                                                                \
  kind template class nlohmann::detail::serializer<velkor::Json>;                                            \
  kind template class nlohmann::detail::json_sax_dom_parser<velkor::Json>;                                   \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<velkor::Json>;                          \
  kind template class nlohmann::detail::lexer<velkor::Json, velkor::json_instances::StringInput>;           \
  kind template class nlohmann::detail::lexer<velkor::Json, velkor::json_instances::PointerInput>;          \
  kind template class nlohmann::detail::parser<velkor::Json, velkor::json_instances::StringInput>;          \
  kind template class nlohmann::detail::parser<velkor::Json, velkor::json_instances::PointerInput>;
VELKOR_JSON_INSTANCES(extern)

namespace velkor {

// Text holding a NUL byte is not JSON, but nlohmann's reader takes a NUL as the end of the input, so a
// document followed by NUL and anything at all would read as valid.
[[nodiscard]] inline Status refuse_json_nul(std::string_view text) {
  if (const auto at = text.find('\0'); at != std::string_view::npos) {
    return fail(VelkorError::json("syntax error at byte " + std::to_string(at) + ": NUL byte in JSON text"));
  }
  return {};
}

// Compact text; invalid UTF-8 in strings is replaced instead of throwing.
inline std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
inline std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace velkor
