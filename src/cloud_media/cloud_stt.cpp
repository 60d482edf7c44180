/*
 * Sends one recorded utterance to a transcription service and returns either the recognized text
 * or a rendered message for the user. The settings come from a registry, given directly or taken
 * from a config source's current snapshot. transcribe checks the header, builds the upload and
 * sends it, then hands the body to read_transcription_reply on a 2xx status and to
 * transcription_error_message on any other.
 */
#include "cloud_media/cloud_stt.hpp"

#include <fmt/format.h>

#include "config/config_source.hpp"
#include "core/bounded_json.hpp"
#include "core/texts.hpp"
#include "llm/providers/http_status.hpp"
#include "net/http_client.hpp"
#include "utils/utf8.hpp"

namespace velkor::speech::cloud {

namespace {

constexpr std::size_t kErrorExcerptChars = 200;

}  // namespace

std::optional<CloudSttConfig> resolve_cloud_config(const config::ModelRegistry& registry) {
  // `false` lets a blank key through, so a service that asks for no key can still be bound.
  return cloud_media::resolve_audio_binding(registry, registry.capabilities.stt, registry.capabilities.stt_provider,
                                            false);
}

std::optional<CloudSttConfig> resolve_cloud_config(const std::shared_ptr<const config::ConfigSource>& source) {
  // A null source is replaced by a default-constructed one, so the checks below run the same way
  // for both.
  const auto snapshot = source ? source->current() : config::ConfigSource().current();
  if (!snapshot->file_in_use()) return std::nullopt;
  const auto registry = snapshot->file_registry();
  if (!registry) return std::nullopt;
  return resolve_cloud_config(*registry);
}

std::expected<std::string, std::string> read_transcription_reply(std::string_view body) {
  // The parser gets the same cap as the HTTP read, 4 << 20 = 4194304 bytes, so a body that was
  // read in full is not refused here for its size.
  auto parsed = parse_bounded_json(body, JsonLimits{.max_bytes = kTranscriptionReplyCap});
  if (!parsed) return std::unexpected(parsed.error().detail());
  if (!parsed->is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  const auto text = parsed->find("text");
  if (text == parsed->end()) return std::unexpected(std::string("missing field `text`"));
  if (!text->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", text->type_name()));
  // An empty string is a valid transcription and is returned as success, not as an error.
  return text->get<std::string>();
}

std::string transcription_error_message(std::string_view body) {
  if (auto parsed = parse_bounded_json(body, JsonLimits{.max_bytes = kTranscriptionReplyCap});
      parsed && parsed->is_object()) {
    const auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      const auto message = error->find("message");
      if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
  }
  // Reached when the body is not JSON, is not an object, or has no string at error.message. The
  // cut may be made in arbitrary bytes, so the excerpt is sanitized afterwards to be valid UTF-8
  // in the message.
  return sanitize_utf8(take_chars(body, kErrorExcerptChars));
}

std::expected<std::string, std::string> transcribe(const CloudSttConfig& config, std::vector<std::uint8_t> wav,
                                                   const cloud_media::AudioCallOptions& options) {
  const std::vector<std::uint8_t> upload = std::move(wav);
  // Checked before the recording is copied into the form, so an unusable header costs no upload.
  if (const auto problem = cloud_media::auth_header_problem(config)) {
    return std::unexpected(render(TextCode::CloudSttRequestFailed, {*problem}));
  }
  net::MultipartForm form;
  form.parts.push_back({.name = "file",
                        .data = std::string(upload.begin(), upload.end()),
                        .filename = "audio.wav",
                        .content_type = "audio/wav"});
  form.parts.push_back({.name = "model", .data = config.model});
  net::HttpOptions http;
  http.connect_timeout = options.connect_timeout;
  http.total_timeout = options.total_timeout;
  http.max_body_bytes = kTranscriptionReplyCap;
  http.stop = options.stop;
  // The service is reached the way the user's proxy variables say, as any plain HTTP client would.
  http.proxy_from_environment = true;
  const net::HttpClient client;
  auto response = client.send(net::HttpRequest{.method = "POST",
                                               .url = config.base_url + "/audio/transcriptions",
                                               .headers = {cloud_media::auth_header(config)},
                                               .body = std::move(form)},
                              http);
  if (!response) {
    const net::HttpError& error = response.error();
    // A refused status can arrive as an error here or as a plain response further down; both give
    // the same message.
    if (error.kind() == net::HttpErrorKind::Status) {
      return std::unexpected(render(TextCode::CloudSttStatus, {llm::status_with_reason(error.status_code()),
                                                               transcription_error_message(error.body())}));
    }
    // These two kinds concern the reply's body, so they get a different message from a request
    // that failed.
    if (error.kind() == net::HttpErrorKind::Body || error.kind() == net::HttpErrorKind::TooLarge) {
      return std::unexpected(render(TextCode::CloudSttReplyUnread, {error.to_string()}));
    }
    return std::unexpected(render(TextCode::CloudSttRequestFailed, {error.to_string()}));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(render(TextCode::CloudSttStatus, {llm::status_with_reason(response->status),
                                                             transcription_error_message(response->body)}));
  }
  auto text = read_transcription_reply(response->body);
  if (!text) return std::unexpected(render(TextCode::CloudSttReplyUnparsed, {text.error()}));
  return std::move(*text);
}

}  // namespace velkor::speech::cloud
