#pragma once
// The three members of relay_client.json the phone server reads (the relay's address, its public address
// and this desktop's device id); the relay client itself owns the file.

#include <filesystem>

#include "mobile/server.hpp"

namespace velkor::mobile {

// `velkor/relay_client.json` in the configuration folder.
std::filesystem::path relay_config_path();
// Empty members when the file is missing, unreadable or broken; never fails.
RelayView load_relay_view(const std::filesystem::path& path = relay_config_path());

}  // namespace velkor::mobile
