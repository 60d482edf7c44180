#pragma once
// The framed answer of the .xls reader program (velkor-xls-reader, xls_child/): FreeXL is not safe with
// crafted files, so it runs in a child process of its own and writes what it read to its standard output
// in this form, which the parent reads as outside input (parse_xls_answer).
//
// The answer starts with kMagic and is a run of records: a tag byte, the payload's length (32 bits, little
// endian) and the payload. Numbers inside payloads are little endian too.
//   kSheet       the sheet's name; starts a sheet
//   kDimensions  rows (32 bits), columns (16 bits): what FreeXL says the sheet spans
//   kCell        row (32 bits), column (16 bits), a kind byte, then the value: kInteger 64 bits, kNumber a
//                double's 64 bits, kText the text's bytes, kBoolean one byte (0 or 1), kError the BIFF
//                error code (one byte; the codes formula_results.hpp names)
//   kFailure     a FreeXL error code (32 bits) or kPasswordProtected; for the sheet begun, else the workbook
//   kEnd         nothing; the last record
// This header is shared by both sides and holds no code: the reader program links nothing of ours.

#include <cstdint>
#include <string_view>

namespace velkor::office::xls_answer {

inline constexpr std::string_view kMagic = "VXLS1\n";
inline constexpr char kSheet = 'S';
inline constexpr char kDimensions = 'D';
inline constexpr char kCell = 'C';
inline constexpr char kFailure = 'E';
inline constexpr char kEnd = 'Z';

inline constexpr char kInteger = 'I';
inline constexpr char kNumber = 'N';
inline constexpr char kText = 'T';
inline constexpr char kBoolean = 'B';
inline constexpr char kError = 'X';

// Beside FreeXL's own (negative) codes.
inline constexpr std::uint32_t kPasswordProtected = 0x10000;
// The longest payload: a BIFF text holds at most 32,767 characters.
inline constexpr std::uint32_t kMaxPayload = std::uint32_t{1} << 20;

// The reader program's exit codes besides 0.
inline constexpr int kExitUsage = 2;
inline constexpr int kExitOutOfMemory = 3;
inline constexpr int kExitLimits = 4;  // its limits could not be set

// Its arguments: the file, the most cells of a sheet's range, the memory it may map beyond what it maps at
// start (bytes) and its processor time (seconds).
inline constexpr std::string_view kProgramName = "velkor-xls-reader";

}  // namespace velkor::office::xls_answer
