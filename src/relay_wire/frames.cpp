#include "relay_wire/frames.hpp"

#include "core/strict_json.hpp"
#include "session/media.hpp"
#include "utils/json.hpp"

namespace velkor::relay {

namespace {

// The object's string member, or nothing when it is missing or not a string.
std::optional<std::string> text_member(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Json> object_of(std::string_view text) {
  auto parsed = parse_json_unique_keys(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

std::string json_quoted(std::string_view text) { return Json(std::string(text)).dump(); }

}  // namespace

std::optional<TaskMsg> parse_server_msg(std::string_view text) {
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  if (text_member(*doc, "type") != "task") return std::nullopt;
  auto id = text_member(*doc, "task_id");
  auto content = text_member(*doc, "content");
  if (!id || !content) return std::nullopt;
  return TaskMsg{std::move(*id), std::move(*content)};
}

std::string device_result(std::string_view task_id, std::string_view content) {
  return R"({"type":"result","task_id":)" + json_quoted(task_id) + R"(,"content":)" + json_quoted(content) + "}";
}

std::string device_error(std::string_view task_id, std::string_view message) {
  return R"({"type":"error","task_id":)" + json_quoted(task_id) + R"(,"message":)" + json_quoted(message) + "}";
}

std::string server_task(std::string_view task_id, std::string_view content) {
  return R"({"type":"task","task_id":)" + json_quoted(task_id) + R"(,"content":)" + json_quoted(content) + "}";
}

std::optional<DeviceAnswer> parse_device_msg(std::string_view text) {
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  const auto type = text_member(*doc, "type");
  auto id = text_member(*doc, "task_id");
  if (!type || !id) return std::nullopt;
  const bool ok = *type == "result";
  if (!ok && *type != "error") return std::nullopt;
  auto body = text_member(*doc, ok ? "content" : "message");
  if (!body) return std::nullopt;
  return DeviceAnswer{std::move(*id), ok, std::move(*body)};
}

namespace {

// Printable ASCII without a quote or a backslash: a JSON string's text as it is, without escapes. Every byte
// is looked at (no early exit), so the loop runs a word at a time.
bool plain_json_text(std::string_view text) {
  unsigned bad = 0;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    bad |= static_cast<unsigned>(u < 0x20) | static_cast<unsigned>(u > 0x7e) | static_cast<unsigned>(u == '"') |
           static_cast<unsigned>(u == '\\');
  }
  return bad == 0;
}

// The compact form's two strings where they lie, the id checked to be plain and the data not yet.
std::optional<CompactData> compact_parts(std::string_view text) {
  constexpr std::string_view kStart = R"({"type":"data","tunnel_id":")";
  constexpr std::string_view kMiddle = R"(","data":")";
  constexpr std::string_view kEnd = R"("})";
  if (!text.starts_with(kStart) || !text.ends_with(kEnd) || text.size() < kStart.size() + kEnd.size()) return std::nullopt;
  const std::string_view rest = text.substr(kStart.size(), text.size() - kStart.size() - kEnd.size());
  const auto middle = rest.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  CompactData out{rest.substr(0, middle), rest.substr(middle + kMiddle.size())};
  if (!plain_json_text(out.tunnel_id)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<CompactData> compact_data_frame(std::string_view text) {
  auto parts = compact_parts(text);
  if (!parts || !plain_json_text(parts->data)) return std::nullopt;
  return parts;
}

std::optional<CompactBytes> decode_compact_data(std::string_view text) {
  auto parts = compact_parts(text);
  if (!parts) return std::nullopt;
  auto bytes = session::decode_base64(parts->data);
  if (!bytes) return std::nullopt;
  return CompactBytes{parts->tunnel_id, std::move(*bytes)};
}

std::optional<TunnelFrame> parse_tunnel_frame(std::string_view text) {
  if (auto fast = compact_data_frame(text)) {
    return TunnelFrame{TunnelFrame::Type::Data, std::string(fast->tunnel_id), std::string(fast->data)};
  }
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  auto type = text_member(*doc, "type");
  auto id = text_member(*doc, "tunnel_id");
  if (!type || !id) return std::nullopt;
  TunnelFrame frame;
  frame.tunnel_id = std::move(*id);
  const char* payload_key = nullptr;
  if (*type == "open") {
    frame.type = TunnelFrame::Type::Open;
  } else if (*type == "ready") {
    frame.type = TunnelFrame::Type::Ready;
  } else if (*type == "close") {
    frame.type = TunnelFrame::Type::Close;
  } else if (*type == "error") {
    frame.type = TunnelFrame::Type::Error;
    payload_key = "message";
  } else if (*type == "data") {
    frame.type = TunnelFrame::Type::Data;
    payload_key = "data";
  } else {
    return std::nullopt;
  }
  if (payload_key != nullptr) {
    auto payload = text_member(*doc, payload_key);
    if (!payload) return std::nullopt;
    frame.payload = std::move(*payload);
  }
  return frame;
}

std::string render_tunnel_frame(const TunnelFrame& frame) {
  const char* type = "open";
  const char* key = nullptr;
  switch (frame.type) {
    case TunnelFrame::Type::Open: type = "open"; break;
    case TunnelFrame::Type::Ready: type = "ready"; break;
    case TunnelFrame::Type::Close: type = "close"; break;
    case TunnelFrame::Type::Error:
      type = "error";
      key = "message";
      break;
    case TunnelFrame::Type::Data:
      type = "data";
      key = "data";
      break;
  }
  std::string out = std::string(R"({"type":")") + type + R"(","tunnel_id":)" + json_quoted(frame.tunnel_id);
  if (key != nullptr) out += std::string(",\"") + key + "\":" + json_quoted(frame.payload);
  out += "}";
  return out;
}

std::string data_frame(std::string_view tunnel_id, std::string_view bytes) {
  // One buffer of the final size: this is every byte of a download. Base64 needs no escaping: it goes in
  // between the quotes as it is.
  const std::string id = json_quoted(tunnel_id);
  std::string out;
  out.reserve(40 + id.size() + (bytes.size() + 2) / 3 * 4);
  out += R"({"type":"data","tunnel_id":)";
  out += id;
  out += R"(,"data":")";
  session::append_base64(out, bytes);
  out += "\"}";
  return out;
}

}  // namespace velkor::relay
