#pragma once
// What the speech status command answers and the description it is written and typed for the pages from.
// Include from .cpp files (and the page type generator).

#include <optional>
#include <string>

#include "core/json_fields.hpp"

namespace velkor::speech {

struct SttStatus {
  bool available = false;  // a microphone and a recognizer (the cloud one or a downloaded model)
  // Null when available: "no_microphone", or why no model could be found.
  std::optional<std::string> reason;
  std::string phase;  // the session's phase: "idle" when none runs
  std::optional<std::string> model_dir;
  std::optional<std::string> version;  // the local engine's version, when it is loaded
  std::string engine;                  // "cloud" or "local"
  bool cloud_configured = false;
};

namespace speech_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kSttStatusRec = record<SttStatus>(
    "SttStatus", "", field<Flag>("available", &SttStatus::available), field<Opt<Text>>("reason", &SttStatus::reason),
    field<Text>("phase", &SttStatus::phase), field<Opt<Text>>("model_dir", &SttStatus::model_dir),
    field<Opt<Text>>("version", &SttStatus::version), field<Text>("engine", &SttStatus::engine),
    field<Flag>("cloud_configured", &SttStatus::cloud_configured));

}  // namespace speech_fields

}  // namespace velkor::speech
