#pragma once
// The phone server's event channel: JSON texts for every connected phone socket. The server creates it
// when it starts and keeps the sending end in the phone door (phone_door.hpp) while it runs.

#include <cstddef>
#include <memory>
#include <string>

#include "utils/broadcast.hpp"

namespace velkor::app {

inline constexpr std::size_t kMobileChannelCapacity = 256;

using MobileChannel = TextBroadcast;
// Copies are further senders on the same channel.
using MobileSender = std::shared_ptr<MobileChannel>;

inline MobileSender make_mobile_channel() { return std::make_shared<MobileChannel>(kMobileChannelCapacity); }

}  // namespace velkor::app
