#pragma once
// Why a timed receive from a Channel or a Broadcast gave no value.

#include <cstdint>

namespace velkor {

struct RecvError {
  enum class Kind : std::uint8_t {
    Timeout,  // nothing arrived in time
    Closed,   // the sender side is closed and everything sent was received
    Lagged,   // (Broadcast) the receiver fell behind; `missed` values were dropped for it
  };
  Kind kind;
  std::uint64_t missed = 0;

  static RecvError timeout() { return {Kind::Timeout, 0}; }
  static RecvError closed() { return {Kind::Closed, 0}; }
  static RecvError lagged(std::uint64_t n) { return {Kind::Lagged, n}; }
  bool operator==(const RecvError&) const = default;
};

}  // namespace velkor
