// desktop_vision: an image file as a PNG data URL, read by the vision-capable model under a time limit
// that stops the request in flight when it passes.

#include "desktop_tools/deadline.hpp"
#include "desktop_tools/perception_tools.hpp"
#include "core/texts.hpp"
#include "imaging/codec.hpp"
#include "llm/vision_ocr.hpp"
#include "text/image_data_url.hpp"
#include "utils/ascii.hpp"
#include "utils/fs.hpp"
#include "utils/paths.hpp"

namespace velkor::desktop_tools {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
// The file tools' bound on a file read whole.
constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{512} << 20;
const std::string_view kVisionTimedOut = text_pattern(TextCode::DeskVisionTimedOut);

}  // namespace

std::expected<std::string, std::string> image_file_data_url(const fs::path& named) {
  if (named.native().find('\0') != std::string::npos) return std::unexpected(render(TextCode::ImageUnread, {"path contains a NUL byte"}));
  // A screenshot written to "~/x.png" is read back by that name.
  const fs::path path = expand_home(named.native()).value_or(named);
  auto bytes = read_regular_file(path, kMaxImageFileBytes);
  if (!bytes) return std::unexpected(render(TextCode::ImageUnread, {bytes.error().message()}));
  std::string png;
  // A file sent unchanged must be what its name says: anything else named .png is decoded like any other
  // file, so a text file renamed .png is refused here instead of being uploaded.
  if (ascii::lower(path.native()).ends_with(".png") && std::string_view(*bytes).starts_with(kPngSignature)) {
    png = std::move(*bytes);
  } else {
    auto image = imaging::decode_image(*bytes);
    if (!image) return std::unexpected(render(TextCode::DeskImageUndecodable, {image.error()}));
    auto encoded = imaging::encode_png_rgba(image->width, image->height, image->rgba);
    if (!encoded) return std::unexpected(render(TextCode::DeskPngNotEncoded, {encoded.error()}));
    png = std::move(*encoded);
  }
  return "data:image/png;base64," + text::base64_encode(png);
}

Result<Json> vision_ocr_answer(const fs::path& path, std::optional<std::string_view> prompt, const LookingEnvironment& env) {
  std::stop_source stop;
  // Started first: reading and converting the file count against the limit.
  Deadline deadline(stop, env.limits.vision);
  auto url = image_file_data_url(path);
  llm::vision::VisionText answer = url ? (stop.stop_requested() ? llm::vision::VisionText(std::unexpected(std::string()))
                                                                : llm::vision::vision_ocr_data_url(*url, prompt, env.config,
                                                                                                   stop.get_token(), env.opencode))
                                       : llm::vision::VisionText(std::unexpected(std::move(url.error())));
  if (answer) return desktop::DesktopClient::result_ok(Json{{"text", std::move(*answer)}, {"engine", "vision"}});
  if (deadline.passed()) return fail(VelkorError::tool(std::string(kVisionTimedOut)));
  return desktop::DesktopClient::result_err(answer.error());
}

}  // namespace velkor::desktop_tools
