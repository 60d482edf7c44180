#pragma once
// The settings page's connection test: one tiny streamed request with the details as entered, answered as
// a one-line verdict ("ok: …" or "error: …"). Nothing is written and no running state changes.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/model_settings/llm.hpp"
#include "config/custom_provider.hpp"
#include "llm/client.hpp"
#include "app/model_settings/settings_error.hpp"

namespace velkor::app::llm_config {

inline constexpr std::chrono::milliseconds kConnectionTestLimit{15'000};

struct ConnectionTestRequest {
  std::string provider;
  std::string model;
  std::string api_key;
  // Blank: the segment's stored address, else the built-in one.
  std::string base_url;
  std::optional<config::HeaderPairs> headers;
};

// The events of one model call, or its error; `timed_out` is set when `limit` ran out first (the call is
// then stopped through its stop token).
[[nodiscard]] Result<std::vector<AssistantEvent>> collect_within(const llm::ApiClient& client,
                                                                 const MessageRequest& request,
                                                                 std::chrono::milliseconds limit, bool& timed_out);

// test_llm_connection: rejects only a missing base address; every failure of the request itself is an
// "error: " answer. `limit` bounds the whole call, connection included.
[[nodiscard]] SettingsResult<std::string> test_llm_connection(
    const ModelSettingsDeps& deps, const ConnectionTestRequest& request,
    std::chrono::milliseconds limit = kConnectionTestLimit);

}  // namespace velkor::app::llm_config
