#include "office/xls_child/formula_results.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

namespace velkor::office::biff {
namespace {

constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kFilePass = 0x002F;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kArray = 0x0221;
constexpr std::uint16_t kTable = 0x0236;
constexpr std::uint16_t kSharedFormula = 0x04BC;
constexpr std::uint16_t kBof = 0x0809;

constexpr std::uint16_t kBiff8 = 0x0600;
constexpr std::uint16_t kGlobals = 0x0005;
constexpr std::uint16_t kWorksheet = 0x0010;

// Each sheet is scanned from its own offset; offsets that overlap cannot make the scans quadratic.
constexpr std::uint64_t kBudgetPerStreamByte = 2;

std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | static_cast<std::uint64_t>(u32(b, at + 4)) << 32;
}

struct Record {
  std::uint16_t id;
  std::string_view body;
  std::size_t next;  // offset of the record after it
};

// The record at `at`, or nothing when its header or body runs past the stream.
std::optional<Record> record_at(std::string_view stream, std::size_t at) {
  if (at > stream.size() || stream.size() - at < 4) return std::nullopt;
  const std::size_t length = u16(stream, at + 2);
  if (length > stream.size() - at - 4) return std::nullopt;
  return Record{u16(stream, at), stream.substr(at + 4, length), at + 4 + length};
}

bool is_bof(const Record& r, std::uint16_t type) {
  return r.id == kBof && r.body.size() >= 4 && u16(r.body, 0) == kBiff8 && u16(r.body, 2) == type;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A BIFF8 string's characters: one byte each (the low bytes of UTF-16) or UTF-16LE, chosen by the option
// byte in front of the characters. A string longer than its record goes on in CONTINUE records, each
// starting with an option byte of its own for the characters it holds.
class StringReader {
 public:
  explicit StringReader(std::vector<std::string_view> segments) : segments_(std::move(segments)) {}

  // Reads `count` characters from the option byte at `at` of the first segment; a string cut short by the
  // records gives what they hold.
  std::string read(std::size_t at, std::size_t count) {
    std::string out;
    std::size_t segment = 0;
    if (segments_.empty() || at >= segments_[0].size()) return out;
    bool wide = (segments_[0][at] & 1) != 0;
    ++at;
    std::optional<char16_t> high;  // a lead surrogate waiting for its trail
    const auto put = [&](char16_t unit) {
      if (high) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(*high) - 0xD800) << 10) + (unit - 0xDC00));
          high.reset();
          return;
        }
        append_utf8(out, U'\uFFFD');
        high.reset();
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        high = unit;
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        append_utf8(out, U'\uFFFD');
      } else {
        append_utf8(out, unit);
      }
    };
    while (count > 0) {
      const std::string_view bytes = segments_[segment];
      const std::size_t width = wide ? 2 : 1;
      if (bytes.size() - at < width) {
        // This record is used up: the rest lies in the next CONTINUE, behind its option byte.
        if (++segment == segments_.size() || segments_[segment].empty()) break;
        wide = (segments_[segment][0] & 1) != 0;
        at = 1;
        continue;
      }
      put(static_cast<char16_t>(wide ? u16(bytes, at) : static_cast<unsigned char>(bytes[at])));
      at += width;
      --count;
    }
    if (high) append_utf8(out, U'\uFFFD');
    return out;
  }

 private:
  std::vector<std::string_view> segments_;
};

std::optional<SheetEntry> read_bound_sheet(std::string_view body) {
  // lbPlyPos (32 bits), visibility, sheet type, then the name: a count byte and the string's characters.
  if (body.size() < 8) return std::nullopt;
  SheetEntry entry;
  entry.offset = u32(body, 0);
  entry.name = StringReader({body}).read(7, static_cast<unsigned char>(body[6]));
  return entry;
}

bool known_error(std::uint8_t code) {
  switch (code) {
    case kErrorNull:
    case kErrorDivZero:
    case kErrorValue:
    case kErrorRef:
    case kErrorName:
    case kErrorNum:
    case kErrorNa:
    case kErrorGettingData: return true;
    default: return false;
  }
}

// An RK value: 30 bits of either a signed integer or the high bits of a double, over two flags (bit 1:
// integer; bit 0: the value is a hundredth of that).
double rk_number(std::uint32_t rk) {
  const double value = (rk & 2U) != 0 ? static_cast<double>(static_cast<std::int32_t>(rk) >> 2)
                                      : std::bit_cast<double>(static_cast<std::uint64_t>(rk & 0xFFFFFFFCU) << 32);
  return (rk & 1U) != 0 ? value / 100 : value;
}

// The constants of one cell record, appended to `out` (at most `room` of them): nothing for a record of
// another kind, too short for its kind, or holding no finite number or known error.
void stored_constants(const Record& record, std::vector<FormulaResult>& out, std::size_t room) {
  const std::string_view body = record.body;
  const auto number_at = [&](std::uint16_t row, std::uint16_t col, double value) {
    if (!std::isfinite(value) || out.size() >= room) return;
    FormulaResult cell;
    cell.row = row;
    cell.col = col;
    cell.number = value;
    out.push_back(cell);
  };
  switch (record.id) {
    case kNumber:
      if (body.size() >= 14) number_at(u16(body, 0), u16(body, 2), std::bit_cast<double>(u64(body, 6)));
      break;
    case kRk:
      if (body.size() >= 10) number_at(u16(body, 0), u16(body, 2), rk_number(u32(body, 6)));
      break;
    case kMulRk: {
      // Row, first column, then six bytes (format, RK) per column, then the last column.
      if (body.size() < 6) break;
      const std::size_t count = (body.size() - 6) / 6;
      for (std::size_t i = 0; i < count && u16(body, 2) + i <= 0xFFFF; ++i) {
        number_at(u16(body, 0), static_cast<std::uint16_t>(u16(body, 2) + i), rk_number(u32(body, 4 + 6 * i + 2)));
      }
      break;
    }
    case kBoolErr: {
      if (body.size() < 8 || out.size() >= room) break;
      FormulaResult cell;
      cell.row = u16(body, 0);
      cell.col = u16(body, 2);
      const auto value = static_cast<std::uint8_t>(body[6]);
      if (body[7] == 0) {
        cell.kind = FormulaResult::Kind::Boolean;
        cell.code = value != 0 ? 1 : 0;
      } else if (known_error(value)) {
        cell.kind = FormulaResult::Kind::Error;
        cell.code = value;
      } else {
        break;
      }
      out.push_back(cell);
      break;
    }
    default: break;
  }
}

// Sorted by row then column, the first of a cell kept.
void order_cells(std::vector<FormulaResult>& results) {
  const auto key = [](const FormulaResult& r) { return std::pair(r.row, r.col); };
  std::stable_sort(results.begin(), results.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  results.erase(std::unique(results.begin(), results.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                results.end());
}

}  // namespace

WorkbookStream::WorkbookStream(std::string_view bytes)
    : bytes_(bytes), budget_(static_cast<std::uint64_t>(bytes.size()) * kBudgetPerStreamByte) {
  auto record = record_at(bytes_, 0);
  if (!record || !is_bof(*record, kGlobals)) return;
  std::vector<SheetEntry> sheets;
  for (record = record_at(bytes_, record->next); record && record->id != kEof; record = record_at(bytes_, record->next)) {
    if (record->id == kFilePass) return;  // what follows is encrypted
    if (record->id == kBoundSheet) {
      if (auto entry = read_bound_sheet(record->body)) sheets.push_back(std::move(*entry));
    }
  }
  sheets_ = std::move(sheets);
}

std::vector<FormulaResult> WorkbookStream::formula_results(std::uint32_t offset, std::size_t max_results) {
  return sheet_cells(offset, max_results).formulas;
}

SheetCells WorkbookStream::sheet_cells(std::uint32_t offset, std::size_t max_results) {
  SheetCells out;
  std::vector<FormulaResult>& results = out.formulas;
  auto record = record_at(bytes_, offset);
  if (!record || !is_bof(*record, kWorksheet)) return out;
  int depth = 1;  // charts embedded in the sheet are substreams of their own, BOF to EOF
  bool text_pending = false;  // the last FORMULA's text is in the STRING record to come
  while (results.size() < max_results) {
    record = record_at(bytes_, record->next);
    if (!record) break;
    const std::uint64_t cost = record->body.size() + 4;
    if (cost > budget_) break;
    budget_ -= cost;
    if (record->id == kBof) {
      ++depth;
      if (text_pending) results.pop_back();
      text_pending = false;
      continue;
    }
    if (record->id == kEof) {
      if (--depth == 0) break;
      continue;
    }
    if (depth != 1) continue;
    if (record->id == kString) {
      if (!text_pending) continue;
      text_pending = false;
      std::vector<std::string_view> segments{record->body};
      for (auto next = record_at(bytes_, record->next); next && next->id == kContinue; next = record_at(bytes_, next->next)) {
        segments.push_back(next->body);
      }
      if (record->body.size() < 3) {
        results.pop_back();
        continue;
      }
      std::string text = StringReader(std::move(segments)).read(2, u16(record->body, 0));
      if (text.empty()) {
        results.pop_back();
      } else {
        results.back().text = std::move(text);
      }
      continue;
    }
    if (text_pending && record->id != kSharedFormula && record->id != kArray && record->id != kTable &&
        record->id != kContinue) {
      results.pop_back();  // its STRING record is missing
      text_pending = false;
    }
    if (record->id != kFormula) {
      stored_constants(*record, out.stored, max_results);
      continue;
    }
    if (record->body.size() < 14) continue;
    const std::string_view body = record->body;
    FormulaResult cell;
    cell.row = u16(body, 0);
    cell.col = u16(body, 2);
    // The value's 8 bytes at 6: a double, unless its last two bytes are FFFF (a NaN no formula yields);
    // then its first byte says which kind of value the rest holds.
    if (u16(body, 12) != 0xFFFF) {
      cell.number = std::bit_cast<double>(u64(body, 6));
      if (!std::isfinite(cell.number)) continue;
    } else {
      const auto kind = static_cast<unsigned char>(body[6]);
      const auto value = static_cast<std::uint8_t>(body[8]);
      if (kind == 0) {
        cell.kind = FormulaResult::Kind::Text;
        text_pending = true;
      } else if (kind == 1) {
        cell.kind = FormulaResult::Kind::Boolean;
        cell.code = value != 0 ? 1 : 0;
      } else if (kind == 2 && known_error(value)) {
        cell.kind = FormulaResult::Kind::Error;
        cell.code = value;
      } else {
        continue;  // an empty text (3), or a kind no writer uses
      }
    }
    results.push_back(std::move(cell));
  }
  if (text_pending) results.pop_back();
  order_cells(results);
  order_cells(out.stored);
  return out;
}

}  // namespace velkor::office::biff
