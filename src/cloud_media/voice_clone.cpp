/*
 * Turns a text into an audio file by one POST to a speech endpoint and answers with a description
 * of what was written. run_voice_clone checks its input from cheapest to dearest: text, reference
 * file, service binding, output extension, output folder and auth header must all pass before
 * anything is sent. The reply is then identified by its leading bytes and written only if its
 * container matches the output's extension. Failures come back as rendered messages in the
 * unexpected branch. The service binding is a callback asked on each run, so a registered command
 * follows configuration changes.
 */
#include "cloud_media/voice_clone.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "cloud_media/voice_clone_fields.hpp"
#include "config/config_source.hpp"
#include "core/texts.hpp"
#include "llm/providers/http_status.hpp"
#include "net/http_client.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace velkor::cloud_media {

namespace {

// Compared with what extension_of returns, so entries must be lower case and without a dot. The
// same list screens both the reference and the output path.
constexpr std::array<std::string_view, 6> kAudioExtensions = {"mp3", "wav", "m4a", "flac", "ogg", "aac"};

// The lower-cased extension without its dot; nothing when missing or not UTF-8.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  // A name ending in a bare dot has the extension ".", of size 1, and counts as having none.
  if (ext.size() < 2 || !is_valid_utf8(ext)) return std::nullopt;
  std::string out = ext.substr(1);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    // Only ASCII is lowered: "MP3" becomes "mp3", while bytes from 0x80 up stay as they are, so a
    // multi-byte UTF-8 character is not broken by a byte-wise tolower.
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return out;
}

bool supported(std::string_view ext) {
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) != kAudioExtensions.end();
}

// The response_format that gives the extension's container; nothing for m4a, which the service cannot
// produce (its AAC comes as a raw ADTS stream, not in an MP4 box).
std::optional<std::string_view> request_format(std::string_view ext) {
  if (ext == "ogg") return "opus";  // Opus in an Ogg container
  if (ext == "m4a") return std::nullopt;
  return ext;
}

// Length of a leading ID3v2 tag, or 0 when there is none. The size field holds four bytes of 7
// bits each: 00 00 02 01 gives 2 * 128 + 1 = 257, so the tag takes 267 bytes with its 10-byte
// header and 277 when the footer flag is set.
std::size_t id3_size(std::string_view bytes) {
  if (bytes.size() < 10 || !bytes.starts_with("ID3")) return 0;
  std::size_t size = 0;
  for (int i = 6; i < 10; ++i) size = (size << 7) | (static_cast<unsigned char>(bytes[i]) & 0x7f);
  const bool footer = (static_cast<unsigned char>(bytes[5]) & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

}  // namespace

std::optional<VoiceConfig> resolve_voice_config(const config::ModelRegistry& registry) {
  return resolve_audio_binding(registry, registry.capabilities.voice, registry.capabilities.voice_provider, true);
}

std::optional<std::string_view> sniff_audio_container(std::string_view bytes) {
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WAVE") return "wav";
  if (bytes.starts_with("fLaC")) return "flac";
  if (bytes.starts_with("OggS")) return "ogg";
  bool tagged = false;
  if (const std::size_t skip = id3_size(bytes); skip > 0) {
    // The tag reaches or passes the end of the data, so no audio frame can be looked at and the
    // tag alone decides.
    if (skip >= bytes.size()) return "mp3";
    bytes.remove_prefix(skip);
    tagged = true;
  }
  // Without a 0xff sync byte, an ID3 tag seen earlier is still enough for "mp3"; untagged bytes
  // stay unknown.
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xff) return tagged ? std::optional<std::string_view>("mp3") : std::nullopt;
  const auto second = static_cast<unsigned char>(bytes[1]);
  // The mask skips the version and CRC bits, so 0xf1 and 0xf9 both give 0xf0. An MP3 byte such as
  // 0xfb gives 0xf2 and goes on to the next test, where its layer bits are not zero.
  if ((second & 0xf6) == 0xf0) return "aac";             // ADTS: sync word, layer 00
  if ((second & 0xe0) == 0xe0 && (second & 0x06) != 0) return "mp3";  // MPEG audio frame, layer I to III
  return std::nullopt;
}

void to_json(Json& j, const VoiceCloneResult& r) { j = records::write_record<voice_clone_fields::kResultRec>(r); }

std::expected<VoiceCloneResult, std::string> run_voice_clone(const VoiceCloneArgs& args, const VoiceServices& services) {
  const std::string_view text = trim_white_space(args.text);
  if (text.empty()) return std::unexpected(render(TextCode::VoiceTextEmpty));
  const std::filesystem::path reference(args.referencePath);
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined is reported as missing,
  // like a folder or an absent file.
  if (!std::filesystem::is_regular_file(reference, ec)) {
    return std::unexpected(render(TextCode::VoiceReferenceMissing, {args.referencePath}));
  }
  if (const auto ext = extension_of(reference); !ext || !supported(*ext)) {
    return std::unexpected(render(TextCode::VoiceReferenceFormat));
  }
  // An unset callback is treated like one that finds no binding; calling an empty std::function
  // would throw.
  const std::optional<VoiceConfig> config = services.binding ? services.binding() : std::nullopt;
  if (!config) {
    return std::unexpected(render(TextCode::VoiceNoModel));
  }
  const std::filesystem::path output(args.outputPath);
  // The path itself is not changed: "out/speech" receives MP3 data under exactly that name.
  const std::string format = extension_of(output).value_or("mp3");
  if (!supported(format)) return std::unexpected(render(TextCode::VoiceOutputExtension));
  // Two names are kept from here on: for "x.ogg" the request says "opus", while the reply is later
  // compared with "ogg".
  const auto response_format = request_format(format);
  if (!response_format) {
    return std::unexpected(render(TextCode::VoiceNoM4a));
  }
  std::optional<std::string> made;
  if (const auto parent = output.parent_path(); !parent.empty()) {
    // create_directories returns true only if it made a folder, so an existing one leaves
    // created_dir unset. A bare file name has no parent and skips this block.
    if (std::filesystem::create_directories(parent, ec)) made = sanitize_utf8(parent.string());
    if (ec) return std::unexpected(render(TextCode::MediaOutputFolderNotMade, {ec.message()}));
  }
  if (const auto problem = auth_header_problem(*config)) return std::unexpected(render(TextCode::VoiceRequestFailed, {*problem}));

  Json body = Json::object();
  body["model"] = config->model;
  body["input"] = std::string(text);
  body["voice"] = std::string(kStockVoice);
  body["response_format"] = std::string(*response_format);
  net::HttpOptions http;
  http.connect_timeout = services.call.connect_timeout;
  http.total_timeout = services.call.total_timeout;
  http.max_body_bytes = kSpeechReplyCap;
  http.stop = services.call.stop;
  // The service is reached the way the user's proxy variables say, as any plain HTTP client would.
  http.proxy_from_environment = true;
  const net::HttpClient client;
  auto response = client.send(net::HttpRequest{.method = "POST",
                                               .url = config->base_url + "/audio/speech",
                                               .headers = {auth_header(*config), {"content-type", "application/json"}},
                                               .body = body.dump()},
                              http);
  // Shared by the two ways a bad status can arrive: as a client error of kind Status, or as a
  // response outside 200 to 299. The service's text is cut to kSpeechErrorChars and sanitized
  // before it enters the message.
  const auto status_failure = [](int status, std::string_view reply) {
    return render(TextCode::VoiceStatus,
                  {llm::status_with_reason(status), sanitize_utf8(take_chars(reply, kSpeechErrorChars))});
  };
  if (!response) {
    const net::HttpError& error = response.error();
    if (error.kind() == net::HttpErrorKind::Status) return std::unexpected(status_failure(error.status_code(), error.body()));
    // These two kinds concern the reply's body, so they get their own message; the remaining kinds
    // are reported as a failed request.
    if (error.kind() == net::HttpErrorKind::Body || error.kind() == net::HttpErrorKind::TooLarge) {
      return std::unexpected(render(TextCode::VoiceReplyUnread, {error.to_string()}));
    }
    return std::unexpected(render(TextCode::VoiceRequestFailed, {error.to_string()}));
  }
  if (response->status < 200 || response->status > 299) return std::unexpected(status_failure(response->status, response->body));
  // A success status does not prove the format. If "a.mp3" was asked for and the body starts with
  // RIFF and WAVE, the call ends here, before the write, and a file already at the output path is
  // left alone.
  const auto container = sniff_audio_container(response->body);
  if (!container || *container != format) {
    return std::unexpected(render(TextCode::VoiceWrongFormat,
                                  {format, container ? *container : text_pattern(TextCode::VoiceUnknownFormat)}));
  }
  using std::filesystem::perms;
  if (auto written = write_file_atomic(output, response->body, perms::owner_read | perms::owner_write | perms::group_read |
                                                                   perms::others_read);
      !written) {
    return std::unexpected(render(TextCode::VoiceNotWritten, {written.error().detail()}));
  }
  // The audio is already on disk, so a failed size query yields 0 instead of failing the command.
  const auto size = std::filesystem::file_size(output, ec);
  return VoiceCloneResult{
      .output = sanitize_utf8(args.outputPath),
      .created_dir = std::move(made),
      .format = format,
      .size_bytes = ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size),
      .voice = std::string(kStockVoice),
      .reference_used = false,
      .note = render(TextCode::VoiceReferenceUnused, {kStockVoice})};
}

VoiceServices default_voice_services(std::shared_ptr<const config::ConfigSource> source) {
  VoiceServices services;
  // The closure shares ownership of the source and takes the current snapshot on each call. A null
  // source falls back to a default-constructed one. Each nullopt below reaches the user as
  // VoiceNoModel.
  services.binding = [source = std::move(source)]() -> std::optional<VoiceConfig> {
    const auto snapshot = source ? source->current() : config::ConfigSource().current();
    if (!snapshot->file_in_use()) return std::nullopt;
    const auto registry = snapshot->file_registry();
    if (!registry) return std::nullopt;
    return resolve_voice_config(*registry);
  };
  return services;
}

void register_voice_commands(CommandRegistry& registry, VoiceServices services) {
  // The handler owns the services, so the binding callback lives as long as the registered
  // command.
  registry.add_typed<VoiceCloneArgs>("voice_clone", [services = std::move(services)](VoiceCloneArgs args) {
    return run_voice_clone(args, services);
  });
}

}  // namespace velkor::cloud_media
