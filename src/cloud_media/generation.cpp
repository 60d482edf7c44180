/*
 * Resolves which provider and model a generation request uses, talks JSON to that service, and
 * stores results as new files without overwriting existing ones. resolve_generation_target yields
 * a GenTarget with key, address and model; post_json and get_json send with it through one shared
 * exchange, and parse_response judges every reply that arrives. Results reach the disk through
 * download_to_file, which follows redirects hop by hop, or write_new_file. Both take their file
 * from create_unique_file and hold it in a FileGuard, which deletes it unless the last step
 * succeeded. AgentCache lends out one HTTP client for reuse across calls.
 */
#include "cloud_media/generation.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/bounded_json.hpp"
#include "core/texts.hpp"
#include "llm/providers/http_status.hpp"
#include "net/http_client.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"
#include "web_tools/redirect_walk.hpp"

namespace velkor::tools::builtin::generation {

namespace {

using config::GenerationKind;
using config::ModelEntry;
using config::ModelRegistry;
using config::ProviderConfig;

// Video accepts every entry; any other kind needs the entry's image generation flag.
bool passes_filter(const ModelEntry& entry, GenerationKind kind) {
  return kind == GenerationKind::Video || entry.supports_image_generation;
}

// The match is exact and case-sensitive. The pointer goes into `segment` and is valid only as long
// as its model list is unchanged.
const ModelEntry* entry_with_id(const ProviderConfig& segment, std::string_view id) {
  for (const ModelEntry& entry : segment.models) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// An absent argument and a blank one both become "", so callers need a single emptiness test for
// "not given".
std::string trimmed(std::optional<std::string_view> text) {
  return text ? std::string(trim_white_space(*text)) : std::string();
}

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string excerpt(std::string_view body) { return sanitize_utf8(take_chars(body, kBodyExcerptChars)); }

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

net::HttpOptions request_options(const GenCall& call) {
  net::HttpOptions options;
  options.connect_timeout = kConnectTimeout;
  options.total_timeout = kRequestTimeout;
  options.max_body_bytes = kReplyCap;
  options.stop = call.stop;
  // The service is reached the way the user's proxy variables say, as any plain HTTP client would.
  options.proxy_from_environment = true;
  return options;
}

// Adds the key to the request, sends it and reduces every outcome to JSON or a message. `request`
// is passed on without a move because its address is still needed for the messages afterwards.
GenResult<Json> exchange(const GenCall& call, const GenTarget& target, net::HttpRequest request) {
  request.headers.push_back({"Authorization", "Bearer " + target.api_key});
  auto response = call.client->send(request, request_options(call));
  if (!response) {
    const net::HttpError& error = response.error();
    // A status reported as an error goes through the same reader as a normal reply, so its wording
    // does not depend on how the client delivered it.
    if (error.kind() == net::HttpErrorKind::Status) return parse_response(error.status_code(), error.body(), request.url);
    if (error.kind() == net::HttpErrorKind::TooLarge) {
      return std::unexpected(render(TextCode::CloudReplyTooLarge, {fmt::format("{}", kReplyCap), request.url}));
    }
    return std::unexpected(classify_request_error(error));
  }
  return parse_response(response->status, response->body, request.url);
}

// Closes the descriptor, and removes the file unless the download was kept.
struct FileGuard {
  // -1 means there is no descriptor to close. Code that closes the file itself must set this back
  // to -1, or the destructor would close the number a second time, by then perhaps belonging to
  // another file.
  int fd = -1;
  std::filesystem::path path;
  bool keep = false;
  ~FileGuard() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !keep) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
};

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                    [](char a, char b) { return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b))); });
}

}  // namespace

GenResult<GenTarget> resolve_generation_target(const ModelRegistry& registry, GenerationKind kind,
                                               std::optional<std::string_view> provider,
                                               std::optional<std::string_view> model) {
  auto binding = config::resolve_generation_binding(registry, kind);
  // An invalid binding ends the call even when both provider and model were given as arguments.
  if (!binding) return std::unexpected(binding.error());
  std::string model_id = trimmed(model);
  // Arguments win over the binding, field by field. With a binding of provider "p" and model "m",
  // passing only model "x" looks for "x" under "p"; the search across providers below runs only
  // when neither side names a provider.
  if (model_id.empty() && *binding) model_id = (*binding)->model;
  if (model_id.empty()) return std::unexpected(unbound_error(registry, kind, std::nullopt));
  std::string provider_name = trimmed(provider);
  if (provider_name.empty() && *binding) provider_name = (*binding)->provider;

  const auto display = config::generation_kind_display(kind);
  if (!provider_name.empty()) {
    const ProviderConfig* segment = registry.provider_named(provider_name);
    // A provider that is unknown and one that lacks the model get the same message, which also
    // carries the list of usable candidates.
    if (segment == nullptr || entry_with_id(*segment, model_id) == nullptr) {
      return std::unexpected(render(TextCode::CloudModelNotUnderProvider,
                                    {display, provider_name, model_id, unbound_error(registry, kind, model_id)}));
    }
    return target_from(*segment, model_id);
  }
  std::vector<config::ModelRef> candidates;
  for (const config::ModelRef& ref : registry.find_model_candidates(model_id)) {
    if (passes_filter(*ref.model, kind)) candidates.push_back(ref);
  }
  if (candidates.empty()) return std::unexpected(unbound_error(registry, kind, model_id));
  // A single match needs no provider name. With two or more the choice is left to the user, and
  // the message names each provider that has the model.
  if (candidates.size() == 1) return target_from(*candidates.front().provider, model_id);
  std::string names;
  for (const config::ModelRef& ref : candidates) {
    if (!names.empty()) names += text_pattern(TextCode::ListSeparator);
    names += ref.provider->name;
  }
  return std::unexpected(render(TextCode::CloudModelAmbiguous, {display, model_id, names, display}));
}

GenResult<GenTarget> target_from(const ProviderConfig& segment, std::string_view model) {
  // The key goes into a header: trimmed, and refused when a control character is left inside it.
  const std::string_view key = trim_white_space(segment.api_key);
  if (key.empty()) {
    return std::unexpected(render(TextCode::CloudProviderNoKey, {segment.name}));
  }
  // Trimming clears only the ends; a key like "ab\ncd" still holds its line break, which would
  // split the header.
  if (has_control_char(key)) {
    return std::unexpected(
        render(TextCode::CloudProviderKeyControl, {segment.name}));
  }
  std::string_view base = trim_white_space(segment.base_url);
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string base_url(base);
  // Tested after the slashes are stripped, so a base of "/" counts as blank too. Only one provider
  // type has a built-in address to fall back on; the others must configure theirs.
  if (base_url.empty()) {
    if (segment.provider_type != ProviderKind::Minimax) {
      return std::unexpected(render(TextCode::CloudProviderNoBaseUrl, {segment.name}));
    }
    base_url = kMinimaxApiRoot;
  }
  return GenTarget{.api_key = std::string(key), .base_url = std::move(base_url), .model = std::string(model)};
}

// Builds the message in parts: what was not found or not bound, the general hint, a note on the
// unknown model if one was given, and then the "segment/model" names that would work for this
// kind.
std::string unbound_error(const ModelRegistry& registry, GenerationKind kind, std::optional<std::string_view> model) {
  const auto display = config::generation_kind_display(kind);
  const std::string head = model ? render(TextCode::CloudModelNotFound, {display, *model})
                                 : render(TextCode::CloudKindNotBound, {display});
  std::string text = render(TextCode::CloudUnbound, {head, display});
  if (model) text += render(TextCode::CloudUnboundModelUnknown, {*model});
  std::vector<std::string> candidates;
  for (const auto& [segment_name, model_id] : registry.list_models()) {
    const ProviderConfig* segment = registry.provider_named(segment_name);
    const ModelEntry* entry = segment == nullptr ? nullptr : entry_with_id(*segment, model_id);
    if (entry != nullptr && passes_filter(*entry, kind)) candidates.push_back(segment_name + "/" + model_id);
  }
  // std::unique drops only neighbouring duplicates, so the sort must come first; it also gives the
  // list a stable order.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (!candidates.empty()) {
    text += render(TextCode::CloudUnboundCandidates,
                   {std::to_string(candidates.size()),
                    fmt::format("{}", fmt::join(candidates, text_pattern(TextCode::ListSeparator)))});
  } else {
    text += render(TextCode::CloudUnboundNoCandidates, {display});
  }
  return text;
}

GenResult<Json> merge_request_body(const std::optional<Json>& params, std::string_view model, std::string_view prompt) {
  Json body = Json::object();
  if (params) {
    if (!params->is_object()) return std::unexpected(std::string("params must be a JSON object"));
    body = *params;
  }
  // Written after the caller's params are copied, so the resolved values win: params
  // {"model":"a","n":2} with model "b" give model "b" and keep n. Params that are present but not
  // an object, JSON null included, are refused.
  body["model"] = std::string(model);
  body["prompt"] = std::string(prompt);
  return body;
}

// Returns the cached client while it is younger than kAgentReuse, otherwise builds and stores a
// new one. A caller still using the old client keeps it alive through its shared_ptr.
std::shared_ptr<const net::HttpClient> AgentCache::get_agent() {
  const auto since_epoch = clock_.wall_now().time_since_epoch();
  // A wall clock set before the epoch counts as second 0.
  const std::int64_t now = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  {
    std::lock_guard lock(mutex_);
    if (client_ && now - built_at_ < kAgentReuse.count()) return client_;
  }
  // Built outside the lock so other callers are not held up meanwhile. Two threads may both build
  // here; the later one to store stays cached, and each still returns a working client of its own.
  auto fresh = std::make_shared<const net::HttpClient>();
  std::lock_guard lock(mutex_);
  client_ = fresh;
  built_at_ = now;
  return fresh;
}

GenResult<Json> post_json(const GenCall& call, const GenTarget& target, const std::string& url, const Json& body) {
  return exchange(call, target,
                  net::HttpRequest{.method = "POST",
                                   .url = url,
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = body.dump()});
}

GenResult<Json> get_json(const GenCall& call, const GenTarget& target, const std::string& url) {
  return exchange(call, target, net::HttpRequest{.method = "GET", .url = url});
}

// Checks in order: the HTTP status, whether the body is JSON, then the service's own result code,
// since a 2xx reply can still report a failure in its body.
GenResult<Json> parse_response(int status, std::string_view body, std::string_view url) {
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("MiniMax API HTTP {} ({}): {}", llm::status_with_reason(status), url, excerpt(body)));
  }
  auto parsed = parse_bounded_json(body, JsonLimits{.max_bytes = kReplyCap});
  if (!parsed) {
    return std::unexpected(
        render(TextCode::CloudReplyNotJson, {url, excerpt(parsed.error().detail()), excerpt(body)}));
  }
  if (parsed->is_object()) {
    const auto base = parsed->find("base_resp");
    if (base != parsed->end() && base->is_object()) {
      const auto code = base->find("status_code");
      // Only a nonzero integer code counts as a failure; a missing code, or one of another type,
      // lets the reply through. The parser stores integers as signed or unsigned, and each is read
      // in its own type.
      if (code != base->end() && code->is_number_integer() && !(code->is_number_unsigned() ? code->get<std::uint64_t>() == 0
                                                                                              : code->get<std::int64_t>() == 0)) {
        const auto msg = base->find("status_msg");
        const std::string message = msg != base->end() && msg->is_string() ? msg->get<std::string>() : std::string();
        return std::unexpected(fmt::format("MiniMax API error (status_code={}): {} ({})", code->dump(), message, url));
      }
    }
  }
  return std::move(*parsed);
}

std::string classify_request_error(const net::HttpError& error) {
  // Tested before the kind, so a connection attempt reported as a timeout reads as a timeout and
  // not as a connection error.
  if (error.is_timeout()) return fmt::format("MiniMax API request failed: timeout ({})", error.to_string());
  if (error.kind() == net::HttpErrorKind::Connect) {
    return fmt::format("MiniMax API request failed: connection error ({})", error.to_string());
  }
  return fmt::format("MiniMax API request failed: {}", error.to_string());
}

// Tries the wanted name, then numbered ones: clip.mp4, clip_1.mp4, up to clip_10000.mp4. On
// success the caller owns the open descriptor and must close it.
GenResult<CreatedFile> create_unique_file(const std::filesystem::path& wanted) {
  constexpr int kMaxSuffix = 10'000;
  for (int n = 0; n <= kMaxSuffix; ++n) {
    std::filesystem::path path = wanted;
    // Built from `wanted` each time, so suffixes do not pile up into clip_1_2.mp4.
    if (n > 0) path.replace_filename(fmt::format("{}_{}{}", wanted.stem().string(), n, wanted.extension().string()));
    // O_EXCL makes the existence check and the creation one step, so two processes cannot both get
    // the same name and an existing file is never truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return CreatedFile{.fd = fd, .path = std::move(path)};
    // Only a taken name is worth another try; a missing folder or a denied permission would fail
    // for every suffix.
    if (errno != EEXIST) return std::unexpected(render(TextCode::CloudFileNotMade, {path.string(), os_error(errno)}));
  }
  return std::unexpected(render(TextCode::CloudFileNotMade, {wanted.string(), os_error(EEXIST)}));
}

// Streams the address into a new file, created only once a 2xx answer without a redirect arrives.
// The callbacks record what happened in the locals below, and the checks after the walk turn that
// into one result. Every early return leaves `keep` false, so a partial file is removed.
GenResult<SavedFile> download_to_file(const GenCall& call, const std::string& url, const std::filesystem::path& wanted) {
  static const DownloadPolicy kDefaultPolicy;
  const DownloadPolicy& policy = call.downloads != nullptr ? *call.downloads : kDefaultPolicy;
  const std::string shown = net::display_url(url);
  if (!is_https(url) && !policy.allow_loopback_http) {
    return std::unexpected(render(TextCode::CloudDownloadNotHttps, {shown}));
  }

  net::HttpOptions options;
  options.connect_timeout = kConnectTimeout;
  options.total_timeout = kRequestTimeout;
  // Redirects are followed by the walk, so every hop passes the address guard and keeps to https.
  options.follow_redirects = false;
  options.stop = call.stop;
  options.proxy_from_environment = true;

  // Declared outside `send` because it must outlive the hop that fills it; its destructor cleans
  // up on all the failure returns.
  FileGuard file;
  int head_status = 0;
  std::optional<std::string> failure;  // a failure whose text is final
  bool over_cap = false;
  std::uint64_t written = 0;
  std::optional<net::HttpResult<net::StreamOutcome>> outcome;
  const auto send = [&](const web::Hop& hop) -> std::expected<web::HopAnswer, std::string> {
    // Repeated for each hop, since an https address may redirect to a plain http one.
    if (!is_https(hop.url) && !policy.allow_loopback_http) {
      failure = render(TextCode::CloudDownloadNotHttps, {net::display_url(hop.url)});
      return std::unexpected(*failure);
    }
    // Connects to the addresses the walk resolved for this hop. `options` is reused, so this must
    // be set anew each time or the next host would get the previous one's addresses.
    options.pinned_addresses = hop.pinned_addresses;
    std::optional<std::string> location;
    outcome = call.client->stream(
        net::HttpRequest{.method = "GET", .url = hop.url}, options,
        [&](std::string_view chunk) {
          if (file.fd < 0) return false;  // no file: a redirect's own body, or a status refused below
          // `written` never exceeds the cap, so the subtraction cannot wrap, whereas a sum could.
          // With a cap of 100 and 90 written, a chunk of 10 fits and one of 11 stops the transfer
          // with none of it written.
          if (chunk.size() > policy.max_bytes - written) {
            over_cap = true;
            return false;
          }
          if (const int err = write_all(file.fd, chunk); err != 0) {
            failure = render(TextCode::FileNotWrittenAt, {file.path.string(), os_error(err)});
            return false;
          }
          written += chunk.size();
          return true;
        },
        [&](int status, const net::HttpHeaders& headers) {
          head_status = status;
          location = web::redirect_location(status, headers);
          // No file is made for a redirect or a refused status; the descriptor stays -1 and the
          // body callback stops at its first chunk.
          if (location || status < 200 || status > 299) return;
          auto created = create_unique_file(wanted);
          if (!created) {
            failure = created.error();
            return;
          }
          file.fd = created->fd;
          file.path = created->path;
        });
    if (failure) return std::unexpected(*failure);
    // A broken or oversized transfer is answered without a location, so the walk has nothing
    // further to follow; the cause is read from `outcome` and `over_cap` afterwards.
    if (!*outcome || over_cap) return web::HopAnswer{.status = head_status, .location = std::nullopt};
    return web::HopAnswer{.status = head_status, .location = location};
  };
  const web::RedirectPolicy redirects{.guard = web::GuardOptions{.allow_loopback = policy.allow_loopback_http},
                                      .resolver = policy.resolver,
                                      .log_tag = "[generation]"};
  auto walked = web::walk_redirects("GET", url, redirects, send);
  // Comes before the walk's own error, which would otherwise wrap this finished message in a
  // second one.
  if (failure) return std::unexpected(*failure);
  // Must stay ahead of the uses of `*outcome`: a walk that is refused before its first request
  // leaves `outcome` empty.
  if (!walked) return std::unexpected(render(TextCode::CloudDownloadFailed, {walked.error()}));
  if (over_cap) return std::unexpected(render(TextCode::CloudDownloadTooLarge, {fmt::format("{}", policy.max_bytes), shown}));
  if (!*outcome) {
    const net::HttpError& error = outcome->error();
    if (error.kind() == net::HttpErrorKind::Status) {
      return std::unexpected(render(TextCode::CloudDownloadStatus, {llm::status_with_reason(error.status_code())}));
    }
    return std::unexpected(render(TextCode::CloudDownloadFailed, {classify_request_error(error)}));
  }
  if (head_status < 200 || head_status > 299) {
    return std::unexpected(render(TextCode::CloudDownloadStatus, {llm::status_with_reason((*outcome)->status)}));
  }
  // A 2xx answer with no body is a failure here; the empty file already created is removed by the
  // guard.
  if (written == 0) return std::unexpected(render(TextCode::CloudDownloadEmpty, {shown}));
  // Closed by hand because some file systems report a failed write only at close. The descriptor
  // is given up whether or not that succeeds, and `keep` is set only after it did.
  if (::close(file.fd) != 0) {
    file.fd = -1;
    return std::unexpected(render(TextCode::FileNotWrittenAt, {file.path.string(), os_error(errno)}));
  }
  file.fd = -1;
  file.keep = true;
  return SavedFile{.path = file.path, .bytes = written};
}

// Stores bytes already in memory, with the same cleanup as a download. Empty input is accepted
// here and yields a file of 0 bytes.
GenResult<SavedFile> write_new_file(const std::filesystem::path& wanted, std::string_view bytes) {
  auto created = create_unique_file(wanted);
  if (!created) return std::unexpected(created.error());
  FileGuard file{.fd = created->fd, .path = created->path};
  if (const int err = write_all(file.fd, bytes); err != 0) {
    return std::unexpected(render(TextCode::FileNotWrittenAt, {file.path.string(), os_error(err)}));
  }
  const int closed = ::close(file.fd);
  file.fd = -1;
  if (closed != 0) return std::unexpected(render(TextCode::FileNotWrittenAt, {file.path.string(), os_error(errno)}));
  file.keep = true;
  return SavedFile{.path = file.path, .bytes = bytes.size()};
}

// Creates the folder with its parents; one that already exists is not an error. An empty path
// means no data folder is known, and is refused before anything touches the disk.
GenResult<std::filesystem::path> generated_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected(render(TextCode::CloudNoDataFolder));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(render(TextCode::CloudOutputFolderNotMade, {dir.string(), ec.message()}));
  return dir;
}

// Local time as year, month, day, "_", hour, minute, second, "_" and three digits of milliseconds.
// Two calls in the same millisecond give the same text, so it does not make a name unique by
// itself.
std::string file_timestamp(const Clock& clock) {
  const auto now = clock.wall_now();
  const std::time_t seconds = Clock::Wall::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  // The remainder is negative for times before the epoch; -250 becomes 750, which keeps the field
  // at three digits without a sign.
  return fmt::format("{}_{:03}", text, millis < 0 ? millis + 1000 : millis);
}

GenerationServices default_generation_services(std::function<Result<config::ModelRegistry>()> load,
                                               std::filesystem::path output) {
  GenerationServices services;
  // The folder is made when the function is called, not here, so building the services neither
  // touches the disk nor fails for a missing folder.
  services.output_dir = [output = std::move(output)] { return generated_dir(output); };
  services.load_registry = std::move(load);
  services.agents = std::make_shared<AgentCache>();
  return services;
}

}  // namespace velkor::tools::builtin::generation
