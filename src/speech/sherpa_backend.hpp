#pragma once
// The sherpa-onnx C library (libsherpa-onnx-c-api.so) as the speech backend, opened with dlopen: the
// program builds and runs without it, and speech reports the library as missing until it is placed
// beside the executable.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "speech/backend.hpp"

namespace velkor::speech {

inline constexpr const char* kSherpaLibraryName = "libsherpa-onnx-c-api.so";

// The library beside the running executable.
std::filesystem::path default_sherpa_library();

// Opens the library at `path` and resolves every call the speech code makes; the library stays loaded
// while the backend or anything it made lives.
std::expected<std::shared_ptr<SpeechBackend>, std::string> load_sherpa_backend(const std::filesystem::path& path);

// A backend that opens the library at `path` on first use (and again after a failure, so a library put
// in place later is found); until then every creation fails with the loader's text.
std::shared_ptr<SpeechBackend> lazy_sherpa_backend(std::filesystem::path path = default_sherpa_library());

}  // namespace velkor::speech
