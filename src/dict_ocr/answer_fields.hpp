/*
 * Defines the answers of the dictionary commands as plain structs and gives each a record that
 * ties its members to JSON keys. A command fills a struct, and converting it to Json calls the
 * matching to_json, which writes it through its record. Structs that appear only inside other
 * answers have a record but no to_json, since the enclosing record writes them. A new value
 * therefore needs both a struct member and a field entry: a member without an entry does not reach
 * the JSON.
 */
#pragma once
// What the dictionary editor's commands answer, and the description each answer is written from (its keys
// in order, and which keys a form of the answer leaves out); the page's types come from the same
// descriptions. Include from .cpp files (and the page type generator).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fields.hpp"

namespace velkor::dict_ocr {

struct DictSummary {
  // Repeats the name given to this struct's record further down, as it does in the other structs
  // that have it, so a rename has to change both. The structs without it are the ones nested in
  // other answers.
  static constexpr std::string_view kCommandTypeName = "DictSummary";
  std::string name;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since the epoch, 0 when unknown
};

struct DictEntry {
  std::string character;
  // One byte each, so a listed glyph measures at most 255 either way, whereas Segment and
  // CharSaved carry 32-bit sizes.
  std::uint8_t width = 0, height = 0;
  std::string data_hex;
};

struct DictContents {
  static constexpr std::string_view kCommandTypeName = "DictContents";
  std::string name;
  std::vector<DictEntry> entries;
  // Nothing here derives this from entries.size(); the code that fills the struct sets both and
  // has to keep them equal.
  std::uint64_t count = 0;
};

struct CharRemoved {
  static constexpr std::string_view kCommandTypeName = "DictCharRemoved";
  // Starts true, so a successful command only fills in the character.
  bool removed = true;
  std::string character;
};

// A bare confirmation: a default-constructed value is already the complete answer.
struct DictDeleted {
  static constexpr std::string_view kCommandTypeName = "DictDeleted";
  bool deleted = true;
};

struct TempImage {
  static constexpr std::string_view kCommandTypeName = "TempImage";
  std::string temp_path;
};

// The type travels beside the base64 text and not as a prefix of it, so a reader wanting a data
// URL has to join the two.
struct ImageBase64 {
  static constexpr std::string_view kCommandTypeName = "ImageBase64";
  std::string base64;
  std::string mime;
};

// One rectangle of an Extraction. Its position is unsigned and so cannot lie left of or above the
// origin, while a CharHit's signed position can.
struct Segment {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  std::string data_hex;
};

struct Extraction {
  static constexpr std::string_view kCommandTypeName = "DictExtraction";
  std::uint32_t width = 0, height = 0;
  std::vector<Segment> segments;
  // Set separately from the list, as in DictContents.
  std::uint64_t count = 0;
};

// The likeness is held as Json because a double could not keep an integer 0 apart from 0.0, and
// the two are written differently. A default-constructed Json is null and not 0, so the likeness
// has to be set even where nothing matched.
struct SegmentMatch {
  std::uint64_t index = 0;
  std::string character;  // empty where no glyph of the dictionary is alike
  Json sim;               // the likeness; the integer 0 where nothing is alike
};

struct SegmentMatches {
  static constexpr std::string_view kCommandTypeName = "DictSegmentMatches";
  std::vector<SegmentMatch> matches;
};

// A colour as "RRGGBB-DRDGDB" and its parts.
struct ColorAnswer {
  std::string color;
  std::uint8_t r = 0, g = 0, b = 0;
};

// The text colour, with the tolerances its binarisation uses.
struct TextColorAnswer {
  std::string color;
  std::uint8_t r = 0, g = 0, b = 0, dr = 0, dg = 0, db = 0;
};

// The two colours have different types because only the foreground is written with separate dr, dg
// and db. The background's tolerances appear only within its colour text.
struct RegionAnalysis {
  static constexpr std::string_view kCommandTypeName = "DictRegionAnalysis";
  TextColorAnswer foreground;
  ColorAnswer background;
  std::uint32_t fg_pixels = 0, bg_pixels = 0;
};

struct CharSaved {
  static constexpr std::string_view kCommandTypeName = "DictCharSaved";
  // Starts true, like the flag in CharRemoved, so only the character and the size need filling in.
  bool saved = true;
  std::string character;
  std::uint32_t width = 0, height = 0;
};

struct BinarizePreview {
  static constexpr std::string_view kCommandTypeName = "DictBinarizePreview";
  // Given beside the picture, so a reader knows its size without decoding the PNG.
  std::uint32_t width = 0, height = 0;
  std::string data;  // PNG, base64
  std::uint32_t pixel_count = 0;
};

// The gaps are plain numbers and not optionals, so a gap of 0 is written as 0 and its key does not
// disappear.
struct GapAnswer {
  static constexpr std::string_view kCommandTypeName = "DictGaps";
  std::uint32_t col_gap = 0, row_gap = 0, word_gap = 0;
};

// The best dictionary for a picture; unmatched, how many were tried.
struct AutoMatch {
  static constexpr std::string_view kCommandTypeName = "DictAutoMatch";
  bool matched = false;
  // The optionals carry what differs between a match and a miss: an empty one leaves its key out
  // of the JSON. The plain members are written in both cases.
  std::optional<std::string> dict_name;
  std::string text;
  std::optional<double> avg_sim;
  std::optional<std::uint64_t> dicts_tried;
  std::uint64_t total_dicts = 0;
  std::optional<std::uint64_t> match_count;
};

// The likeness is a plain double here, unlike in SegmentMatch, which also has to describe a
// segment with no match.
struct CharHit {
  std::string character;
  double sim = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

struct WordHit {
  std::string word;
  double sim = 0;
  // All four are 64-bit, so sums over the 32-bit positions and sizes of CharHit fit without
  // overflow.
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  std::uint64_t char_count = 0;
};

// Every glyph found, or (when a word was asked for) every place the word's letters stand in a row.
struct Recognition {
  static constexpr std::string_view kCommandTypeName = "DictRecognition";
  std::string text;
  // A list that is set but empty is written as [], while an unset one drops its key. The two
  // therefore tell the page different things, and the filler has to choose between them.
  std::optional<std::vector<CharHit>> matches;
  std::optional<std::vector<WordHit>> word_matches;
  std::optional<std::uint64_t> match_count;
  std::optional<bool> is_word_match;
};

namespace answer_fields {

using namespace ::velkor::json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

// A number kept in the form it was made in (an integer stays an integer).
struct Number {
  using V = Json;
  // Passes the stored value through untouched, so 0 stays 0 and 0.5 stays 0.5. There is no read
  // counterpart, so a record using this type serves for writing.
  static Json write(const V& v) { return v; }
  static std::string ts(TsSide) { return "number"; }
};

// The argument for kIfSet comes after this one in field(), so a field that wants kIfSet has to
// spell out both.
constexpr auto kSet = Presence::Default;
// Leaves the key out when the optional is empty, instead of writing a null.
constexpr auto kIfSet = Put::IfSet;

// The records are constexpr because they serve as template arguments, both to write_record and to
// Record. For the same reason a nested record has to be defined above the one that uses it. The
// order of the entries is the order of the keys.
inline constexpr auto kDictSummaryRec =
    record<DictSummary>("DictSummary", "", field<Text>("name", &DictSummary::name),
                        field<U64>("size", &DictSummary::size), field<I64>("modified", &DictSummary::modified));

// The key "char" is a C++ keyword, so the member behind it is called character, here and in the
// other records with that key.
inline constexpr auto kDictEntryRec = record<DictEntry>(
    "DictEntry", "", field<Text>("char", &DictEntry::character), field<U8>("width", &DictEntry::width),
    field<U8>("height", &DictEntry::height), field<Text>("data_hex", &DictEntry::data_hex));

// Each list element is written through kDictEntryRec, so a change to that record also changes this
// answer.
inline constexpr auto kDictContentsRec = record<DictContents>(
    "DictContents", "", field<Text>("name", &DictContents::name),
    field<List<Record<kDictEntryRec>>>("entries", &DictContents::entries), field<U64>("count", &DictContents::count));

inline constexpr auto kCharRemovedRec = record<CharRemoved>(
    "DictCharRemoved", "", field<Flag>("removed", &CharRemoved::removed), field<Text>("char", &CharRemoved::character));

inline constexpr auto kDictDeletedRec = record<DictDeleted>("DictDeleted", "", field<Flag>("deleted", &DictDeleted::deleted));

inline constexpr auto kTempImageRec = record<TempImage>("TempImage", "", field<Text>("temp_path", &TempImage::temp_path));

inline constexpr auto kImageBase64Rec = record<ImageBase64>(
    "ImageBase64", "", field<Text>("base64", &ImageBase64::base64), field<Text>("mime", &ImageBase64::mime));

// The string is the name used outside C++, and it can differ from the struct's: Segment is
// described as DictSegment.
inline constexpr auto kSegmentRec = record<Segment>(
    "DictSegment", "", field<U32>("x", &Segment::x), field<U32>("y", &Segment::y),
    field<U32>("width", &Segment::width), field<U32>("height", &Segment::height),
    field<Text>("data_hex", &Segment::data_hex));

inline constexpr auto kExtractionRec = record<Extraction>(
    "DictExtraction", "", field<U32>("width", &Extraction::width), field<U32>("height", &Extraction::height),
    field<List<Record<kSegmentRec>>>("segments", &Extraction::segments), field<U64>("count", &Extraction::count));

// The likeness uses Number and not F64, because its member is a Json whose integer form has to
// survive.
inline constexpr auto kSegmentMatchRec = record<SegmentMatch>(
    "DictSegmentMatch", "", field<U64>("index", &SegmentMatch::index), field<Text>("char", &SegmentMatch::character),
    field<Number>("sim", &SegmentMatch::sim));

inline constexpr auto kSegmentMatchesRec = record<SegmentMatches>(
    "DictSegmentMatches", "", field<List<Record<kSegmentMatchRec>>>("matches", &SegmentMatches::matches));

inline constexpr auto kColorRec =
    record<ColorAnswer>("DictColor", "", field<Text>("color", &ColorAnswer::color), field<U8>("r", &ColorAnswer::r),
                        field<U8>("g", &ColorAnswer::g), field<U8>("b", &ColorAnswer::b));

// The colour is written twice, as text and as numbers: FF8000-101010 goes with r 255, g 128, b 0
// and 16 for each tolerance. Nothing here checks that the two agree, so the filler has to take
// both from one colour.
inline constexpr auto kTextColorRec = record<TextColorAnswer>(
    "DictTextColor", "", field<Text>("color", &TextColorAnswer::color), field<U8>("r", &TextColorAnswer::r),
    field<U8>("g", &TextColorAnswer::g), field<U8>("b", &TextColorAnswer::b), field<U8>("dr", &TextColorAnswer::dr),
    field<U8>("dg", &TextColorAnswer::dg), field<U8>("db", &TextColorAnswer::db));

// Each colour becomes a nested object through its own record, and only the foreground's has the
// tolerance keys.
inline constexpr auto kRegionAnalysisRec = record<RegionAnalysis>(
    "DictRegionAnalysis", "", field<Record<kTextColorRec>>("foreground", &RegionAnalysis::foreground),
    field<Record<kColorRec>>("background", &RegionAnalysis::background),
    field<U32>("fg_pixels", &RegionAnalysis::fg_pixels), field<U32>("bg_pixels", &RegionAnalysis::bg_pixels));

inline constexpr auto kCharSavedRec = record<CharSaved>(
    "DictCharSaved", "", field<Flag>("saved", &CharSaved::saved), field<Text>("char", &CharSaved::character),
    field<U32>("width", &CharSaved::width), field<U32>("height", &CharSaved::height));

inline constexpr auto kBinarizePreviewRec = record<BinarizePreview>(
    "DictBinarizePreview", "", field<U32>("width", &BinarizePreview::width),
    field<U32>("height", &BinarizePreview::height), field<Text>("data", &BinarizePreview::data),
    field<U32>("pixel_count", &BinarizePreview::pixel_count));

inline constexpr auto kGapRec = record<GapAnswer>(
    "DictGaps", "", field<U32>("col_gap", &GapAnswer::col_gap), field<U32>("row_gap", &GapAnswer::row_gap),
    field<U32>("word_gap", &GapAnswer::word_gap));

// With matched false and only dicts_tried set among the optionals, the keys written are matched,
// text, dicts_tried and total_dicts.
inline constexpr auto kAutoMatchRec = record<AutoMatch>(
    "DictAutoMatch", "", field<Flag>("matched", &AutoMatch::matched),
    field<Opt<Text>>("dict_name", &AutoMatch::dict_name, kSet, kIfSet), field<Text>("text", &AutoMatch::text),
    field<Opt<F64>>("avg_sim", &AutoMatch::avg_sim, kSet, kIfSet),
    field<Opt<U64>>("dicts_tried", &AutoMatch::dicts_tried, kSet, kIfSet),
    field<U64>("total_dicts", &AutoMatch::total_dicts),
    field<Opt<U64>>("match_count", &AutoMatch::match_count, kSet, kIfSet));

inline constexpr auto kCharHitRec = record<CharHit>(
    "DictCharHit", "", field<Text>("char", &CharHit::character), field<F64>("sim", &CharHit::sim),
    field<I32>("x", &CharHit::x), field<I32>("y", &CharHit::y), field<U32>("width", &CharHit::width),
    field<U32>("height", &CharHit::height));

// The box uses I64 to agree with the members of WordHit; the I32 and U32 of kCharHitRec would not
// fit their type.
inline constexpr auto kWordHitRec = record<WordHit>(
    "DictWordHit", "", field<Text>("word", &WordHit::word), field<F64>("sim", &WordHit::sim),
    field<I64>("x", &WordHit::x), field<I64>("y", &WordHit::y), field<I64>("width", &WordHit::width),
    field<I64>("height", &WordHit::height), field<U64>("char_count", &WordHit::char_count));

// The outer Opt decides whether the key appears at all, and the List inside writes the hits one by
// one through their record.
inline constexpr auto kRecognitionRec = record<Recognition>(
    "DictRecognition", "", field<Text>("text", &Recognition::text),
    field<Opt<List<Record<kCharHitRec>>>>("matches", &Recognition::matches, kSet, kIfSet),
    field<Opt<List<Record<kWordHitRec>>>>("word_matches", &Recognition::word_matches, kSet, kIfSet),
    field<Opt<U64>>("match_count", &Recognition::match_count, kSet, kIfSet),
    field<Opt<Flag>>("is_word_match", &Recognition::is_word_match, kSet, kIfSet));

}  // namespace answer_fields

// Each answer as its description writes it.
inline void to_json(Json& j, const DictSummary& a) { j = records::write_record<answer_fields::kDictSummaryRec>(a); }
// These overloads are found by argument-dependent lookup when a Json is made from an answer, so
// they have to stay in the namespace of the structs and outside answer_fields.
inline void to_json(Json& j, const DictContents& a) { j = records::write_record<answer_fields::kDictContentsRec>(a); }
inline void to_json(Json& j, const CharRemoved& a) { j = records::write_record<answer_fields::kCharRemovedRec>(a); }
inline void to_json(Json& j, const DictDeleted& a) { j = records::write_record<answer_fields::kDictDeletedRec>(a); }
inline void to_json(Json& j, const TempImage& a) { j = records::write_record<answer_fields::kTempImageRec>(a); }
inline void to_json(Json& j, const ImageBase64& a) { j = records::write_record<answer_fields::kImageBase64Rec>(a); }
inline void to_json(Json& j, const Extraction& a) { j = records::write_record<answer_fields::kExtractionRec>(a); }
inline void to_json(Json& j, const SegmentMatches& a) { j = records::write_record<answer_fields::kSegmentMatchesRec>(a); }
inline void to_json(Json& j, const RegionAnalysis& a) { j = records::write_record<answer_fields::kRegionAnalysisRec>(a); }
inline void to_json(Json& j, const CharSaved& a) { j = records::write_record<answer_fields::kCharSavedRec>(a); }
inline void to_json(Json& j, const BinarizePreview& a) { j = records::write_record<answer_fields::kBinarizePreviewRec>(a); }
inline void to_json(Json& j, const GapAnswer& a) { j = records::write_record<answer_fields::kGapRec>(a); }
inline void to_json(Json& j, const AutoMatch& a) { j = records::write_record<answer_fields::kAutoMatchRec>(a); }
inline void to_json(Json& j, const Recognition& a) { j = records::write_record<answer_fields::kRecognitionRec>(a); }

}  // namespace velkor::dict_ocr
