#pragma once
// The sherpa-onnx C library (libsherpa-onnx-c-api.so) as the speech backend, opened with dlopen: the
// program builds and runs without it, and speech reports the library as missing until it is placed
// beside the executable or in the speech model folder, next to the model files.

#include <expected>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "speech/backend.hpp"

namespace velkor::speech {

inline constexpr const char* kSherpaLibraryName = "libsherpa-onnx-c-api.so";

// The library beside the running executable.
std::filesystem::path default_sherpa_library();

// Opens the library at `path` and resolves every call the speech code makes; the library stays loaded
// while the backend or anything it made lives.
std::expected<std::shared_ptr<SpeechBackend>, std::string> load_sherpa_backend(const std::filesystem::path& path);

// Where the library is looked for, in this order: beside the running executable, then in the speech model
// folder (the first of the model folders that holds all three files, leaving out the one under the working
// directory). Reads the disk.
std::vector<std::filesystem::path> sherpa_library_places();

// A backend that opens the library at the first of `places` that holds one, on first use (and again after a
// failure, so a library put in place later is found); until then every creation fails with the loader's
// text, or with the places looked at when none holds the library.
std::shared_ptr<SpeechBackend> lazy_sherpa_backend(
    std::function<std::vector<std::filesystem::path>()> places = sherpa_library_places);

}  // namespace velkor::speech
