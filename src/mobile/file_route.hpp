#pragma once
// GET /file: one picture from the desktop's disk by absolute path, for the phone to show. Only pictures
// are served, by their first bytes as well as their name, and only from where the user keeps files: the
// home folder outside hidden folders, or the program's data, capture and generated-media folders. Links
// are resolved before any of this is judged. BMP pictures go out as PNG.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/http.hpp"
#include "utils/local_places.hpp"

namespace velkor::mobile {

// A file of exactly this size is still served.
inline constexpr std::uintmax_t kFileSizeLimit = 30ULL * 1024 * 1024;

// The home and the program's folders, as every local-file door reads them; the phone reads pictures only
// below one of them.
using FileRoots = local_places::Places;

// {"error": message} with the status.
Response file_err(int status, std::string_view message);
// Decodes a picture by its content and encodes it as PNG; refused with the decoder's or the encoder's reason.
[[nodiscard]] std::expected<std::string, std::string> bmp_bytes_to_png(std::string_view bytes);
// The route's answer for the `path` query member (the token has been checked).
Response get_file(const FileRoots& roots, const std::optional<std::string>& path);

}  // namespace velkor::mobile
