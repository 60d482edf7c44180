#pragma once
// What the relay itself answers a phone: the sign-in page (a browser without the device's caller token),
// a short page saying why a page cannot be shown, and the same as JSON for a script's call.

#include <string>
#include <string_view>

namespace velkor::relay_server {

// The form that asks for the device id and the caller token; `notice` (may be empty) says why it shows.
std::string sign_in_page(std::string_view device, std::string_view notice);
std::string notice_page(std::string_view notice);
// {"error": text}
std::string json_error(std::string_view text);

}  // namespace velkor::relay_server
