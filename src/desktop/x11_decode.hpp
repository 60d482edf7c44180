#pragma once
// What the desktop layer reads out of the X server's answers, decoded from their bytes alone: window
// property values (titles, CARD32 lists such as _NET_CLIENT_LIST, _NET_WM_PID, _NET_ACTIVE_WINDOW), the
// RandR monitor list, and the clipboard requests other programs send. The server's bytes are outside
// input: a count or length in them is checked against the bytes that actually arrived, never trusted.
// No xcb here, so the decoders can be fed any bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::desktop::x11 {

// How a text property's bytes are encoded, from its type atom: UTF8_STRING, STRING (ISO 8859-1 by the
// X conventions), or anything else (COMPOUND_TEXT and the like, read as UTF-8 where it is).
enum class TextEncoding : unsigned char { Utf8, Latin1, Other };

// The text of an 8-bit property as valid UTF-8 (invalid sequences replaced), cut at the first NUL (a
// list property such as WM_NAME with trailing NULs); nothing when the property is not 8-bit.
std::optional<std::string> property_text(std::uint8_t format, TextEncoding encoding, std::string_view bytes);

// The strings of an 8-bit list property (WM_CLASS: the instance name, then the class name), each valid
// UTF-8; the NUL after the last one ends the list and adds no empty entry. Nothing when not 8-bit.
std::optional<std::vector<std::string>> property_texts(std::uint8_t format, TextEncoding encoding,
                                                       std::string_view bytes);

// The values of a 32-bit property in the server's byte order (the client's own: xcb hands them over as
// they are); nothing when it is not 32-bit. A trailing partial value is dropped.
std::optional<std::vector<std::uint32_t>> property_card32s(std::uint8_t format, std::string_view bytes);

// One monitor of a RandR GetMonitors reply.
struct RandrMonitor {
  std::uint32_t name_atom = 0;
  bool primary = false;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const RandrMonitor&) const = default;
};

// The monitors of a whole GetMonitors reply (its 32-byte head and the length it declares). Nothing when
// the bytes are no such reply or the monitors it counts do not fit in the bytes it carries.
std::optional<std::vector<RandrMonitor>> decode_randr_monitors(std::string_view reply);

// A SelectionRequest event (32 bytes), the fields the clipboard owner answers from.
struct SelectionRequest {
  std::uint32_t time = 0;
  std::uint32_t owner = 0;
  std::uint32_t requestor = 0;
  std::uint32_t selection = 0;
  std::uint32_t target = 0;
  std::uint32_t property = 0;
};
std::optional<SelectionRequest> decode_selection_request(std::string_view event);

// The atoms a clipboard owner offers its text under.
struct ClipboardAtoms {
  std::uint32_t clipboard = 0;
  std::uint32_t targets = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t utf8 = 0;
  std::uint32_t string = 31;  // XA_STRING
  std::uint32_t text = 0;
};

// How the owner answers one request: what it writes on the requestor's property, and the property the
// notification names (none: refused).
struct SelectionAnswer {
  enum class Kind : unsigned char { Refuse, Targets, Timestamp, Text, IncrText };
  Kind kind = Kind::Refuse;
  std::uint32_t property = 0;  // 0 (None) when refused
  std::uint32_t type = 0;      // the text's type atom
};
SelectionAnswer answer_selection(const SelectionRequest& request, const ClipboardAtoms& atoms, bool has_text,
                                 std::size_t text_size, std::size_t chunk_size);

}  // namespace velkor::desktop::x11
