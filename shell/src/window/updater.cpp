/*
 * Finds, downloads and checks newer versions of the program, and offers this as two registry
 * commands. Both commands load the settings anew and run check_for_update, which asks the feeds in
 * order and has read_feed turn a reply into an offer, into nothing, or into an error. Installing
 * goes on to download_update, which holds the whole package in memory until verify_minisign
 * accepts it; only then is it written to disk and made executable. No state is kept between calls,
 * so an install asks the feeds again and does not rely on an earlier check.
 */
#include "src/window/updater.hpp"

#include <sodium.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "app/toolbar/toolbar_fields.hpp"
#include "src/commands/record_answer.hpp"
#include "core/bounded_json.hpp"
#include "core/command_registry.hpp"
#include "net/http_client.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/log.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

constexpr std::size_t kMaxFeedBytes = 1 << 20;
// 512 MiB. The limit serves twice in download_update: as the client's body limit and in the chunk
// callback, which counts the bytes itself.
constexpr std::size_t kMaxDownloadBytes = std::size_t{512} << 20;

// Stands at the head of each error made here. check_for_update searches for it to cut it from a
// feed's error, so a change of this text carries over to both places.
constexpr std::string_view kErrorLead = "updater: ";
// Also tells a plain minisign file from its Base64 form: the colon is not in the Base64 alphabet,
// so no encoded text can start with this.
constexpr std::string_view kUntrusted = "untrusted comment:";
VelkorError update_error(std::string text) { return VelkorError::config(std::string(kErrorLead) + std::move(text)); }

// Decodes the whole text or nothing: with no end pointer given, libsodium fails on trailing
// characters it cannot decode. Spaces, tabs and carriage returns are skipped; a newline is not, so
// callers pass single lines.
std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  // No text is no bytes; libsodium takes no null buffer, which an empty vector's may be.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Four characters give at most three bytes, so the text's own length is always room enough; the
  // resize below cuts the vector to what was decoded.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\t", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Splits into lines without their endings and drops empty ones, so "a\r\n\nb\n" gives "a" and "b".
// The line counts tested by the minisign parsers rely on this: a final newline adds no line. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    // The last line has no newline. Going on would compute npos + 1, which is 0, remove nothing
    // and loop forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

struct Version {
  long major = 0, minor = 0, patch = 0;
  std::string pre;
};

std::optional<Version> parse_version(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  Version v;
  long* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *parts[i]);
    if (ec != std::errc() || end == s.data() || *parts[i] < 0) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    if (i < 2) {
      if (!s.starts_with('.')) return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) {
    if (s.front() != '-' && s.front() != '+') return std::nullopt;
    // Keeps the pre-release and drops the build text. For "1.2.3-rc1+b5" the rest is "-rc1+b5"
    // with '+' at 4, so 3 characters from position 1 are taken: "rc1". A rest that starts with '+'
    // leaves `pre` empty.
    if (s.front() == '-') v.pre = std::string(s.substr(1, s.find('+') == std::string_view::npos ? s.npos : s.find('+') - 1));
  }
  return v;
}

// `decided` is set when the feed is a readable manifest of a newer version with no package for `platform`:
// that is the feed's answer (the page names the platform), not a reason to ask the next feed.
Result<std::optional<UpdateOffer>> read_feed(std::string_view body, std::string_view current, std::string_view platform,
                                             bool& decided) {
  // Set first so that each early return below leaves it false, which lets check_for_update go on
  // to the next feed.
  decided = false;
  const auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return fail(update_error("the feed is not a JSON object"));
  const Json& feed = *parsed;
  // A field of another JSON type counts as absent. The pointer leads into `parsed`, so the strings
  // are copied into the offer before the function returns.
  const auto text_of = [](const Json& object, const char* key) -> const std::string* {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  UpdateOffer offer;
  const std::string* version = text_of(feed, "version");
  if (!version) return fail(update_error("the feed has no version"));
  offer.version = *version;
  if (const std::string* notes = text_of(feed, "notes")) offer.notes = *notes;
  if (const std::string* date = text_of(feed, "pub_date")) offer.date = *date;
  const auto order = compare_versions(offer.version, current);
  if (!order) return fail(update_error("the feed's version '" + offer.version + "' is not a version"));
  // Comes before the package is looked up: a feed that offers nothing newer is a good answer even
  // when it lists no package for this platform.
  if (*order <= 0) return std::optional<UpdateOffer>{};
  // The manifest names a package per platform; an older feed names its one package at the top.
  const Json* package = &feed;
  // Once "platforms" exists, only its entry counts; a "url" or "signature" at the top is then not
  // consulted.
  if (auto platforms = feed.find("platforms"); platforms != feed.end()) {
    if (!platforms->is_object()) return fail(update_error("the feed's platforms are not an object"));
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object()) {
      decided = true;
      return fail(update_error("the update manifest has no package for this platform (" + std::string(platform) + ")"));
    }
    package = &*entry;
  }
  // Both are required. Unlike a missing platform entry, a missing field here leaves `decided`
  // false, so another feed may still supply the offer.
  for (auto [key, field] : {std::pair{"url", &offer.url}, {"signature", &offer.signature}}) {
    const std::string* value = text_of(*package, key);
    if (!value) return fail(update_error(std::string("the feed has no ") + key));
    *field = *value;
  }
  // A manifest carries the signature file Base64-encoded, on one line.
  if (!offer.signature.starts_with(kUntrusted)) {
    // Only the encoding is tested here. An empty signature decodes to no bytes and passes;
    // verify_minisign later refuses it, since it does not have four lines.
    auto decoded = base64(offer.signature);
    if (!decoded) return fail(update_error("the feed's signature is neither a minisign signature file nor its Base64"));
    offer.signature.assign(decoded->begin(), decoded->end());
  }
  return std::optional<UpdateOffer>(std::move(offer));
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.empty()) return fail(update_error("the public key is empty"));
  // A key handed as one line of Base64 may be the whole .pub file encoded, as update settings carry it.
  std::string file;
  // `file` is declared outside this block because `lines` then holds views into it, and they are
  // read again after the block ends.
  if (lines.size() == 1) {
    if (auto decoded = base64(lines.front());
        decoded && std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()).starts_with(kUntrusted)) {
      file.assign(decoded->begin(), decoded->end());
      lines = lines_of(file);
      if (lines.size() != 2) return fail(update_error("the public key is not a minisign Ed25519 key"));
    }
  }
  // The key is the last line in each accepted form, so a comment line before it is passed over.
  // Its 42 bytes are 2 for the algorithm "Ed", 8 for the key id and 32 for the Ed25519 key.
  auto raw = base64(lines.back());
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail(update_error("the public key is not a minisign Ed25519 key"));
  }
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

// Two signatures must hold: one over the data and one over the trusted comment. The form, the
// sizes and the key id are tested first, so that the fixed offsets below stay inside the buffers
// and each failure has its own message.
Status verify_minisign(std::string_view data, std::string_view signature_file, const MinisignPublicKey& key) {
  // Returns 1 when the library is already started, so repeated calls are fine; only a negative
  // result is a failure.
  if (sodium_init() < 0) return fail(update_error("the signature library cannot start"));
  const auto lines = lines_of(signature_file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(update_error("the signature is not a minisign signature file"));
  }
  auto sig = base64(lines[1]);
  auto global = base64(lines[3]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, which therefore
  // starts at offset 10. The global signature is the bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return fail(update_error("the signature is damaged"));
  }
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return fail(update_error("unknown signature algorithm"));
  // The id only picks the clearer message for a key mix-up; it proves nothing about the data,
  // which the signature checks below do.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return fail(update_error("the download's signature is by another key than the configured one"));
  }
  const std::uint8_t* signature = sig->data() + 10;
  int bad;
  if (prehashed) {
    // crypto_generichash is BLAKE2b, and its maximum of 64 bytes gives the 512-bit digest. The
    // size is part of the hash's input, so a shorter buffer would give another digest, not a
    // prefix of this one.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    bad = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                      key.key.data());
  }
  if (bad != 0) return fail(update_error("the download's signature does not verify"));
  // The global signature covers the 64 raw signature bytes followed by the comment's text without
  // its "trusted comment: " lead. This ties the comment to this one signature, so it cannot be
  // moved to another.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(global->data(), reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return fail(update_error("the signature's trusted comment does not verify"));
  }
  return {};
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  // The first differing number decides, compared as a number: for 1.10.0 against 1.9.3 the minors
  // 10 and 9 give 1, and the patch is not looked at.
  for (auto [p, q] : {std::pair{x->major, y->major}, {x->minor, y->minor}, {x->patch, y->patch}}) {
    if (p != q) return p < q ? -1 : 1;
  }
  // Build text was dropped in parsing, so 1.2.0+a and 1.2.0+b are equal here.
  if (x->pre == y->pre) return 0;
  if (x->pre.empty()) return 1;  // a release is newer than its pre-releases
  if (y->pre.empty()) return -1;
  return x->pre < y->pre ? -1 : 1;
}

// Never fails: a missing or unreadable file gives empty settings, which check_for_update reports
// as updates being off. Entries that are empty or not strings are skipped, and the rest keep their
// order.
UpdaterSettings UpdaterSettings::load(const std::filesystem::path& config_dir) {
  UpdaterSettings settings;
  std::ifstream in(config_dir / kFileName);
  if (!in) return settings;
  std::stringstream text;
  text << in.rdbuf();
  const auto parsed = parse_json(text.str());
  if (!parsed || !parsed->is_object()) return settings;
  const Json& j = *parsed;
  if (auto it = j.find("endpoint"); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
    settings.endpoints.push_back(it->get<std::string>());
  }
  if (auto it = j.find("endpoints"); it != j.end() && it->is_array()) {
    for (const Json& url : *it) {
      if (url.is_string() && !url.get<std::string>().empty()) settings.endpoints.push_back(url.get<std::string>());
    }
  }
  if (auto it = j.find("pubkey"); it != j.end() && it->is_string()) settings.public_key = it->get<std::string>();
  return settings;
}

Result<std::optional<UpdateOffer>> check_for_update(const net::HttpClient& http, const UpdaterSettings& settings,
                                                    std::string_view current) {
  if (settings.public_key.empty() || settings.endpoints.empty()) {
    return fail(update_error("updates are off: no feed or public key is configured (updater.json)"));
  }
  net::HttpOptions options;
  options.total_timeout = kUpdateCheckTimeout;
  options.max_body_bytes = kMaxFeedBytes;
  std::string failures;
  // The first readable feed settles the matter, also when it offers nothing newer; later feeds are
  // asked only after a failure.
  for (const auto& endpoint : settings.endpoints) {
    auto response = http.send({.url = endpoint}, options);
    std::string failure;
    if (!response) {
      failure = response.error().kind() == net::HttpErrorKind::Status
                    ? "HTTP status " + std::to_string(response.error().status_code())
                    : "network error: " + response.error().to_string();
    } else if (bool decided = false; auto offer = read_feed(response->body, current, update_platform(), decided)) {
      return offer;
    } else if (decided) {
      // Here `offer` holds the error about the missing package. It is still in scope because names
      // declared in an if condition reach into its else branches.
      return offer;
    } else {
      // The feed's own words, without the kind and lead the error carries.
      failure = offer.error().to_string();
      if (const auto lead = failure.find(kErrorLead); lead != std::string::npos) failure.erase(0, lead + kErrorLead.size());
    }
    VLOG_WARN("[Updater] feed {} passed over: {}", endpoint, failure);
    // Collects each failure as "endpoint: reason", joined by "; ", for the error given when every
    // feed has failed.
    failures += (failures.empty() ? "" : "; ") + endpoint + ": " + failure;
  }
  return fail(update_error("no feed can be read: " + failures));
}

// Fixed at compile time by the target architecture, so a 32-bit build on a 64-bit machine still
// asks for the 32-bit package. The text must equal the manifest's key exactly.
std::string_view update_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__i386__)
  return "linux-i686";
#else
  return "linux-unknown";
#endif
}

Result<std::optional<UpdateOffer>> read_update_feed(std::string_view body, std::string_view current,
                                                    std::string_view platform) {
  bool decided = false;
  return read_feed(body, current, platform, decided);
}

Result<std::string> download_update(const net::HttpClient& http, const UpdaterSettings& settings,
                                    const UpdateOffer& offer, const UpdateProgress& progress) {
  // Parsed before the request, so an unusable key fails without downloading anything.
  auto key = parse_minisign_public_key(settings.public_key);
  if (!key) return std::unexpected(key.error());
  net::HttpOptions options;
  options.total_timeout = std::chrono::minutes(10);
  options.max_body_bytes = kMaxDownloadBytes;
  std::string body;
  bool too_large = false;
  const auto streamed = http.stream(
      {.url = offer.url}, options,
      [&](std::string_view chunk) {
        // Tested before appending, so `body` never grows past the limit. The flag keeps the
        // reason, which the callback's bool cannot carry.
        if (body.size() + chunk.size() > kMaxDownloadBytes) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        if (progress) progress(Json{{"event", "Progress"}, {"chunkLength", chunk.size()}});
        return true;
      },
      [&](int, const net::HttpHeaders& headers) {
        if (!progress) return;
        Json started = {{"event", "Started"}};
        std::uint64_t length = 0;
        // The length is left out when the header is absent or does not start with a number; it is
        // only reported, and the download's limit does not depend on it.
        if (auto v = net::find_header(headers, "content-length");
            v && std::from_chars(v->data(), v->data() + v->size(), length).ec == std::errc{}) {
          started["contentLength"] = length;
        }
        progress(started);
      });
  if (!streamed) {
    if (streamed.error().kind() == net::HttpErrorKind::Status) {
      return fail(update_error("the download failed: HTTP status " + std::to_string(streamed.error().status_code())));
    }
    return fail(update_error("the download failed: network error: " + streamed.error().to_string()));
  }
  if (too_large) return fail(update_error("the download is larger than the updater accepts"));
  if (streamed->status >= 400) return fail(update_error("the download failed: HTTP status " + std::to_string(streamed->status)));
  // Says only that the bytes have arrived. The signature is checked after this report, so the call
  // can still fail.
  if (progress) progress(Json{{"event", "Finished"}});
  if (auto verified = verify_minisign(body, offer.signature, *key); !verified) {
    return std::unexpected(verified.error());
  }
  return body;
}

void register_updater_commands(CommandRegistry& registry, std::shared_ptr<const net::HttpClient> http,
                               std::filesystem::path config_dir, std::filesystem::path download_dir,
                               std::string current_version, UpdateProgress progress) {
  using CheckAnswer = RecordAnswer<toolbar_answers::fields::kUpdateCheckRec>;
  using InstalledAnswer = RecordAnswer<toolbar_answers::fields::kUpdateInstalledRec>;
  // The lambda holds its own copies of the client pointer, directory and version, as it runs long
  // after this function has returned.
  registry.add_typed<NoArgs>("check_update",
                             [http, config_dir, current_version](NoArgs) -> std::expected<CheckAnswer, std::string> {
    auto offer = check_for_update(*http, UpdaterSettings::load(config_dir), current_version);
    if (!offer) return std::unexpected(offer.error().to_string());
    // The last two fields stay empty unless there is an offer, so an absent version goes with
    // `available` being false.
    toolbar_answers::UpdateCheck out{offer->has_value(), current_version, std::nullopt, std::nullopt};
    if (*offer) {
      out.version = (*offer)->version;
      out.notes = (*offer)->notes;
    }
    return CheckAnswer{std::move(out)};
  });
  registry.add_typed<NoArgs>("install_update", [http, config_dir, download_dir, current_version,
                                                progress = std::move(progress)](NoArgs) -> std::expected<InstalledAnswer, std::string> {
    const auto settings = UpdaterSettings::load(config_dir);
    auto offer = check_for_update(*http, settings, current_version);
    if (!offer) return std::unexpected(offer.error().to_string());
    if (!*offer) return std::unexpected(std::string("updater: no newer version is offered"));
    // The version names the file: only a plain version may.
    for (char c : (*offer)->version) {
      // parse_version takes any text after '-', so "1.2.3-a/b" can get this far. Refusing the
      // slash keeps the file directly inside `download_dir`.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') {
        return std::unexpected(std::string("updater: the offered version cannot name a file"));
      }
    }
    auto bytes = download_update(*http, settings, **offer, progress);
    if (!bytes) return std::unexpected(bytes.error().to_string());
    const auto path = download_dir / ("velkor-" + (*offer)->version);
    std::error_code ec;
    create_data_dirs(download_dir, ec);
    if (auto written = write_file_atomic(path, *bytes); !written) return std::unexpected(written.error().to_string());
    // Mode 0755, set after the write so that the finished file can be run.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec, ec);
    return InstalledAnswer{{path.string()}};
  });
}

}  // namespace velkor::shell
