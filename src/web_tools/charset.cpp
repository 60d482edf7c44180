/*
 * Turns the bytes of a web page into UTF-8, choosing the encoding from what the page declares.
 * decode_web_body gets a label from declared_charset and maps it through kLabels to an encoding
 * name, which a byte order mark may override. decode_as then picks the decoder: sanitize_utf8, a
 * small built-in mapping, or an ICU converter whose UTF-16 output goes through utf16_to_utf8. A
 * page without a label is kept when it is valid UTF-8 and otherwise goes to uchardet for a guess.
 * Unknown labels and failed conversions fall back to sanitize_utf8 instead of reporting an error.
 */
#include "web_tools/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>
#include <uchardet.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "utils/ascii.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "web_tools/page_text.hpp"

namespace velkor::web {
namespace {

// One row of the table. The lookup is a binary search, so rows must stay in byte order and labels
// in lower case: "iso_8859-15" stands before "iso_8859-1:1987" because '5' sorts below ':'. A
// misplaced row may never be found. Both views point at string literals, so an encoding returned
// from here stays valid for the whole run.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// The Encoding Standard's label table (https://encoding.spec.whatwg.org/#names-and-labels), sorted by label.
constexpr auto kLabels = std::to_array<Label>({
    {"866", "ibm866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "iso-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "iso-8859-6"},
    {"big5", "big5"},
    {"big5-hkscs", "big5"},
    {"chinese", "gbk"},
    {"cn-big5", "big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "ibm866"},
    {"csbig5", "big5"},
    {"cseuckr", "euc-kr"},
    {"cseucpkdfmtjapanese", "euc-jp"},
    {"csgb2312", "gbk"},
    {"csibm866", "ibm866"},
    {"csiso2022jp", "iso-2022-jp"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "gbk"},
    {"csiso88596e", "iso-8859-6"},
    {"csiso88596i", "iso-8859-6"},
    {"csiso88598e", "iso-8859-8"},
    {"csiso88598i", "iso-8859-8-i"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "iso-8859-2"},
    {"csisolatin3", "iso-8859-3"},
    {"csisolatin4", "iso-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "iso-8859-10"},
    {"csisolatin9", "iso-8859-15"},
    {"csisolatinarabic", "iso-8859-6"},
    {"csisolatincyrillic", "iso-8859-5"},
    {"csisolatingreek", "iso-8859-7"},
    {"csisolatinhebrew", "iso-8859-8"},
    {"cskoi8r", "koi8-r"},
    {"csksc56011987", "euc-kr"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "shift_jis"},
    {"csunicode", "utf-16le"},
    {"cyrillic", "iso-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "iso-8859-6"},
    {"ecma-118", "iso-8859-7"},
    {"elot_928", "iso-8859-7"},
    {"euc-jp", "euc-jp"},
    {"euc-kr", "euc-kr"},
    {"gb18030", "gb18030"},
    {"gb2312", "gbk"},
    {"gb_2312", "gbk"},
    {"gb_2312-80", "gbk"},
    {"gbk", "gbk"},
    {"greek", "iso-8859-7"},
    {"greek8", "iso-8859-7"},
    {"hebrew", "iso-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "ibm866"},
    {"iso-10646-ucs-2", "utf-16le"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "iso-2022-jp"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "iso-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "iso-8859-13"},
    {"iso-8859-14", "iso-8859-14"},
    {"iso-8859-15", "iso-8859-15"},
    {"iso-8859-16", "iso-8859-16"},
    {"iso-8859-2", "iso-8859-2"},
    {"iso-8859-3", "iso-8859-3"},
    {"iso-8859-4", "iso-8859-4"},
    {"iso-8859-5", "iso-8859-5"},
    {"iso-8859-6", "iso-8859-6"},
    {"iso-8859-6-e", "iso-8859-6"},
    {"iso-8859-6-i", "iso-8859-6"},
    {"iso-8859-7", "iso-8859-7"},
    {"iso-8859-8", "iso-8859-8"},
    {"iso-8859-8-e", "iso-8859-8"},
    {"iso-8859-8-i", "iso-8859-8-i"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "iso-8859-2"},
    {"iso-ir-109", "iso-8859-3"},
    {"iso-ir-110", "iso-8859-4"},
    {"iso-ir-126", "iso-8859-7"},
    {"iso-ir-127", "iso-8859-6"},
    {"iso-ir-138", "iso-8859-8"},
    {"iso-ir-144", "iso-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "euc-kr"},
    {"iso-ir-157", "iso-8859-10"},
    {"iso-ir-58", "gbk"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "iso-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "iso-8859-13"},
    {"iso8859-14", "iso-8859-14"},
    {"iso8859-15", "iso-8859-15"},
    {"iso8859-2", "iso-8859-2"},
    {"iso8859-3", "iso-8859-3"},
    {"iso8859-4", "iso-8859-4"},
    {"iso8859-5", "iso-8859-5"},
    {"iso8859-6", "iso-8859-6"},
    {"iso8859-7", "iso-8859-7"},
    {"iso8859-8", "iso-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "iso-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "iso-8859-13"},
    {"iso885914", "iso-8859-14"},
    {"iso885915", "iso-8859-15"},
    {"iso88592", "iso-8859-2"},
    {"iso88593", "iso-8859-3"},
    {"iso88594", "iso-8859-4"},
    {"iso88595", "iso-8859-5"},
    {"iso88596", "iso-8859-6"},
    {"iso88597", "iso-8859-7"},
    {"iso88598", "iso-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "iso-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "iso-8859-2"},
    {"iso_8859-2:1987", "iso-8859-2"},
    {"iso_8859-3", "iso-8859-3"},
    {"iso_8859-3:1988", "iso-8859-3"},
    {"iso_8859-4", "iso-8859-4"},
    {"iso_8859-4:1988", "iso-8859-4"},
    {"iso_8859-5", "iso-8859-5"},
    {"iso_8859-5:1988", "iso-8859-5"},
    {"iso_8859-6", "iso-8859-6"},
    {"iso_8859-6:1987", "iso-8859-6"},
    {"iso_8859-7", "iso-8859-7"},
    {"iso_8859-7:1987", "iso-8859-7"},
    {"iso_8859-8", "iso-8859-8"},
    {"iso_8859-8:1988", "iso-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "koi8-r"},
    {"koi8", "koi8-r"},
    {"koi8-r", "koi8-r"},
    {"koi8-ru", "koi8-u"},
    {"koi8-u", "koi8-u"},
    {"koi8_r", "koi8-r"},
    {"korean", "euc-kr"},
    {"ks_c_5601-1987", "euc-kr"},
    {"ks_c_5601-1989", "euc-kr"},
    {"ksc5601", "euc-kr"},
    {"ksc_5601", "euc-kr"},
    {"l1", "windows-1252"},
    {"l2", "iso-8859-2"},
    {"l3", "iso-8859-3"},
    {"l4", "iso-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "iso-8859-10"},
    {"l9", "iso-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "iso-8859-2"},
    {"latin3", "iso-8859-3"},
    {"latin4", "iso-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "iso-8859-10"},
    {"logical", "iso-8859-8-i"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "shift_jis"},
    {"ms_kanji", "shift_jis"},
    {"replacement", "replacement"},
    {"shift-jis", "shift_jis"},
    {"shift_jis", "shift_jis"},
    {"sjis", "shift_jis"},
    {"sun_eu_greek", "iso-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "utf-16le"},
    {"unicode", "utf-16le"},
    {"unicode-1-1-utf-8", "utf-8"},
    {"unicode11utf8", "utf-8"},
    {"unicode20utf8", "utf-8"},
    {"unicodefeff", "utf-16le"},
    {"unicodefffe", "utf-16be"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "utf-16le"},
    {"utf-16be", "utf-16be"},
    {"utf-16le", "utf-16le"},
    {"utf-8", "utf-8"},
    {"utf8", "utf-8"},
    {"visual", "iso-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "shift_jis"},
    {"windows-874", "windows-874"},
    {"windows-949", "euc-kr"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "euc-jp"},
    {"x-gbk", "gbk"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "shift_jis"},
    {"x-unicode20utf8", "utf-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "big5"},
});

// The ICU converter whose decoder matches the WHATWG one. The Standard decodes gbk with the gb18030
// decoder, euc-kr as Windows code page 949 and shift_jis as Windows-31J.
std::string_view icu_converter(std::string_view encoding) {
  // Holds only the encodings for which ICU needs another name or another decoder: "gbk" becomes
  // "GB18030", while "koi8-r" is not listed and is passed on unchanged. iso-8859-8-i shares the
  // byte mapping of iso-8859-8 and differs only in text direction.
  static constexpr std::pair<std::string_view, std::string_view> kConverters[] = {
      {"ibm866", "ibm-866"},           {"iso-8859-8-i", "ISO-8859-8"}, {"gbk", "GB18030"},
      {"gb18030", "GB18030"},         {"big5", "Big5-HKSCS"},          {"shift_jis", "windows-31j"},
      {"euc-kr", "windows-949"},      {"euc-jp", "EUC-JP"},            {"iso-2022-jp", "ISO-2022-JP"},
      {"utf-16le", "UTF-16LE"},       {"utf-16be", "UTF-16BE"},
  };
  for (const auto& [name, converter] : kConverters) {
    if (name == encoding) return converter;
  }
  return encoding;  // the ISO-8859, KOI8, windows and Mac names are ICU aliases as they stand
}

// Every malformed or unmapped sequence becomes one U+FFFD, as the WHATWG decoders write it (ICU's own
// substitute writes U+001A for some single-byte code pages).
void replacement_callback(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                          UConverterCallbackReason reason, UErrorCode* err) {
  // The reasons above UCNV_IRREGULAR announce a reset, close or clone of the converter. There is
  // no input to replace then, and writing a character would be wrong.
  if (reason > UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  // ICU calls in with the conversion error set in `err`. It is cleared just before, since this
  // function does nothing on a failed status and a remaining error would end the whole conversion.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

// Works in two passes, one to measure and one to write. The text "A€" measures 1 + 3 = 4 bytes, so
// the second pass writes into a string of exactly 4. An unpaired surrogate becomes U+FFFD instead
// of failing the call.
std::string utf16_to_utf8(const std::u16string& text) {
  UErrorCode err = U_ZERO_ERROR;
  const auto* units = reinterpret_cast<const UChar*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t needed = 0;
  u_strToUTF8WithSub(nullptr, 0, &needed, units, length, 0xFFFD, nullptr, &err);
  std::string out(static_cast<std::size_t>(needed), '\0');
  // Measuring without a buffer reports an overflow error, and ICU functions return at once when
  // they are entered with an error set.
  err = U_ZERO_ERROR;
  // The buffer has no room for a terminator. ICU reports that as a warning only, and std::string
  // keeps its own.
  u_strToUTF8WithSub(out.data(), needed, &needed, units, length, 0xFFFD, nullptr, &err);
  return out;
}

// Handles characters that fit one UTF-16 unit, because the cast cuts off anything above U+FFFF.
// The callers here stay between U+0080 and U+F7FF.
void append_utf8(std::string& out, char32_t c) {
  const std::u16string unit(1, static_cast<char16_t>(c));
  out += utf16_to_utf8(unit);
}

// ICU's data carries no ISO-8859-16 converter: its upper half, from the Standard's index (0x80-0x9F are the
// C1 controls as in ISO-8859-1).
constexpr std::array<char16_t, 96> kIso8859_16High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

// Decodes the whole input in one call. Gives nothing when ICU has no such converter or reports a
// failure, and decode_as then falls back to UTF-8.
std::optional<std::string> icu_decode(std::string_view bytes, std::string_view converter) {
  UErrorCode err = U_ZERO_ERROR;
  // ucnv_open needs a terminated name.
  const std::string name(converter);
  std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &err), &ucnv_close);
  if (U_FAILURE(err) || !conv) return std::nullopt;
  // Installed before the first byte is converted, otherwise ICU's own substitute would be used. No
  // context is passed, and the previous callback is not asked for.
  ucnv_setToUCallBack(conv.get(), replacement_callback, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // No decoder here writes more UTF-16 units than it reads bytes, plus what a final partial sequence adds.
  std::u16string out(bytes.size() + 4, u'\0');
  // ucnv_toUnicode moves `source` and `target` forward as it reads and writes, so both are
  // separate variables and not the buffers' own pointers.
  const char* source = bytes.data();
  UChar* target = reinterpret_cast<UChar*>(out.data());
  // The flush argument is true because no more input follows: a sequence cut off at the end of the
  // body is then reported to the callback and not held back for a next call.
  ucnv_toUnicode(conv.get(), &target, target + out.size(), &source, bytes.data() + bytes.size(), nullptr, true, &err);
  // A full output buffer is a failure too, so a partly decoded text is not returned.
  if (U_FAILURE(err)) return std::nullopt;
  // `target` now stands just after the last unit written, and the rest of the buffer is still
  // zeros.
  out.resize(static_cast<std::size_t>(target - reinterpret_cast<UChar*>(out.data())));
  return utf16_to_utf8(out);
}

// Gives the searches below a lower-case head that is valid UTF-8 whatever the page's encoding is,
// as trim_white_space and floor_char_boundary work on characters. The cut may fall inside a
// character of the page, which does no harm because bytes are taken one by one. The result can be
// up to twice as long as the bytes read.
std::string lowered_head(std::string_view body) {
  // Each byte becomes one character (bytes above 0x7F as U+0080..U+00FF); ASCII letters are lowered.
  std::string head;
  for (unsigned char c : body.substr(0, std::min(body.size(), kCharsetHeadBytes))) {
    if (c < 0x80) {
      head += ascii::lower(static_cast<char>(c));
    } else {
      // Writes the byte as a two-byte sequence: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9,
      // the UTF-8 form of U+00E9.
      head += static_cast<char>(0xC0 | (c >> 6));
      head += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return head;
}

// These characters end a charset value: quotes, a semicolon, the closing bracket and ASCII white
// space.
bool is_label_separator(char c) {
  return c == ' ' || c == '"' || c == '\'' || c == ';' || c == '>' || c == '\t' || c == '\n' || c == '\r' ||
         c == '\f' || c == '\v';
}

// Expects the lowered head, so <META CHARSET= is found as well. Only the first match is looked at.
std::optional<std::string> meta_charset(std::string_view head) {
  constexpr std::string_view kTag = "<meta charset=";
  const std::size_t at = head.find(kTag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = head.substr(at + kTag.size());
  // Takes the first piece between separators that is not empty. For "gbk"> with its quotes, the
  // first round ends at the opening quote with an empty piece and steps over it, and the second
  // stops at the closing quote and returns gbk.
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_label_separator(rest[end])) ++end;
    // The trim removes white space that is no separator, such as U+00A0.
    const std::string_view piece = trim_white_space(rest.substr(0, end));
    if (!piece.empty()) return std::string(piece);
    // Skips the piece and its separator. The minimum matters when the piece ran to the end of the
    // text and no separator follows.
    rest.remove_prefix(std::min(rest.size(), end + 1));
  }
  return std::nullopt;
}

// Reads the older form of the declaration, where the charset stands inside a content attribute
// near http-equiv. Like meta_charset it expects the lowered head and looks at the first match
// only.
std::optional<std::string> http_equiv_charset(std::string_view head) {
  const std::size_t at = head.find("http-equiv");
  if (at == std::string_view::npos) return std::nullopt;
  // The window reaches back so that a content attribute written before http-equiv is seen too. Its edges
  // move onto character starts.
  std::size_t from = at >= 64 ? at - 64 : 0;
  while (from > 0 && (static_cast<unsigned char>(head[from]) & 0xC0) == 0x80) --from;
  // The 96 bytes count from the start of "http-equiv". With a match at byte 20 the window runs
  // from 0 to 116, or to the end of a shorter head.
  std::size_t to = std::min(head.size(), at + 96);
  to = floor_char_boundary(head, to);
  const std::string_view window = head.substr(from, to - from);
  const std::size_t content = window.find("content=");
  if (content == std::string_view::npos) return std::nullopt;
  // The 8 is the length of "content=". From content="text/html; charset=gbk" the quote is then
  // dropped and the text passed on starts at text/html. It still carries the closing quote and
  // whatever follows in the window.
  std::string_view rest = window.substr(content + 8);
  while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
  return charset_from_content_type(rest);
}

// Removes the white space the Standard allows around a label. Vertical tab and U+00A0 are not part
// of it, so trim_white_space would accept more than it should.
std::string_view trim_ascii_white_space(std::string_view s) {
  constexpr std::string_view kWs = "\t\n\f\r ";
  const auto b = s.find_first_not_of(kWs);
  if (b == std::string_view::npos) return {};
  // One character outside the set is known to exist here, so the second search cannot come back
  // empty.
  return s.substr(b, s.find_last_not_of(kWs) - b + 1);
}

// Asks uchardet and translates its answer through the label table. The view returned points into
// kLabels and not into the detector, so it outlives the detector freed on return.
std::optional<std::string_view> guessed_encoding(std::string_view bytes) {
  std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(uchardet_new(),
                                                                                          &uchardet_delete);
  if (!detector) return std::nullopt;
  // The first 64 KiB are enough for a guess and bound the cost on a large page. A shorter body is
  // taken whole.
  const std::string_view sample = bytes.substr(0, std::min<std::size_t>(bytes.size(), 64 * 1024));
  if (uchardet_handle_data(detector.get(), sample.data(), sample.size()) != 0) return std::nullopt;
  // Tells the detector that the input is complete, which has to come before its result is read.
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  // uchardet answers with an empty name when it has reached no decision.
  if (name == nullptr || *name == '\0') return std::nullopt;
  // A detected name that the table does not know gives nothing, and the caller then decodes as
  // UTF-8.
  return whatwg_encoding_for_label(name);
}

}  // namespace

// Brings the label into the form of the table's first column before the search: " Latin1 " becomes
// "latin1" and gives "windows-1252".
std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label) {
  const std::string key = ascii::lower(trim_ascii_white_space(label));
  const auto it = std::lower_bound(kLabels.begin(), kLabels.end(), key,
                                   [](const Label& l, const std::string& k) { return l.label < k; });
  // lower_bound finds the first label that is not smaller, which need not be equal: "latin" lands
  // on "latin1" and must be refused.
  if (it == kLabels.end() || it->label != key) return std::nullopt;
  return it->encoding;
}

// The labels come in table order, as views that stay valid for the whole run.
std::vector<std::string_view> whatwg_labels() {
  std::vector<std::string_view> out;
  out.reserve(kLabels.size());
  for (const Label& l : kLabels) out.push_back(l.label);
  return out;
}

// The content type wins over the page, and <meta charset= over http-equiv. The first label found
// ends the search even when no encoding is known for it, since it is returned as written and
// checked only by the caller. The body is not looked at when the content type already names a
// charset.
std::optional<std::string> declared_charset(std::string_view body, std::optional<std::string_view> content_type) {
  if (auto label = charset_from_content_type(content_type)) return label;
  const std::string head = lowered_head(body);
  if (auto label = meta_charset(head)) return label;
  return http_equiv_charset(head);
}

// Expects an encoding name as it stands in the table's second column, compared exactly. A raw
// label has to go through whatwg_encoding_for_label first.
std::string decode_as(std::string_view bytes, std::string_view encoding) {
  if (encoding == "utf-8") return sanitize_utf8(bytes);
  // The whole body becomes a single U+FFFD, however long it is, because the Standard does not
  // decode these encodings at all. An empty body stays empty.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  if (encoding == "x-user-defined" || encoding == "iso-8859-16") {
    const bool user_defined = encoding == "x-user-defined";
    std::string out;
    // The bytes are read as unsigned, as a negative char would pass the ASCII test and spoil the
    // index below.
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (user_defined) {
        // Bytes 0x80 to 0xFF map to U+F780 to U+F7FF in the private use area, so each original
        // byte can be recovered from the text.
        append_utf8(out, 0xF780 + (c - 0x80));
      } else {
        // Byte 0xA4 takes entry 4, U+20AC, while 0x85 is below 0xA0 and stays U+0085. The
        // comparison keeps the index within the 96 entries.
        append_utf8(out, c < 0xA0 ? c : kIso8859_16High[c - 0xA0]);
      }
    }
    return out;
  }
  if (auto text = icu_decode(bytes, icu_converter(encoding))) return std::move(*text);
  VLOG_WARN("[web] no converter for encoding {}, decoding as utf-8", encoding);
  return sanitize_utf8(bytes);
}

std::string decode_web_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  const auto label = declared_charset(bytes, content_type);
  if (!label) {
    // Tested before guessing: text in another encoding that uses bytes above 0x7F rarely forms
    // valid UTF-8 by chance, so this test is more reliable than the detector. The text is returned
    // as it is.
    if (is_valid_utf8(bytes)) return std::string(bytes);
    if (auto guess = guessed_encoding(bytes)) {
      VLOG_DEBUG("[web] page names no charset, decoding as detected {}", *guess);
      return decode_as(bytes, *guess);
    }
    return sanitize_utf8(bytes);
  }
  // Plain "utf-8" skips the table. Its other labels, such as "utf8", reach the same decoder
  // through the lookup below.
  if (ascii::iequals(*label, "utf-8")) return sanitize_utf8(bytes);
  const auto encoding = whatwg_encoding_for_label(*label);
  if (!encoding) {
    VLOG_DEBUG("[web] unknown charset label={}, falling back to utf-8", *label);
    return sanitize_utf8(bytes);
  }
  std::string_view chosen = *encoding;
  std::string_view payload = bytes;
  // A byte order mark is stronger evidence than the declared label: a body labelled gbk that
  // starts with EF BB BF is decoded as UTF-8. The mark is removed from the payload, or it would
  // appear in the text as U+FEFF. Without a mark, both the encoding and the payload stay as they
  // are.
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
    chosen = "utf-8";
    payload.remove_prefix(3);
  } else if (bytes.size() >= 2 && bytes.starts_with("\xFF\xFE")) {
    chosen = "utf-16le";
    payload.remove_prefix(2);
  } else if (bytes.size() >= 2 && bytes.starts_with("\xFE\xFF")) {
    chosen = "utf-16be";
    payload.remove_prefix(2);
  }
  VLOG_DEBUG("[web] decoded body with charset label={}", *label);
  return decode_as(payload, chosen);
}

}  // namespace velkor::web
