#pragma once
// Turning the bytes of a fetched page into UTF-8 text: the charset label from the Content-Type header, a
// meta tag or an http-equiv declaration in the page's first 2048 bytes, looked up in the WHATWG Encoding
// Standard's label table (what browsers accept), decoded through ICU. A page that names nothing and is not
// UTF-8 is decoded with the charset uchardet guesses from its bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::web {

// The part of a body searched for a charset declaration.
inline constexpr std::size_t kCharsetHeadBytes = 2048;

// The WHATWG encoding name a label stands for ("latin1" -> "windows-1252", "gb2312" -> "gbk"): ASCII white
// space around the label is ignored and letters compare without case. Nothing for an unknown label.
std::optional<std::string_view> whatwg_encoding_for_label(std::string_view label);

// Every label of the table, for checks against other implementations.
std::vector<std::string_view> whatwg_labels();

// The label a page declares (Content-Type first, then the meta charset tag, then an http-equiv
// declaration, both within the first 2048 bytes), or nothing.
std::optional<std::string> declared_charset(std::string_view body, std::optional<std::string_view> content_type);

// The bytes decoded as the encoding of the WHATWG name `encoding`; malformed input becomes U+FFFD. A byte
// order mark is not treated specially here.
std::string decode_as(std::string_view bytes, std::string_view encoding);

// The page's text. Never fails: an unknown label decodes as UTF-8, undecodable bytes become U+FFFD.
//  - a declared label "utf-8" (any case) decodes as UTF-8 and keeps a byte order mark;
//  - another known label decodes as its encoding, unless a byte order mark names UTF-8 or UTF-16 (the mark
//    wins and is removed);
//  - no label: UTF-8 when the bytes are valid UTF-8, else the encoding uchardet recognises (when the label
//    table knows it), else UTF-8.
std::string decode_web_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace velkor::web
