// Plugin packages: the central-directory walk that finds names holding a NUL, the entry path rule, and
// the whole install of the bytes as a package into a scratch apps root (libzip's reading included). What
// an install writes stays below the apps root.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_check.hpp"
#include "plugins/install.hpp"
#include "plugins/package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  using namespace velkor::plugins;
  std::string_view input = velkor::fuzz::as_text(data, size);
  const unsigned char choice = velkor::fuzz::take_choice(input);
  (void)central_names_with_nul(input);
  if (auto rel = safe_relative_path(input)) {
    FUZZ_CHECK(!rel->is_absolute(), "a safe entry path is absolute");
    for (const auto& part : *rel) FUZZ_CHECK(part != "..", "a safe entry path climbs");
  }
  if (choice % 2 == 0) return 0;
  std::error_code ec;
  const fs::path root = fs::temp_directory_path() / ("velkor-fuzz-plugin-" + std::to_string(::getpid()));
  fs::remove_all(root, ec);
  fs::create_directories(root, ec);
  const fs::path package = root / "package.velk";
  std::ofstream(package, std::ios::binary).write(input.data(), static_cast<std::streamsize>(input.size()));
  const fs::path apps = root / "apps";
  auto installed = install_package(apps, package, std::chrono::system_clock::now());
  if (installed) {
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
      const auto rel = entry.path().lexically_relative(root);
      FUZZ_CHECK(!rel.empty() && *rel.begin() != "..", "an install wrote outside its root");
    }
  }
  fs::remove_all(root, ec);
  return 0;
}
