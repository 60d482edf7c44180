#pragma once
// What the composition of the application takes from the browser area, without its heavy headers: the
// process-wide shared client slot, and the page render the web tools fall back on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace velkor::browser::shared {

class SharedClient;

// The process-wide slot: the same one for every caller.
std::shared_ptr<SharedClient> shared_client();

// The page text a headless browser renders at `url` (at most `max_chars` UTF-16 units) through the shared
// slot, run on the browser runtime from a blocking caller and bounded by kRenderBound; an error text
// otherwise.
inline constexpr std::chrono::milliseconds kRenderBound{120000};
std::expected<std::string, std::string> render_page_text(std::string_view url, std::uint64_t max_chars,
                                                         std::stop_token stop);

}  // namespace velkor::browser::shared
