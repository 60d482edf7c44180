/*
 * Runs the image and video generation tools: it reads the model's arguments, sends one authorised
 * POST and turns the service's reply into files on disk plus a text answer. Both runs start in
 * prepare, which yields the target, the body and the call context that each later request reuses.
 * Images arrive in the first reply as links or base64, while a video is a task that is polled
 * until it finishes, then resolved from file id to link to download. Each step returns a GenResult
 * whose error is already the message to show, so the first failure ends the run. The JSON helpers
 * treat a missing or wrongly typed field as absent, since replies may have any shape.
 */
#include "cloud_media/generation_tools.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "core/texts.hpp"
#include "net/http_client.hpp"
#include "tools/builtin/registrations.hpp"
#include "utils/utf8.hpp"

namespace velkor::tools::builtin::generation {

namespace {

using config::GenerationKind;

// A value of only white space counts as absent, so a blank provider or model is treated like one
// that was not given.
std::optional<std::string> trimmed_string(const Json& arguments, const char* key) {
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  std::string text(trim_white_space(it->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

// A non-negative integer argument, or nothing (absent, negative, a fraction, another type).
std::optional<std::uint64_t> count_argument(const Json& arguments, const char* key) {
  const auto it = arguments.find(key);
  if (it == arguments.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative number can still be stored as signed when the JSON was built in code, so 5 is
  // accepted in either form and -5 falls through to nothing.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// Holds a pointer into the services through call.downloads, so it must not outlive the
// GenerationServices it was made from.
struct Prepared {
  GenTarget target;
  Json body;
  GenCall call;
};

// Resolves in dependency order: the registry gives the target, and the target's model goes into
// the body. The client is fetched last, so a configuration or params error returns before the
// shared cache is touched.
GenResult<Prepared> prepare(const GenerationServices& services, GenerationKind kind, const GenerateArgs& args,
                            std::stop_token stop) {
  auto registry = services.load_registry();
  if (!registry) return std::unexpected(render(TextCode::ModelConfigUnloaded, {registry.error().to_string()}));
  auto target = resolve_generation_target(*registry, kind, args.provider, args.model);
  if (!target) return std::unexpected(target.error());
  auto body = merge_request_body(args.params, target->model, args.prompt);
  if (!body) return std::unexpected(body.error());
  GenCall call{.client = services.agents->get_agent(), .stop = std::move(stop), .downloads = &services.downloads};
  // The target may be moved only here, because merge_request_body above still reads its model.
  return Prepared{.target = std::move(*target), .body = std::move(*body), .call = std::move(call)};
}

// Appends to items, so the order of calls is the order of the images. Elements that are not
// strings, or are empty, are skipped without an error.
void collect(const Json& data, const char* key, bool is_url, std::vector<ImageItem>& items) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_array()) return;
  for (const Json& element : *it) {
    if (element.is_string() && !element.get_ref<const std::string&>().empty()) {
      items.push_back({is_url, element.get<std::string>()});
    }
  }
}

// png, jpeg and webp as the link names them; everything else is saved as jpg.
std::string link_extension(std::string_view link) {
  // The query and fragment go first, because a dot inside them would otherwise win:
  // "a.PNG?v=1.webp" is cut to "a.PNG" and gives "png".
  link = link.substr(0, link.find_first_of("?#"));
  const auto dot = link.rfind('.');
  // Without a dot the whole link becomes the candidate, which matches none of the accepted names
  // and so ends as jpg.
  std::string ext(dot == std::string_view::npos ? link : link.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return ext == "png" || ext == "jpeg" || ext == "webp" ? ext : "jpg";
}

// Accepts plain base64 or a data URL: everything up to the first comma is dropped, and a comma is
// not in the base64 alphabet, so a plain payload is never cut.
GenResult<std::string> decode_base64(std::string_view text) {
  const auto comma = text.find(',');
  const std::string_view payload = comma == std::string_view::npos ? text : text.substr(comma + 1);
  // Each full group of 4 characters gives at most 3 bytes, and the extra 3 cover a partial group:
  // 10 characters reserve 2 * 3 + 3 = 9 bytes. The real length is set after decoding.
  std::string bytes(payload.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium can report success after stopping at a foreign character,
  // so the end must also be compared with the payload's end. No characters are ignored, so a line
  // break inside the payload is an error too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), payload.data(), payload.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != payload.data() + payload.size()) {
    // The offset counts from the start of the payload, not from the start of a data URL.
    const std::size_t at = end == nullptr ? 0 : static_cast<std::size_t>(end - payload.data());
    return std::unexpected(render(TextCode::CloudImageBase64Invalid, {std::to_string(at)}));
  }
  if (length == 0) return std::unexpected(render(TextCode::CloudImageBase64Empty));
  bytes.resize(length);
  return bytes;
}

// Slashes are stripped before the suffix test, since "host/v1/" would not match "/v1" otherwise.
// Both "host/v1/" and "host" give "host", to which the caller adds its own version.
std::string root_address(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with("/v1")) base.remove_suffix(3);
  return std::string(base);
}

// The result points into value, so it is valid only while that JSON lives unchanged. Null covers
// every mismatch: no object, no key, or a value that is not a string.
const Json* string_at(const Json& value, std::string_view outer, std::string_view inner) {
  if (!value.is_object()) return nullptr;
  const auto o = value.find(outer);
  if (o == value.end() || !o->is_object()) return nullptr;
  const auto i = o->find(inner);
  return i != o->end() && i->is_string() ? &*i : nullptr;
}

const Json* top_string(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? &*it : nullptr;
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text is not damaged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return out;
}

ToolOutcome as_outcome(GenResult<std::string> result) {
  if (!result) return ToolResult::failure(std::move(result.error()));
  return success_result(std::move(*result));
}

}  // namespace

GenResult<std::vector<ImageItem>> collect_images(const Json& answer) {
  const auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (!answer.is_object() || data == answer.end()) return std::unexpected(render(TextCode::CloudImageNoData));
  std::vector<ImageItem> items;
  // A data field of another type leaves the list empty and gets the no-image message; only an
  // absent data field gets the no-data one.
  if (data->is_object()) {
    collect(*data, "image_urls", true, items);
    collect(*data, "image_base64", false, items);
  }
  if (items.empty()) {
    return std::unexpected(render(TextCode::CloudImageNone));
  }
  return items;
}

std::optional<std::string> poll_status(const Json& answer) {
  const Json* status = string_at(answer, "task", "status");
  if (status == nullptr) status = top_string(answer, "status");
  if (status == nullptr) return std::nullopt;
  return status->get<std::string>();
}

std::string finished_file_id(const Json& answer) {
  if (const Json* inner = string_at(answer, "task", "file_id")) return inner->get<std::string>();
  if (const Json* top = top_string(answer, "file_id")) return top->get<std::string>();
  return {};
}

std::optional<std::string> download_url_of(const Json& answer) {
  const Json* link = string_at(answer, "file", "download_url");
  if (link == nullptr || link->get_ref<const std::string&>().empty()) return std::nullopt;
  return link->get<std::string>();
}

GenerateArgs read_generate_args(const Json& arguments) {
  GenerateArgs args;
  if (!arguments.is_object()) return args;
  args.prompt = trimmed_string(arguments, "prompt").value_or("");
  args.provider = trimmed_string(arguments, "provider");
  args.model = trimmed_string(arguments, "model");
  // Even a JSON null makes params present here; whether its type is acceptable is decided later by
  // merge_request_body.
  if (const auto it = arguments.find("params"); it != arguments.end()) args.params = *it;
  return args;
}

VideoPolling read_video_polling(const Json& arguments) {
  VideoPolling polling;
  if (!arguments.is_object()) return polling;
  // Out-of-range numbers are pulled to the nearest limit: an interval of 0 becomes 1 and 90
  // becomes 60, a timeout of 10 becomes 30. Values such as -5 or 2.5 are no count at all and keep
  // the defaults.
  if (const auto v = count_argument(arguments, "poll_interval_secs")) polling.poll_interval_secs = *v == 0 ? 1 : std::min<std::uint64_t>(*v, 60);
  if (const auto v = count_argument(arguments, "timeout_secs")) polling.timeout_secs = std::clamp<std::uint64_t>(*v, 30, 600);
  return polling;
}

bool uses_v2_route(std::string_view model) { return model.find("H3") != std::string_view::npos; }

GenResult<std::string> run_image_generate(const GenerationServices& services, const GenerateArgs& args,
                                          std::stop_token stop) {
  auto prepared = prepare(services, GenerationKind::Image, args, std::move(stop));
  if (!prepared) return std::unexpected(prepared.error());
  Prepared& p = *prepared;
  // Set after the merge, so a response_format given in params wins over this default.
  if (!p.body.contains("response_format")) p.body["response_format"] = "url";
  auto answer = post_json(p.call, p.target, p.target.base_url + "/image_generation", p.body);
  if (!answer) return std::unexpected(answer.error());
  auto collected = collect_images(*answer);
  if (!collected) return std::unexpected(collected.error());
  const std::vector<ImageItem>& items = *collected;
  auto dir = services.output_dir();
  if (!dir) return std::unexpected(dir.error());
  // One stamp serves the whole batch and the index tells the files apart.
  const std::string stamp = file_timestamp(*services.clock);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < items.size(); ++i) {
    GenResult<SavedFile> saved;
    if (items[i].is_url) {
      const auto wanted = *dir / fmt::format("image_{}_{}.{}", stamp, i, link_extension(items[i].text));
      saved = download_to_file(p.call, items[i].text, wanted);
    } else {
      auto bytes = decode_base64(items[i].text);
      // A failure returns only its message; files already written for earlier items stay in the
      // folder.
      if (!bytes) return std::unexpected(bytes.error());
      saved = write_new_file(*dir / fmt::format("image_{}_{}.jpg", stamp, i), *bytes);
    }
    if (!saved) return std::unexpected(saved.error());
    lines.push_back(fmt::format("{} ({} bytes)", saved->path.string(), saved->bytes));
  }
  return render(TextCode::CloudImagesMade, {std::to_string(lines.size()), fmt::format("{}", fmt::join(lines, "\n"))});
}

GenResult<std::string> run_video_generate(const GenerationServices& services, const GenerateArgs& args,
                                          const VideoPolling& polling, std::stop_token stop) {
  auto prepared = prepare(services, GenerationKind::Video, args, stop);
  if (!prepared) return std::unexpected(prepared.error());
  const Prepared& p = *prepared;
  // The V2 route creates and polls under the root without "/v1", while the V1 route uses the base
  // address as configured. For "host/v1" that means "host/v2/video_generation" against
  // "host/v1/video_generation". The later file lookup uses the base address on both routes.
  const bool v2 = uses_v2_route(p.target.model);
  const std::string root = root_address(p.target.base_url);
  auto created = post_json(p.call, p.target, v2 ? root + "/v2/video_generation" : p.target.base_url + "/video_generation",
                           p.body);
  if (!created) return std::unexpected(created.error());
  const Json* task_field = top_string(*created, "task_id");
  if (task_field == nullptr || task_field->get_ref<const std::string&>().empty()) {
    return std::unexpected(render(TextCode::CloudVideoNoTask));
  }
  const std::string task_id = task_field->get<std::string>();
  const std::string poll_url = v2 ? fmt::format("{}/v2/query/video_generation/{}", root, task_id)
                                  : fmt::format("{}/query/video_generation?task_id={}", p.target.base_url, task_id);

  const Clock& clock = *services.clock;
  const auto start = clock.now();
  std::string last_status = "unknown";
  Json answer;
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count();
    // The sign test comes first because a clock that stepped back gives a negative wait, which the
    // unsigned cast would turn into a huge one and end the polling at once. The limit is checked
    // only between polls, so a running request or sleep is not cut short by it.
    if (waited >= 0 && static_cast<std::uint64_t>(waited) >= polling.timeout_secs) {
      return std::unexpected(
          render(TextCode::CloudVideoPollTimedOut, {task_id, fmt::format("{}", polling.timeout_secs), last_status}));
    }
    if (stop.stop_requested()) {
      return std::unexpected(render(TextCode::CloudVideoCancelled, {task_id, last_status}));
    }
    auto polled = get_json(p.call, p.target, poll_url);
    if (!polled) {
      // A stop during the request can surface as a request error, so it is checked again to report
      // the cancellation with the task id.
      if (stop.stop_requested()) {
        return std::unexpected(render(TextCode::CloudVideoCancelled, {task_id, last_status}));
      }
      return std::unexpected(polled.error());
    }
    auto status = poll_status(*polled);
    if (!status) return std::unexpected(render(TextCode::CloudVideoNoStatus));
    last_status = std::move(*status);
    // Only the comparison uses the folded copy; messages show the status as the service spelled
    // it. A status in neither list, such as "Processing", means keep waiting.
    const std::string folded = lower_ascii(last_status);
    if (folded == "success" || folded == "succeeded") {
      answer = std::move(*polled);
      break;
    }
    if (folded == "fail" || folded == "failed" || folded == "expired" || folded == "canceled" || folded == "cancelled") {
      return std::unexpected(render(TextCode::CloudVideoFailed, {task_id, last_status}));
    }
    // The sleep takes the stop token so that a cancelled run need not wait out the interval; a
    // false result is reported as a cancellation.
    if (!clock.sleep_for(std::chrono::seconds(polling.poll_interval_secs), stop)) {
      return std::unexpected(render(TextCode::CloudVideoCancelled, {task_id, last_status}));
    }
  }

  // The finished reply names only a file id, so one more request is needed to exchange it for a
  // download link.
  const std::string file_id = finished_file_id(answer);
  if (file_id.empty()) return std::unexpected(render(TextCode::CloudVideoNoFile, {task_id}));
  auto file = get_json(p.call, p.target, fmt::format("{}/files/retrieve?file_id={}", p.target.base_url, file_id));
  if (!file) return std::unexpected(file.error());
  const std::optional<std::string> link = download_url_of(*file);
  if (!link) return std::unexpected(render(TextCode::CloudVideoNoLink, {file_id}));
  auto dir = services.output_dir();
  if (!dir) return std::unexpected(dir.error());
  auto saved = download_to_file(p.call, *link,
                                *dir / fmt::format("video_{}.mp4", file_timestamp(*services.clock)));
  if (!saved) return std::unexpected(saved.error());
  return render(TextCode::CloudVideoMade, {task_id, saved->path.string(), fmt::format("{}", saved->bytes)});
}

// Each handler holds its own share of the services, which keeps them alive for as long as the
// registry keeps the tool. An empty prompt is refused before any configuration is loaded or
// request sent.
void register_generation_tools(ToolRegistry& registry, std::shared_ptr<const GenerationServices> services) {
  registry.register_tool(defined_tool(
      "image_generate", ToolCategory::WebSearch, [services](const Json& arguments, const ToolCtx& ctx) -> ToolOutcome {
        GenerateArgs args = read_generate_args(arguments);
        if (args.prompt.empty()) return ToolResult::failure("prompt cannot be empty");
        return as_outcome(run_image_generate(*services, args, ctx.stop));
      }));
  registry.register_tool(defined_tool(
      "video_generate", ToolCategory::WebSearch, [services](const Json& arguments, const ToolCtx& ctx) -> ToolOutcome {
        GenerateArgs args = read_generate_args(arguments);
        if (args.prompt.empty()) return ToolResult::failure("prompt cannot be empty");
        return as_outcome(run_video_generate(*services, args, read_video_polling(arguments), ctx.stop));
      }));
}

}  // namespace velkor::tools::builtin::generation
