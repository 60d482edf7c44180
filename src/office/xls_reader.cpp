// .xls (BIFF) workbooks. FreeXL overruns its buffers on crafted files, so it never runs in this process: the
// reader program (xls_child/, velkor-xls-reader) reads the file under memory, processor-time and wall-clock
// bounds and writes the cells back in the framed form of xls_answer.hpp, which is read here as outside
// input. FreeXL hands dates, times and date-times over as ISO texts, so those cells show the text rather
// than the serial day number; formula cells, whose cached results the reader program reads past FreeXL,
// show the number.

#include <freexl.h>
#include <signal.h>
#include <unistd.h>
#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "office/sheet_grid.hpp"
#include "core/texts.hpp"
#include "office/spreadsheet.hpp"
#include "office/xls_answer.hpp"
#include "utils/paths.hpp"
#include "utils/process.hpp"
#include "utils/utf8.hpp"

namespace velkor::office {
namespace {

std::string freexl_error(int code) {
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return render(TextCode::OfficeXlsFileMissing);
    case FREEXL_INSUFFICIENT_MEMORY: return render(TextCode::OfficeXlsNoMemory);
    case FREEXL_INVALID_CFBF_HEADER:
    case FREEXL_CFBF_INVALID_SIGNATURE: return render(TextCode::OfficeXlsBadHeader);
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND: return render(TextCode::OfficeXlsNoWorkbook);
    case FREEXL_UNSUPPORTED_CHARSET: return render(TextCode::OfficeXlsCharset);
    default: return render(TextCode::OfficeXlsDamaged, {std::to_string(code)});
  }
}

// FreeXL allocates what a compound file's directory says its streams hold before it reads them: a 7 KB
// file whose root entry claims 4 GB makes it ask for 4 GB. A stream can hold no more than the file, so
// the directory is checked first: the header, the FAT it names and the directory chain, with every step
// bounded by the file's own size. Anything this check cannot read is left to FreeXL, which refuses it.
std::optional<std::string> oversized_stream(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code ec;
  const std::uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec || file_size < 512) return std::nullopt;
  const auto read_at = [&](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
    if (offset > file_size || length > file_size - offset) return std::nullopt;
    std::string bytes(length, '\0');
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(length))) return std::nullopt;
    return bytes;
  };
  const auto u16 = [](const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  const auto u32 = [&](const std::string& b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
  const auto header = read_at(0, 512);
  if (!header || header->compare(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") != 0) return std::nullopt;
  const std::uint32_t shift = u16(*header, 0x1E);
  if (shift != 9 && shift != 12) return std::nullopt;
  const std::uint64_t sector = std::uint64_t{1} << shift;
  const std::uint64_t sectors = (file_size - 512 + sector - 1) / sector;  // what the file can hold
  const auto sector_bytes = [&](std::uint32_t id) { return read_at(512 + id * sector, sector); };
  // The FAT from the header's 109 slots (a larger FAT goes on in DIFAT sectors, also followed).
  std::vector<std::uint32_t> fat;
  const auto add_fat_sector = [&](std::uint32_t id) {
    if (id >= sectors) return;
    if (auto b = sector_bytes(id)) {
      for (std::size_t i = 0; i + 4 <= b->size(); i += 4) fat.push_back(u32(*b, i));
    }
  };
  for (std::size_t i = 0; i < 109; ++i) add_fat_sector(u32(*header, 0x4C + 4 * i));
  std::uint32_t difat = u32(*header, 0x44);
  for (std::uint64_t steps = 0; difat < sectors && steps < sectors; ++steps) {
    const auto b = sector_bytes(difat);
    if (!b) break;
    for (std::size_t i = 0; i + 8 <= b->size(); i += 4) add_fat_sector(u32(*b, i));
    difat = u32(*b, b->size() - 4);
  }
  std::uint32_t dir = u32(*header, 0x30);
  for (std::uint64_t steps = 0; dir < sectors && steps < sectors; ++steps) {
    const auto b = sector_bytes(dir);
    if (!b) break;
    for (std::size_t e = 0; e + 128 <= b->size(); e += 128) {
      const auto type = static_cast<unsigned char>((*b)[e + 66]);
      if (type != 2 && type != 5) continue;  // streams and the root entry, which holds the mini stream
      // Version 3 files keep 32 bits of size; the high half may be anything there.
      std::uint64_t size = u32(*b, e + 120);
      if (shift == 12) size |= std::uint64_t{u32(*b, e + 124)} << 32;
      if (size > file_size) {
        return render(TextCode::OfficeXlsStreamTooLong, {fmt::format("{}", size), fmt::format("{}", file_size)});
      }
    }
    dir = dir < fat.size() ? fat[dir] : 0xFFFFFFFE;
  }
  return std::nullopt;
}

// The cell text of a BIFF error code.
std::optional<std::string_view> error_text(unsigned char code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#DATA!";  // an external value still being fetched
    default: return std::nullopt;
  }
}

std::string unsafe(std::string_view reason) {
  return fmt::format("this .xls file could not be read safely: {}. Open it in a spreadsheet program, save it "
                     "as .xlsx and read that file instead", reason);
}

std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[i]);
  return v;
}

// The reader program: beside this program's executable, else (a build tree) where the build made it.
std::optional<std::filesystem::path> reader_program() {
  if (auto exe = executable_path()) {
    auto beside = exe->parent_path() / xls_answer::kProgramName;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
#ifdef VELKOR_XLS_READER_PATH
  if (::access(VELKOR_XLS_READER_PATH, X_OK) == 0) return std::filesystem::path(VELKOR_XLS_READER_PATH);
#endif
  return std::nullopt;
}

// Why a reader that wrote no complete answer stopped.
std::string stopped_reason(const Captured& run, const ReadLimits& limits) {
  if (run.timed_out) return fmt::format("its reader did not finish within {} s", limits.xls_wall.count() / 1000.0);
  if (run.out_cut > 0) return fmt::format("its reader's answer grew past {} MB", limits.xls_answer_bytes >> 20);
  if (run.status.signal == SIGXCPU) {
    return fmt::format("its reader used more than {} s of processor time", limits.xls_cpu_seconds);
  }
  // The processor-time limit's hard step, a second after SIGXCPU, or the system short of memory.
  if (run.status.signal == SIGKILL) {
    return fmt::format("its reader was killed (past {} s of processor time, or the system ran out of memory)",
                       limits.xls_cpu_seconds);
  }
  if (run.status.signal) {
    const char* name = ::sigabbrev_np(*run.status.signal);
    return fmt::format("its reader crashed (signal SIG{}), as a damaged or crafted file makes it do",
                       name != nullptr ? name : std::to_string(*run.status.signal).c_str());
  }
  if (run.status.code == xls_answer::kExitOutOfMemory) {
    return fmt::format("its reader needed more than the {} MB of memory it may use", limits.xls_memory_bytes >> 20);
  }
  return fmt::format("its reader failed (exit code {}), as a damaged or crafted file makes it do",
                     run.status.code.value_or(-1));
}

}  // namespace

std::optional<std::string> xls_oversized_stream(const std::filesystem::path& path) { return oversized_stream(path); }

LoadedWorkbook parse_xls_answer(std::string_view answer, const ReadLimits& limits) {
  namespace frame = xls_answer;
  const auto malformed = [](std::string_view what) {
    return std::unexpected(SheetLoadError{std::nullopt, unsafe(fmt::format("its reader's answer is malformed ({})", what))});
  };
  if (!answer.starts_with(frame::kMagic)) return malformed("no header");
  std::size_t at = frame::kMagic.size();
  Workbook book;
  BookTally tally;
  struct Open {
    std::string name;
    detail::SheetGrid grid;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> span;  // rows, columns
  };
  std::optional<Open> sheet;
  const auto close_sheet = [&]() -> std::optional<SheetLoadError> {
    if (!sheet) return std::nullopt;
    auto rows = sheet->grid.rows();
    if (!rows) return SheetLoadError{sheet->name, rows.error()};
    book.push_back(Sheet{std::move(sheet->name), std::move(*rows)});
    sheet.reset();
    return std::nullopt;
  };
  for (;;) {
    if (answer.size() - at < 5) return malformed("it ends inside a record");
    const char tag = answer[at];
    const std::uint64_t length = little_endian(answer.substr(at + 1, 4));
    at += 5;
    if (length > frame::kMaxPayload || length > answer.size() - at) return malformed("a record runs past its end");
    const std::string_view payload = answer.substr(at, length);
    at += length;
    switch (tag) {
      case frame::kSheet:
        if (auto failed = close_sheet()) return std::unexpected(std::move(*failed));
        sheet.emplace(Open{sanitize_utf8(payload), detail::SheetGrid(limits, &tally), std::nullopt});
        break;
      case frame::kDimensions: {
        if (!sheet || sheet->span || payload.size() != 6) return malformed("a sheet's size out of place");
        const auto rows = static_cast<std::uint32_t>(little_endian(payload.substr(0, 4)));
        const auto cols = static_cast<std::uint16_t>(little_endian(payload.substr(4, 2)));
        if (rows != 0 && cols > limits.sheet_cells / rows) {
          return std::unexpected(SheetLoadError{sheet->name, render(TextCode::OfficeXlsSheetTooLarge, {fmt::format("{}", rows), fmt::format("{}", cols)})});
        }
        sheet->span.emplace(rows, cols);
        break;
      }
      case frame::kCell: {
        if (!sheet || !sheet->span || payload.size() < 7) return malformed("a cell out of place");
        const std::uint64_t row = little_endian(payload.substr(0, 4));
        const std::uint64_t col = little_endian(payload.substr(4, 2));
        if (row >= sheet->span->first || col >= sheet->span->second) return malformed("a cell outside its sheet");
        const std::string_view value = payload.substr(7);
        std::string text;
        switch (payload[6]) {
          case frame::kInteger:
            if (value.size() != 8) return malformed("a number of the wrong size");
            text = std::to_string(static_cast<std::int64_t>(little_endian(value)));
            break;
          case frame::kNumber:
            if (value.size() != 8) return malformed("a number of the wrong size");
            text = format_number(std::bit_cast<double>(little_endian(value)));
            break;
          case frame::kText: text = sanitize_utf8(value); break;
          case frame::kBoolean:
            if (value.size() != 1 || static_cast<unsigned char>(value[0]) > 1) return malformed("a boolean that is none");
            text = value[0] == 1 ? "true" : "false";
            break;
          case frame::kError: {
            const auto name = value.size() == 1 ? error_text(static_cast<unsigned char>(value[0])) : std::nullopt;
            if (!name) return malformed("an unknown error value");
            text = *name;
            break;
          }
          default: return malformed("a cell of unknown kind");
        }
        if (!sheet->grid.put(row, col, std::move(text))) {
          return std::unexpected(SheetLoadError{sheet->name, render(TextCode::OfficeXlsTooManyCells)});
        }
        break;
      }
      case frame::kFailure: {
        if (payload.size() != 4) return malformed("a failure of the wrong size");
        const auto code = static_cast<std::uint32_t>(little_endian(payload));
        if (code == frame::kPasswordProtected) return std::unexpected(SheetLoadError{std::nullopt, render(TextCode::OfficeXlsPassword)});
        std::optional<std::string> where;
        if (sheet) where = sheet->name;
        return std::unexpected(SheetLoadError{std::move(where), freexl_error(static_cast<std::int32_t>(code))});
      }
      case frame::kEnd:
        if (!payload.empty() || at != answer.size()) return malformed("bytes after its end");
        if (auto failed = close_sheet()) return std::unexpected(std::move(*failed));
        return book;
      default: return malformed("a record of unknown kind");
    }
  }
}

LoadedWorkbook load_xls(const std::filesystem::path& path, const ReadLimits& limits) {
  if (auto refused = oversized_stream(path)) return std::unexpected(SheetLoadError{std::nullopt, std::move(*refused)});
  const auto program = reader_program();
  if (!program) {
    return std::unexpected(SheetLoadError{
        std::nullopt, render(TextCode::OfficeXlsReaderMissing, {xls_answer::kProgramName})});
  }
  SpawnOptions options;
  options.program = program->string();
  std::error_code ec;
  const auto file = std::filesystem::absolute(path, ec);
  options.args = {(ec ? path : file).string(), std::to_string(limits.sheet_cells),
                  std::to_string(limits.xls_memory_bytes), std::to_string(limits.xls_cpu_seconds)};
  // A sanitized build's reader keeps its own sanitizer settings (failed allocations answered, an overrun an
  // exit status): the ones this process was started with are not its.
  options.env = {{"ASAN_OPTIONS", std::nullopt}, {"UBSAN_OPTIONS", std::nullopt}};
  // Under the wall-clock bound; what it writes beyond the answer's cap is read and dropped.
  auto run = run_capture(std::move(options), limits.xls_wall, {}, static_cast<std::size_t>(limits.xls_answer_bytes));
  if (!run) return std::unexpected(SheetLoadError{std::nullopt, unsafe(run.error().detail())});
  if (run->timed_out || run->out_cut > 0 || !run->status.success()) {
    return std::unexpected(SheetLoadError{std::nullopt, unsafe(stopped_reason(*run, limits))});
  }
  return parse_xls_answer(run->out, limits);
}

}  // namespace velkor::office
