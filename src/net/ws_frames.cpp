/*
 * Builds the heads and close payloads a server sends, computes the handshake answer and decodes a
 * client's byte stream. Both feed forms run feed_into, which gathers a head byte by byte, has
 * take_head check it and set up the frame, then consumes the payload in runs as long as the input
 * allows. All progress is kept in the reader, so a frame may be split anywhere between calls. A
 * control frame may arrive between the fragments of a message, which is why control_ and message_
 * are separate buffers.
 */
#include "net/ws_frames.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace velkor::net {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::size_t kControlMax = 125;

bool is_control(WsOpcode op) { return (static_cast<std::uint8_t>(op) & 0x08) != 0; }

// Refuses 3 to 7 and 11 to 15, so the cast in take_head yields only named opcodes.
bool known(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

// The head's length once its first two bytes are in: the extended length and the mask key follow them.
std::size_t head_length(std::uint8_t second) {
  const std::uint8_t len7 = second & 0x7F;
  // The key's 4 bytes are counted unconditionally because feed_into refuses an unmasked frame
  // before calling this. The largest result, 2 + 8 + 4 = 14, is exactly the size of head_.
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
}

}  // namespace

FrameHead frame_head(WsOpcode opcode, std::uint64_t payload_size) {
  FrameHead head;
  head.bytes[0] = static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(opcode));
  if (payload_size < 126) {
    head.bytes[1] = static_cast<std::uint8_t>(payload_size);
    head.size = 2;
  } else if (payload_size <= 0xFFFF) {
    // Lengths go out high byte first: 300 is 0x012C, so the bytes are 126, 1, 44.
    head.bytes[1] = 126;
    head.bytes[2] = static_cast<std::uint8_t>(payload_size >> 8);
    head.bytes[3] = static_cast<std::uint8_t>(payload_size);
    head.size = 4;
  } else {
    head.bytes[1] = 127;
    for (int i = 0; i < 8; ++i) head.bytes[2 + i] = static_cast<std::uint8_t>(payload_size >> (8 * (7 - i)));
    head.size = 10;
  }
  return head;
}

std::string close_payload(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

bool valid_close_code(std::uint16_t code) {
  // 1004 is reserved, 1005 and 1006 stand for "no code" and "no close" and never travel, 1015 is TLS's.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

std::optional<std::string> websocket_accept(std::string_view client_key) {
  // 16 bytes in base64: 22 characters and the padding "==".
  if (client_key.size() != 24 || !client_key.ends_with("==")) return std::nullopt;
  unsigned char decoded[18] = {};
  // EVP_DecodeBlock counts the padding as output, so 24 characters give 18, not 16. The decoded
  // bytes are not used further; the call only proves the key is base64.
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(client_key.data()), 24) != 18) {
    return std::nullopt;
  }
  // The hash runs over the key's text as received, not over its decoded bytes.
  const std::string joined = std::string(client_key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char out[32] = {};
  // 20 digest bytes become 28 characters and a terminating zero, which fits in 32; n leaves the
  // zero out.
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string_view to_string(FrameError error) {
  switch (error) {
    case FrameError::Unmasked: return "a client frame without a mask";
    case FrameError::ReservedBits: return "reserved bits set without an extension";
    case FrameError::UnknownOpcode: return "an unknown opcode";
    case FrameError::ControlTooLong: return "a control frame over 125 bytes";
    case FrameError::FragmentedControl: return "a fragmented control frame";
    case FrameError::UnexpectedContinuation: return "a continuation without a message";
    case FrameError::UnfinishedMessage: return "a message begun inside another";
    case FrameError::LongLength: return "a length not in its shortest form";
    case FrameError::BadClose: return "a close frame with a bad code";
    case FrameError::MessageTooLong: return "a message over the limit";
  }
  return "a bad frame";
}

// Runs once per frame, when head_ is complete. in_message_ may already have changed when the limit
// check fails; that does no harm because feed_into stores the error and reads nothing more.
std::expected<void, FrameError> ClientFrameReader::take_head(bool keeping) {
  const bool fin = (head_[0] & kFin) != 0;
  if ((head_[0] & kReserved) != 0) return std::unexpected(FrameError::ReservedBits);
  const std::uint8_t op = head_[0] & 0x0F;
  if (!known(op)) return std::unexpected(FrameError::UnknownOpcode);
  opcode_ = static_cast<WsOpcode>(op);
  const std::uint8_t len7 = head_[1] & 0x7F;
  std::uint64_t length = len7;
  std::size_t at = 2;
  if (len7 == 126) {
    length = (std::uint64_t{head_[2]} << 8) | head_[3];
    if (length < 126) return std::unexpected(FrameError::LongLength);
    at = 4;
  } else if (len7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | head_[2 + i];
    // 65535 still fits the two-byte form, so the eight-byte form starts at 65536; the top bit must
    // be clear.
    if (length <= 0xFFFF || (length >> 63) != 0) return std::unexpected(FrameError::LongLength);
    at = 10;
  }
  std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(at), 4, mask_.begin());
  if (is_control(opcode_)) {
    if (!fin) return std::unexpected(FrameError::FragmentedControl);
    if (length > kControlMax) return std::unexpected(FrameError::ControlTooLong);
  } else if (opcode_ == WsOpcode::Continuation) {
    if (!in_message_) return std::unexpected(FrameError::UnexpectedContinuation);
    // Text without FIN, a ping, then a continuation with FIN takes in_message_ to true, leaves it
    // alone, then sets it to false.
    in_message_ = !fin;
  } else {
    if (in_message_) return std::unexpected(FrameError::UnfinishedMessage);
    in_message_ = !fin;
    message_text_ = opcode_ == WsOpcode::Text;
    message_.clear();
  }
  if (keeping && !is_control(opcode_)) {
    // The first test keeps the subtraction from wrapping. With a limit of 100 and 60 bytes held, a
    // frame of 50 fails because 60 > 40. This comes before reserve, so a client's claimed length
    // cannot ask for more memory than the limit allows.
    if (length > message_limit_ || message_.size() > message_limit_ - length) {
      return std::unexpected(FrameError::MessageTooLong);
    }
    message_.reserve(message_.size() + static_cast<std::size_t>(length));
  }
  frame_fin_ = fin;
  left_ = length;
  // Every frame brings its own key, which starts afresh at that frame's first payload byte, even
  // inside a fragmented message.
  mask_offset_ = 0;
  control_.clear();
  return {};
}

void ClientFrameReader::finish_control(std::vector<ClientControl>& out) {
  if (opcode_ == WsOpcode::Ping) {
    out.push_back(ClientControl{.kind = ClientControl::Kind::Ping, .payload = control_, .code = std::nullopt});
  } else if (opcode_ == WsOpcode::Close) {
    ClientControl close{.kind = ClientControl::Kind::Close, .payload = {}, .code = std::nullopt};
    if (control_.size() >= 2) {
      close.code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                              static_cast<std::uint8_t>(control_[1]));
    }
    out.push_back(std::move(close));
    // Ends the loop in feed_into, and later calls then return success without reading their bytes.
    closed_ = true;
  }
  // A pong answers nothing.
}

std::expected<void, FrameError> ClientFrameReader::feed(std::span<const char> bytes, std::vector<ClientControl>& out) {
  return feed_into(bytes, out, nullptr);
}

std::expected<void, FrameError> ClientFrameReader::feed(std::span<const char> bytes, std::vector<ClientControl>& out,
                                                        std::vector<ClientMessage>& messages) {
  return feed_into(bytes, out, &messages);
}

std::expected<void, FrameError> ClientFrameReader::feed_into(std::span<const char> bytes,
                                                             std::vector<ClientControl>& out,
                                                             std::vector<ClientMessage>* messages) {
  if (error_) return std::unexpected(*error_);
  auto fail = [&](FrameError e) -> std::expected<void, FrameError> {
    error_ = e;
    return std::unexpected(e);
  };
  std::size_t i = 0;
  while (i < bytes.size() && !closed_) {
    if (!in_payload_) {
      head_[head_size_++] = static_cast<std::uint8_t>(bytes[i++]);
      // Tested at the second byte, before head_length is asked, since that function assumes a key
      // is present.
      if (head_size_ == 2 && (head_[1] & kMaskBit) == 0) return fail(FrameError::Unmasked);
      if (head_size_ < 2 || head_size_ < head_length(head_[1])) continue;
      if (auto taken = take_head(messages != nullptr); !taken) return fail(taken.error());
      head_size_ = 0;
      in_payload_ = true;
    } else {
      // The minimum is taken in 64 bits because left_ may be larger than size_t can hold on a
      // 32-bit platform; the result never exceeds the bytes at hand.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - i));
      if (is_control(opcode_)) {
        // The key runs over the payload from its first byte: the offset is what was read of it so far.
        for (std::size_t k = 0; k < n; ++k) {
          const std::size_t offset = control_.size();
          control_.push_back(static_cast<char>(static_cast<std::uint8_t>(bytes[i + k]) ^ mask_[offset % 4]));
        }
      } else if (messages) {
        // Unmasked eight bytes at a time: the key repeats every four, so a word at a multiple of eight from
        // here meets the key as it stands here.
        const std::size_t at = message_.size();
        const char* from = bytes.data() + i;
        std::uint8_t key_bytes[8];
        // Turns the key to where the last call stopped: after 5 payload bytes, key_bytes begins
        // with mask_[1].
        for (std::size_t j = 0; j < 8; ++j) key_bytes[j] = mask_[(mask_offset_ + j) % 4];
        // The size is the one asked for: the one handed to the callback may be the capacity it grew to.
        message_.resize_and_overwrite(at + n, [&](char* buffer, std::size_t) {
          char* out = buffer + at;
          std::uint64_t key = 0;
          std::memcpy(&key, key_bytes, 8);
          std::size_t k = 0;
          for (; k + 8 <= n; k += 8) {
            std::uint64_t word = 0;
            // memcpy allows any alignment. Key and data are loaded the same way, so the XOR pairs
            // the right bytes whatever the machine's byte order.
            std::memcpy(&word, from + k, 8);
            word ^= key;
            std::memcpy(out + k, &word, 8);
          }
          // The tail starts at a multiple of eight, so key_bytes lines up again: of 20 bytes, 16
          // go as two words and the last four use key_bytes[0] to key_bytes[3].
          for (; k < n; ++k) out[k] = static_cast<char>(static_cast<std::uint8_t>(from[k]) ^ key_bytes[k % 8]);
          return at + n;
        });
        mask_offset_ += n;
      }
      i += n;
      left_ -= n;
    }
    // Tested after either branch, so a frame with an empty payload completes in the same pass as
    // its head. Otherwise an empty ping at the end of the input would wait for the next bytes.
    if (in_payload_ && left_ == 0) {
      in_payload_ = false;
      if (!is_control(opcode_)) {
        if (messages && frame_fin_) {
          messages->push_back(ClientMessage{.text = message_text_, .payload = std::move(message_)});
          // A moved-from string has an unspecified value, so it is emptied explicitly before the
          // next message.
          message_.clear();
        }
        continue;
      }
      if (opcode_ == WsOpcode::Close) {
        // An empty close is accepted and reported without a code. The checks come before
        // finish_control, so a bad close is never added to out.
        if (control_.size() == 1) return fail(FrameError::BadClose);
        if (control_.size() >= 2) {
          const auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                                       static_cast<std::uint8_t>(control_[1]));
          if (!valid_close_code(code)) return fail(FrameError::BadClose);
        }
      }
      finish_control(out);
    }
  }
  return {};
}

}  // namespace velkor::net
