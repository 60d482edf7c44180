#pragma once
// Pictures and tools of the dictionary tests: ImageMagick draws text and writes every format, cwebp makes
// WebP files, and the commands are called through a registry as a page calls them.

#include <filesystem>
#include <string>
#include <vector>

#include "core/command_registry.hpp"
#include "utils/json.hpp"

namespace velkor::dict_ocr::testing {

// ImageMagick's own binary (a bare `convert` may be something else on PATH).
inline constexpr const char* kConvert = "convert-im6.q16";
inline constexpr const char* kMonoFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Runs a program to completion (bounded); the test fails with its output when it does not succeed.
std::string run_tool(const std::string& program, const std::vector<std::string>& args);

// Draws `text` in the fixed font, without anti-aliasing, in `fill` ("rgb(r,g,b)") on `background`.
void draw_text(const std::filesystem::path& out, const std::string& text, const std::string& fill,
               const std::string& background, int width, int height, int pointsize = 20);

// A registry holding every editor command, keeping its dictionaries in the folder last given to
// use_dict_folder (none given: "dicts" in the working directory).
const CommandRegistry& commands();
void use_dict_folder(const std::filesystem::path& dir);
CommandResult call(const std::string& name, const Json& args);
// The answer of a call that must succeed.
Json ok(const std::string& name, const Json& args);
// The error text of a call that must fail.
std::string err(const std::string& name, const Json& args);

// The keys of an object, in order.
std::vector<std::string> keys_of(const Json& object);

}  // namespace velkor::dict_ocr::testing
