#pragma once
// The phone server's event channel: JSON texts for every connected phone socket. The server creates it
// when it starts and joins it to the application's event hub while it runs (join_phone_channel).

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
