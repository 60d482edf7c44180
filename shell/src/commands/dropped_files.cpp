/*
 * Turns a Base64 text and a suggested name into a new file in the drop folder. save_dropped_file
 * checks the size, decodes, cleans the name, makes the folder and only then creates and writes the
 * file, so a text that is refused leaves nothing on disk. Every failure comes back as a rendered
 * text for the user.
 */
#include "src/commands/dropped_files.hpp"

#include <sodium.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "src/commands/exclusive_file.hpp"
#include "utils/paths.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::dropped_files {

namespace fs = std::filesystem;

namespace {

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// What is wrong with a text the strict decoder refused, in the decoder's own terms.
std::string describe_bad_base64(std::string_view text) {
  // The checks run from the most specific finding to the least: a foreign byte, then the length or
  // padding, then the last symbol. "abc" has only valid characters but a length of 3, so it gives
  // "Invalid padding".
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  for (std::size_t i = 0; i < body; ++i) {
    if (!base64_char(text[i])) return fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(text[i]), i);
  }
  if (text.size() % 4 != 0 || text.size() - body > 2) return "Invalid padding";
  // Reached with leftover bits that are not zero: "QR==" encodes one byte, but R leaves 0001 over,
  // which gives "Invalid last symbol 82, offset 1.". An empty text decodes without error and never
  // gets here, so body is at least 2.
  return fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[body - 1]), body - 1);
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  // Four characters give at most three bytes; the extra 3 covers an incomplete last group.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // Given an end pointer, sodium can report success after stopping at a foreign character, so
    // the decoder must also have reached the end of the text.
    return std::unexpected(describe_bad_base64(text));
  }
  out.resize(len);
  return out;
}

std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace

fs::path dropped_dir(const fs::path& data_dir) {
  if (const char* drop = std::getenv("VELKOR_DROP_DIR"); drop != nullptr && *drop != '\0') return fs::path(drop);
  return data_dir / "dropped";
}

std::string sanitize_name(std::string_view name) {
  // Both separators count, whatever system the name comes from: "C:\docs\.env" becomes ".env" here
  // and "env" once the leading full stop is gone, while "..." ends as "file".
  if (const auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) {
      ++i;
      continue;
    }
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      i += 2;
      continue;
    }
    kept += name[i++];
  }
  std::string_view s = trim_white_space(kept);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return s.empty() ? "file" : std::string(s);
}

std::int64_t epoch_millis() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 would give a negative number, and with it a second minus sign in the
  // file name.
  return std::max<std::int64_t>(ms, 0);
}

std::expected<SavedFile, std::string> save_dropped_file(std::string_view file_name, std::string_view base64,
                                                        const fs::path& dir, const MillisClock& now) {
  // Checked before decoding, so an oversized text costs no decoding buffer.
  if (base64.size() > kMaxBase64Chars) return std::unexpected(render(TextCode::DropTooLarge));
  auto bytes = decode_base64(trim_white_space(base64));
  if (!bytes) return std::unexpected(render(TextCode::DropNotDecoded, {bytes.error()}));
  // Still needed after the first check: the text limit is 69,905,082 characters, which can hold
  // 52,428,810 bytes, ten more than allowed.
  if (bytes->size() > kMaxDroppedBytes) return std::unexpected(render(TextCode::DropTooLarge));
  const std::string name = sanitize_name(file_name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(render(TextCode::DropFolderNotMade, {io_text(ec)}));

  // A name already taken gets the time appended; each candidate is taken by creating it, so a file of
  // that name, or one made by a drop at the same moment, is never written over.
  const fs::path as_path(name);
  std::string stem = as_path.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) stem = "file";
  std::string ext = as_path.extension().string();
  if (!is_valid_utf8(ext)) ext.clear();
  const std::string names[] = {name};
  const std::int64_t base = now();
  auto created = create_exclusive(dir, names, [&](std::uint64_t attempt) {
    // With "report.pdf" taken and a clock reading of 1000, the candidates are "report-1000.pdf",
    // "report-1001.pdf" and so on. Only the last extension is split off, so "a.tar.gz" becomes
    // "a.tar-1000.gz".
    return fmt::format("{}-{}{}", stem, base + static_cast<std::int64_t>(attempt), ext);
  });
  if (!created) return std::unexpected(render(TextCode::FileNotCreated, {created.error()}));
  if (auto written = write_all(created->fd.get(), *bytes); !written) {
    return std::unexpected(render(TextCode::FileNotWritten, {written.error()}));
  }
  return SavedFile{sanitize_utf8(created->path.string()), name};
}

}  // namespace velkor::shell::dropped_files
