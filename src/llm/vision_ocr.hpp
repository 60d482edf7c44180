#pragma once
// Reading an image with the vision-capable model: which configured model reads images (the bound vision
// model, else the main model when it accepts images), one streamed request through that model's own
// transport with the image in the shape its wire wants, and every failure as one Chinese text that names
// the model, says why and gives the way out. The failure texts carry a class phrase by which the run loop
// recognises an authentication or billing failure again and shows its banner.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/capability_resolution.hpp"
#include "config/model_registry.hpp"
#include "core/model_types.hpp"
#include "llm/assistant_event.hpp"
#include "utils/error.hpp"

namespace velkor::config {
class ConfigSource;
}

namespace velkor::llm {
class OpencodeSession;
}  // namespace velkor::llm

namespace velkor::llm::vision {

// An answer, or the failure text shown to the model and the user.
using VisionText = std::expected<std::string, std::string>;

// What a read answers when the model replied nothing but white space.
extern const std::string_view kNoTextReply;

inline constexpr std::string_view kDefaultVisionPrompt =
    "请识别并输出这张图片中的所有文字，只输出文字内容，不要添加任何解释。";

enum class VisionErrorKind : std::uint32_t { Auth = 0, Quota = 1, RateLimit = 2, ImageTooLarge = 3, Other = 4 };

// The phrase a failure text of the kind carries (empty for Other).
std::string_view class_phrase(VisionErrorKind kind);

struct VisionTarget {
  std::string model;
  std::optional<std::string> provider;
  bool operator==(const VisionTarget&) const = default;
};

// What the failure texts name.
struct VisionCallContext {
  std::string model;
  std::string provider;
  bool follows_main = false;
};

// How a failed request reads: an HTTP status when there was one, and the message.
struct TransportFailure {
  std::optional<std::uint16_t> status;
  std::string message;
  bool operator==(const TransportFailure&) const = default;
};

struct DataUrlParts {
  std::string media_type;
  std::string payload;
  bool operator==(const DataUrlParts&) const = default;
};

// The header before the first comma, stripped of repeated "data:" prefixes, up to its first ";"; the payload
// after it unchanged. Without a comma: "Invalid data URL: no comma found".
std::expected<DataUrlParts, std::string> split_data_url(std::string_view data_url);

// The text deltas joined and trimmed; "视觉模型未返回任何文本内容" when nothing but white space is left. An
// answer the transport kept after its stream broke (salvaged) is refused whole: the text of a picture cut
// off midway would read as all the picture holds.
VisionText events_to_text(const std::vector<AssistantEvent>& events);

// The segment and entry the target names, valid while the registry lives.
std::expected<config::ModelRef, std::string> resolve_vision_model(const config::ModelRegistry& registry,
                                                                  std::string_view model,
                                                                  const std::optional<std::string>& provider);
std::expected<VisionTarget, std::string> resolve_vision_target(const config::ModelRegistry& registry,
                                                               const config::VisionStrategy& strategy);

TransportFailure split_transport_error(const VelkorError& error);
VisionErrorKind classify_vision_error(const TransportFailure& failure);
std::string format_vision_error(VisionErrorKind kind, const VisionCallContext& context, const TransportFailure& failure);
// A failure text (or any text) sorted again: by the class phrase it carries, else by its keywords.
VisionErrorKind classify_vision_error_text(std::string_view text);
// The banner of an authentication or billing failure; none for the others.
std::optional<std::string> vision_banner_message(VisionErrorKind kind);

// The request of one image read, in the content shape of the wire the model speaks: the image block first
// for the messages protocol, the text first with the whole data URL (detail "high") for the others.
MessageRequest vision_request(TransportKind wire, const config::ModelEntry& entry, std::string_view data_url,
                              const DataUrlParts& parts, std::string_view prompt);

// The whole read: configuration (the source's snapshot; none without a source), target, model, provider,
// then one request; nothing is sent when a step before it fails. A stop request ends the request in
// flight (the caller then has its own text for it). `opencode` is the installation's OpenCode Go session,
// which requests to that provider name.
VisionText vision_ocr_data_url(std::string_view data_url, std::optional<std::string_view> prompt,
                               const std::shared_ptr<const config::ConfigSource>& source,
                               std::stop_token stop = {}, std::shared_ptr<const OpencodeSession> opencode = nullptr);

}  // namespace velkor::llm::vision
