#include "mcp/wire.hpp"

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/json_marks.hpp"
#include "utils/utf8.hpp"

namespace velkor::mcp {
namespace {

std::string quote_raw(std::string_view line) {
  // At most four bytes a character: the rest of a long line is never looked at.
  const std::string clean = sanitize_utf8(line.substr(0, kRawQuoteChars * 4));
  return std::string(take_chars(clean, kRawQuoteChars));
}

// Whether the text holds at most `most` values, counted as one more than its commas and brackets that open
// outside strings (a close estimate from above). Linear, and stops at the first value past the bound.
bool values_within(std::string_view text, std::size_t most) {
  std::size_t values = 1;
  return each_json_mark(text, [&](char c) { return (c != ',' && c != '[' && c != '{') || ++values <= most; });
}

// The first byte that is not blank, or 0.
char first_mark(std::string_view text) {
  const auto at = text.find_first_not_of(" \t\r\f\v");
  return at == std::string_view::npos ? '\0' : text[at];
}

}  // namespace

WireMessage read_wire_message(std::string_view line) {
  // Every message is an object: a line that does not open one is a banner or a log line, skipped without
  // being read (a server's megabytes of noise cost one look at their first byte).
  if (first_mark(line) != '{') return WireInvalid{fmt::format("not a JSON-RPC message: {}", quote_raw(line)), false};
  std::string repaired;
  if (!is_valid_utf8(line)) {
    repaired = sanitize_utf8(line);
    line = repaired;
  }
  // Counted before the tree is made; the answer a call waits for may have been in it.
  if (!values_within(line, kMaxMessageValues)) {
    return WireInvalid{fmt::format("MCP message holds more than {} JSON values (raw: {})", kMaxMessageValues, quote_raw(line)), true};
  }
  auto parsed = parse_json(line);
  if (!parsed) {
    // A line nesting past the reader's limit may have been the answer a call waits for; one that is not
    // JSON at all is a banner or a log line a server printed where it should not.
    const bool too_deep = !json_depth_within(line);
    // The reader's message quotes the bytes it stopped at, which can be half of a character.
    return WireInvalid{
        fmt::format("MCP JSON parse error: {} (raw: {})", sanitize_utf8(parsed.error().detail()), quote_raw(line)),
        too_deep};
  }
  Json value = std::move(*parsed);
  if (!value.is_object()) return WireInvalid{fmt::format("not a JSON-RPC message: {}", quote_raw(line)), false};
  const auto method = value.find("method");
  const auto id = value.find("id");
  if (method != value.end()) {
    if (!method->is_string()) return WireInvalid{"JSON-RPC message whose method is not a string", false};
    if (id != value.end() && !id->is_null()) return WireRequest{std::move(*id), method->get<std::string>()};
    const auto params = value.find("params");
    return WireNotification{method->get<std::string>(), params != value.end() ? std::move(*params) : Json()};
  }
  if ((id == value.end() || id->is_null()) && value.contains("error")) {
    return WireInvalid{fmt::format("MCP error without a request id: {}", quote_raw(line)), true};
  }
  if (id == value.end() || !id->is_number_integer()) {
    return WireInvalid{fmt::format("JSON-RPC response without an id we sent: {}", quote_raw(line)), false};
  }
  WireResponse response;
  response.id = id->get<std::int64_t>();
  if (const auto error = value.find("error"); error != value.end()) response.error = *error;
  response.message = std::move(value);
  return response;
}

std::string request_line(std::int64_t id, std::string_view method, const Json& params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = params;
  return dump_compact(message) + "\n";
}

std::string notification_line(std::string_view method, const std::optional<Json>& params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  if (params) message["params"] = *params;
  return dump_compact(message) + "\n";
}

std::string result_line(const Json& id, const Json& result) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = result;
  return dump_compact(message) + "\n";
}

std::string error_line(const Json& id, int code, std::string_view text) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["error"] = Json{{"code", code}, {"message", text}};
  return dump_compact(message) + "\n";
}

Json initialize_params() {
  Json params = Json::object();
  params["protocolVersion"] = kProtocolVersion;
  params["capabilities"] = Json::object();
  params["clientInfo"] = Json{{"name", kClientName}, {"version", kClientVersion}};
  return params;
}

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
                        const std::function<void(std::size_t, bool)>& on_overflow) {
  // A line whole within `bytes` is handed on in place; only a line split between reads is gathered, in a
  // buffer that keeps its room from line to line.
  const auto hand_on = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  };
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const auto chunk = bytes.substr(0, end);
    if (mark_ == '\0') mark_ = first_mark(chunk);
    if (end != std::string_view::npos && dropping_ == 0 && buffer_.empty() && chunk.size() <= max_line_) {
      mark_ = '\0';
      hand_on(chunk);
      bytes.remove_prefix(end + 1);
      continue;
    }
    if (dropping_ > 0) {
      dropping_ += chunk.size();
    } else if (buffer_.size() + chunk.size() > max_line_) {
      dropping_ = buffer_.size() + chunk.size();
      buffer_.clear();
      buffer_.shrink_to_fit();
    } else {
      buffer_.append(chunk);
    }
    if (end == std::string_view::npos) return;
    const bool opens_object = mark_ == '{';
    mark_ = '\0';
    if (dropping_ > 0) {
      on_overflow(dropping_, opens_object);
      dropping_ = 0;
    } else {
      hand_on(buffer_);
      buffer_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
}

bool opens_object(std::string_view line) { return first_mark(line) == '{'; }

}  // namespace velkor::mcp
