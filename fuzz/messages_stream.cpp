// The messages-protocol decoder over whole replies: any body, read as an event stream and as a JSON message,
// is answered with well-formed events or an error, without fault. A JSON array of payloads is also played
// as the stream of those events, so stream inputs can be written as JSON.

#include <string>

#include "core/bounded_json.hpp"
#include "fuzz_check.hpp"
#include "reply_events.hpp"
#include "utils/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const std::string_view input = fuzz::as_text(data, size);
  fuzz::check_reply(TransportKind::Anthropic, input, true);
  fuzz::check_reply(TransportKind::Anthropic, input, false);
  if (auto json = parse_json(input); json && json->is_array()) {
    std::string stream;
    for (const auto& payload : *json) {
      const std::string text = dump_compact(payload);
      const std::string name = payload.is_object() && payload.contains("type") && payload["type"].is_string()
                                   ? payload["type"].get<std::string>()
                                   : std::string();
      if (!name.empty() && name.find_first_of("\r\n") == std::string::npos) stream += "event: " + name + "\n";
      stream += "data: " + text + "\n\n";
    }
    fuzz::check_reply(TransportKind::Anthropic, stream, true);
  }
  return 0;
}
