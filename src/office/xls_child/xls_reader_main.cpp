// velkor-xls-reader: reads one .xls workbook through FreeXL and writes its cells to standard output in the
// framed form of office/xls_answer.hpp. FreeXL overruns its buffers on crafted files, so the program runs as
// a child of the one that asked, under limits it sets on itself before it opens the file: address space,
// processor time, open files, no core dumps. FreeXL leaves formula cells empty: their cached results come
// from the Workbook stream itself, which libgsf reads out of the compound file (formula_results.hpp). It
// links those two libraries and nothing else of ours; the parent checks everything it writes.
//   velkor-xls-reader <file> <most cells of a sheet> <memory bytes> <cpu seconds>

#include <freexl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "office/xls_answer.hpp"
#include "office/xls_child/formula_results.hpp"

#if defined(__SANITIZE_ADDRESS__)
// A failed allocation answers null (FreeXL then reports its own out-of-memory) or throws, as without the
// sanitizer; FreeXL's leaks on its error paths are not this program's exit status.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=0"; }
#endif

namespace {

namespace answer = velkor::office::xls_answer;

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// What this process maps already (its program, libraries and, under AddressSanitizer, the shadow memory):
// the memory bound counts on top of it.
std::uint64_t mapped_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    std::uint64_t kb = 0;
    if (line.starts_with("VmSize:") &&
        std::sscanf(line.c_str() + 7, "%lu", reinterpret_cast<unsigned long*>(&kb)) == 1) {
      return kb * 1024;
    }
  }
  return 0;
}

bool set_limit(int resource, rlim_t soft, rlim_t hard) {
  const rlimit limit{soft, hard};
  return ::setrlimit(resource, &limit) == 0;
}

bool set_limits(std::uint64_t memory, std::uint64_t cpu_seconds) {
  // Processor time: SIGXCPU at the soft limit, SIGKILL a second later.
  const std::uint64_t address_space = mapped_now() + memory;
  return set_limit(RLIMIT_AS, address_space, address_space) &&
         set_limit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1) && set_limit(RLIMIT_CORE, 0, 0) &&
         set_limit(RLIMIT_FSIZE, 0, 0) && set_limit(RLIMIT_NOFILE, 32, 32);
}

class Writer {
 public:
  void record(char tag, std::string_view payload) {
    std::string head(1, tag);
    put_u32(head, static_cast<std::uint32_t>(payload.size()));
    write(head);
    write(payload);
  }
  void flush() { std::fflush(stdout); }

  static void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  static void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  }
  static void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
  }

  void write(std::string_view bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) std::exit(1);
  }
};

void failure(Writer& out, int code) {
  std::string payload;
  Writer::put_u32(payload, static_cast<std::uint32_t>(code));
  out.record(answer::kFailure, payload);
}

void hooks_for_tests() {
#if VELKOR_TEST_HOOKS
  const char* hook = std::getenv("VELKOR_XLS_READER_TEST");
  if (hook == nullptr) return;
  if (std::string_view(hook) == "hang") {
    for (;;) ::pause();
  }
  if (std::string_view(hook) == "spin") {
    for (std::uint64_t turns = 0;; ++turns) asm volatile("" : : "r"(turns));
  }
  if (std::string_view(hook) == "allocate") {
    // Touched blocks until the address-space limit refuses one, as a library that checks its allocations
    // meets it.
    for (;;) {
      void* block = std::malloc(std::size_t{64} << 20);
      if (block == nullptr) std::exit(answer::kExitOutOfMemory);
      std::memset(block, 1, std::size_t{64} << 20);
    }
  }
#endif
}

// The compound file's Workbook stream (BIFF8; BIFF5 files name it Book and are left to FreeXL alone), or
// nothing when libgsf cannot read it: formula cells then stay empty, as FreeXL leaves them.
std::string workbook_stream(const char* path) {
  std::string bytes;
  gsf_init();
  GsfInput* file = gsf_input_stdio_new(path, nullptr);
  if (file == nullptr) return bytes;
  GsfInfile* ole = gsf_infile_msole_new(file, nullptr);
  g_object_unref(file);
  if (ole == nullptr) return bytes;
  for (int i = 0, n = gsf_infile_num_children(ole); i < n; ++i) {
    const char* name = gsf_infile_name_by_index(ole, i);
    if (name == nullptr || g_ascii_strcasecmp(name, "Workbook") != 0) continue;
    if (GsfInput* stream = gsf_infile_child_by_index(ole, i)) {
      // Read in pieces: a whole-stream read makes libgsf hold a second copy. The parent has checked that
      // the directory's sizes fit the file.
      constexpr gsf_off_t kPiece = 1 << 16;
      const gsf_off_t size = gsf_input_size(stream);
      if (size > 0) bytes.reserve(static_cast<std::size_t>(size));
      for (gsf_off_t left = size; left > 0;) {
        const gsf_off_t piece = std::min(left, kPiece);
        const std::size_t at = bytes.size();
        bytes.resize(at + static_cast<std::size_t>(piece));
        if (gsf_input_read(stream, static_cast<std::size_t>(piece), reinterpret_cast<guint8*>(bytes.data() + at)) ==
            nullptr) {
          bytes.clear();
          break;
        }
        left -= piece;
      }
      g_object_unref(stream);
    }
    break;
  }
  g_object_unref(ole);
  return bytes;
}

// The globals' entry of FreeXL's sheet `index` named `name`: the one of that name (names are unique in a
// workbook), else the one at the same place when both list as many sheets.
const velkor::office::biff::SheetEntry* sheet_entry(const velkor::office::biff::WorkbookStream& stream,
                                                    unsigned int index, unsigned int count, std::string_view name) {
  const auto& sheets = stream.sheets();
  if (index < sheets.size() && sheets[index].name == name) return &sheets[index];
  for (const auto& entry : sheets) {
    if (entry.name == name) return &entry;
  }
  return sheets.size() == count && index < count ? &sheets[index] : nullptr;
}

// The answer's value of a formula cell's cached result.
void put_formula_value(std::string& cell, const velkor::office::biff::FormulaResult& result) {
  using Kind = velkor::office::biff::FormulaResult::Kind;
  switch (result.kind) {
    case Kind::Number: {
      cell += answer::kNumber;
      Writer::put_u64(cell, std::bit_cast<std::uint64_t>(result.number));
      break;
    }
    case Kind::Text:
      cell += answer::kText;
      cell += std::string_view(result.text).substr(0, answer::kMaxPayload - 7);
      break;
    case Kind::Boolean:
      cell += answer::kBoolean;
      cell += static_cast<char>(result.code);
      break;
    case Kind::Error:
      cell += answer::kError;
      cell += static_cast<char>(result.code);
      break;
  }
}

// Walks cells sorted by row then column alongside the row-major loop over the sheet.
class CellCursor {
 public:
  explicit CellCursor(const std::vector<velkor::office::biff::FormulaResult>& cells) : cells_(cells) {}
  // The cell at (row, col), when there is one; calls come in row-major order.
  const velkor::office::biff::FormulaResult* at(unsigned row, unsigned col) {
    const std::pair<unsigned, unsigned> key(row, col);
    while (next_ < cells_.size() && std::pair<unsigned, unsigned>(cells_[next_].row, cells_[next_].col) < key) ++next_;
    if (next_ == cells_.size() || std::pair<unsigned, unsigned>(cells_[next_].row, cells_[next_].col) != key) return nullptr;
    return &cells_[next_];
  }

 private:
  const std::vector<velkor::office::biff::FormulaResult>& cells_;
  std::size_t next_ = 0;
};

int read_workbook(const char* path, std::uint64_t max_cells) {
  Writer out;
  out.write(answer::kMagic);
  const void* handle = nullptr;
  if (const int rc = freexl_open(path, &handle); rc != FREEXL_OK) {
    if (handle != nullptr) freexl_close(handle);
    failure(out, rc);
    out.record(answer::kEnd, {});
    out.flush();
    return 0;
  }
  const auto finish = [&] {
    freexl_close(handle);
    out.record(answer::kEnd, {});
    out.flush();
    return 0;
  };
  unsigned int password = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_PASSWORD, &password) == FREEXL_OK && password == FREEXL_BIFF_OBFUSCATED) {
    failure(out, static_cast<int>(answer::kPasswordProtected));
    return finish();
  }
  unsigned int count = 0;
  if (const int rc = freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) {
    failure(out, rc);
    return finish();
  }
  const std::string stream_bytes = workbook_stream(path);
  velkor::office::biff::WorkbookStream stream(stream_bytes);
  for (unsigned int i = 0; i < count && i <= 0xFFFF; ++i) {
    const auto index = static_cast<unsigned short>(i);
    const char* name = nullptr;
    const bool named = freexl_get_worksheet_name(handle, index, &name) == FREEXL_OK && name != nullptr;
    out.record(answer::kSheet, named ? std::string_view(name).substr(0, answer::kMaxPayload) : std::string_view());
    if (const int rc = freexl_select_active_worksheet(handle, index); rc != FREEXL_OK) {
      failure(out, rc);
      return finish();
    }
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (const int rc = freexl_worksheet_dimensions(handle, &rows, &cols); rc != FREEXL_OK) {
      failure(out, rc);
      return finish();
    }
    std::string dimensions;
    Writer::put_u32(dimensions, rows);
    Writer::put_u16(dimensions, cols);
    out.record(answer::kDimensions, dimensions);
    if (rows != 0 && cols > max_cells / rows) return finish();  // the parent refuses the sheet
    velkor::office::biff::SheetCells from_stream;
    if (const auto* entry = sheet_entry(stream, i, count, named ? std::string_view(name) : std::string_view())) {
      from_stream = stream.sheet_cells(entry->offset, static_cast<std::size_t>(std::uint64_t{rows} * cols));
    }
    CellCursor formulas(from_stream.formulas);
    CellCursor stored(from_stream.stored);
    std::string cell;
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        cell.clear();
        Writer::put_u32(cell, r);
        Writer::put_u16(cell, c);
        FreeXL_CellValue value;
        if (freexl_get_cell_value(handle, r, c, &value) != FREEXL_OK) value.type = FREEXL_CELL_NULL;
        // A boolean or error constant, and the number behind a date or time FreeXL formatted as a calendar
        // text, come from the record itself.
        if (const auto* constant = stored.at(r, c);
            constant != nullptr && (constant->kind != velkor::office::biff::FormulaResult::Kind::Number ||
                                    value.type == FREEXL_CELL_DATE || value.type == FREEXL_CELL_DATETIME ||
                                    value.type == FREEXL_CELL_TIME)) {
          put_formula_value(cell, *constant);
          out.record(answer::kCell, cell);
          continue;
        }
        const auto* formula = formulas.at(r, c);
        if (value.type == FREEXL_CELL_NULL) {
          if (formula == nullptr) continue;
          put_formula_value(cell, *formula);
          out.record(answer::kCell, cell);
          continue;
        }
        switch (value.type) {
          case FREEXL_CELL_INT:
            cell += answer::kInteger;
            Writer::put_u64(cell, static_cast<std::uint64_t>(static_cast<std::int64_t>(value.value.int_value)));
            break;
          case FREEXL_CELL_DOUBLE: {
            cell += answer::kNumber;
            std::uint64_t bits = 0;
            std::memcpy(&bits, &value.value.double_value, sizeof bits);
            Writer::put_u64(cell, bits);
            break;
          }
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT:
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME:
          case FREEXL_CELL_TIME:
            if (value.value.text_value == nullptr || *value.value.text_value == '\0') continue;
            cell += answer::kText;
            cell += std::string_view(value.value.text_value).substr(0, answer::kMaxPayload - 7);
            break;
          default: continue;
        }
        out.record(answer::kCell, cell);
      }
    }
  }
  return finish();
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t max_cells = 0, memory = 0, cpu_seconds = 0;
  if (argc != 5 || !parse_number(argv[2], max_cells) || !parse_number(argv[3], memory) ||
      !parse_number(argv[4], cpu_seconds)) {
    std::fprintf(stderr, "usage: %s <file.xls> <most cells of a sheet> <memory bytes> <cpu seconds>\n",
                 std::string(answer::kProgramName).c_str());
    return answer::kExitUsage;
  }
  if (!set_limits(memory, cpu_seconds)) {
    std::perror("velkor-xls-reader: setrlimit");
    return answer::kExitLimits;
  }
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  try {
    hooks_for_tests();
    return read_workbook(argv[1], max_cells);
  } catch (const std::bad_alloc&) {
    return answer::kExitOutOfMemory;
  }
}
