#include "desktop/x11_decode.hpp"

#include <cstring>

#include "utils/utf8.hpp"

namespace velkor::desktop::x11 {
namespace {

template <typename T>
T read_at(std::string_view bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

constexpr std::size_t kReplyHead = 32;
constexpr std::size_t kMonitorInfo = 24;
constexpr std::size_t kEventSize = 32;
constexpr std::uint8_t kSelectionRequest = 30;

}  // namespace

std::optional<std::string> property_text(std::uint8_t format, TextEncoding encoding, std::string_view bytes) {
  if (format != 8) return std::nullopt;
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  if (encoding != TextEncoding::Latin1) return sanitize_utf8(bytes);
  return latin1_to_utf8(bytes);
}

std::optional<std::vector<std::string>> property_texts(std::uint8_t format, TextEncoding encoding,
                                                       std::string_view bytes) {
  if (format != 8) return std::nullopt;
  if (bytes.ends_with('\0')) bytes.remove_suffix(1);
  std::vector<std::string> out;
  if (bytes.empty()) return out;
  for (;;) {
    const auto nul = bytes.find('\0');
    const std::string_view one = bytes.substr(0, nul);
    out.push_back(encoding == TextEncoding::Latin1 ? latin1_to_utf8(one) : sanitize_utf8(one));
    if (nul == std::string_view::npos) return out;
    bytes.remove_prefix(nul + 1);
  }
}

std::optional<std::vector<std::uint32_t>> property_card32s(std::uint8_t format, std::string_view bytes) {
  if (format != 32) return std::nullopt;
  std::vector<std::uint32_t> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = read_at<std::uint32_t>(bytes, i * 4);
  return out;
}

std::optional<std::vector<RandrMonitor>> decode_randr_monitors(std::string_view reply) {
  if (reply.size() < kReplyHead || reply[0] != 1) return std::nullopt;
  // The reply's own length (in 4-byte units past the head) bounds what may be read, not the counts.
  const std::uint64_t declared = kReplyHead + std::uint64_t{read_at<std::uint32_t>(reply, 4)} * 4;
  if (declared > reply.size()) return std::nullopt;
  reply = reply.substr(0, static_cast<std::size_t>(declared));
  const std::uint32_t count = read_at<std::uint32_t>(reply, 12);
  std::vector<RandrMonitor> out;
  std::size_t at = kReplyHead;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (reply.size() - at < kMonitorInfo) return std::nullopt;
    RandrMonitor m;
    m.name_atom = read_at<std::uint32_t>(reply, at);
    m.primary = reply[at + 4] != 0;
    const auto outputs = read_at<std::uint16_t>(reply, at + 6);
    m.x = read_at<std::int16_t>(reply, at + 8);
    m.y = read_at<std::int16_t>(reply, at + 10);
    m.width = read_at<std::uint16_t>(reply, at + 12);
    m.height = read_at<std::uint16_t>(reply, at + 14);
    const std::size_t size = kMonitorInfo + std::size_t{outputs} * 4;
    if (reply.size() - at < size) return std::nullopt;
    at += size;
    out.push_back(m);
  }
  return out;
}

std::optional<SelectionRequest> decode_selection_request(std::string_view event) {
  if (event.size() < kEventSize || (static_cast<std::uint8_t>(event[0]) & 0x7F) != kSelectionRequest) return std::nullopt;
  SelectionRequest r;
  r.time = read_at<std::uint32_t>(event, 4);
  r.owner = read_at<std::uint32_t>(event, 8);
  r.requestor = read_at<std::uint32_t>(event, 12);
  r.selection = read_at<std::uint32_t>(event, 16);
  r.target = read_at<std::uint32_t>(event, 20);
  r.property = read_at<std::uint32_t>(event, 24);
  return r;
}

SelectionAnswer answer_selection(const SelectionRequest& request, const ClipboardAtoms& atoms, bool has_text,
                                 std::size_t text_size, std::size_t chunk_size) {
  // Old clients name no property; the target then serves as the property.
  const std::uint32_t property = request.property == 0 ? request.target : request.property;
  // A request with neither names nowhere to write the answer.
  if (request.selection != atoms.clipboard || !has_text || property == 0) return {};
  if (request.target == atoms.targets) return {SelectionAnswer::Kind::Targets, property, 0};
  if (request.target == atoms.timestamp) return {SelectionAnswer::Kind::Timestamp, property, 0};
  if (request.target == atoms.utf8 || request.target == atoms.string || request.target == atoms.text) {
    const std::uint32_t type = request.target == atoms.string ? atoms.string : atoms.utf8;
    return {text_size <= chunk_size ? SelectionAnswer::Kind::Text : SelectionAnswer::Kind::IncrText, property, type};
  }
  return {};
}

}  // namespace velkor::desktop::x11
