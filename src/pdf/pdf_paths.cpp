/*
 * Checks the paths of a command and answers the first failing test as text for the user; a path
 * that passes comes back as given, neither made absolute nor normalised. The tests hold only for
 * the moment they run, so later reads and writes must still handle failure.
 */
#include "pdf/pdf_paths.hpp"

#include <fmt/format.h>

#include <system_error>

#include "core/texts.hpp"
#include "utils/ascii.hpp"

namespace velkor::pdf {

std::string lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // ".pdf" has its dot at 0 and yields nothing, so ensure_output_pdf refuses it; "a.tar.GZ" yields
  // "gz".
  if (dot == std::string::npos || dot == 0) return {};
  return ascii::lower(std::string_view(name).substr(dot + 1));
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

std::expected<std::filesystem::path, std::string> ensure_input_file(std::string_view text) {
  const std::filesystem::path path{std::string(text)};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(velkor::render(TextCode::PdfInputMissing, {text}));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(velkor::render(TextCode::PdfInputInfoUnread, {ec.message()}));
  if (size > kMaxInputBytes) {
    // The limit is shown in MiB: 524288000 / 1048576 = 500.
    return std::unexpected(velkor::render(TextCode::PdfInputTooLarge, {std::to_string(kMaxInputBytes / (1024 * 1024))}));
  }
  return path;
}

std::expected<std::filesystem::path, std::string> ensure_output_pdf(std::string_view text) {
  const std::filesystem::path path{std::string(text)};
  if (lower_extension(path) != "pdf") return std::unexpected(velkor::render(TextCode::PdfOutputExtension));
  const auto parent = path.parent_path();
  // A bare name such as out.pdf has no parent and means the working folder, so there is no folder
  // to test.
  if (!parent.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(parent, ec)) {
      return std::unexpected(velkor::render(TextCode::PdfOutputFolderMissing, {parent.string()}));
    }
  }
  return path;
}

}  // namespace velkor::pdf
