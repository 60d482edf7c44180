#pragma once
// nlohmann/json.hpp as the code includes it (through utils/json.hpp and the precompiled headers): without the
// bodies of its two string literal operators, "..."_json and "..."_json_pointer, which the code does not use.
//
// Each body calls a template of the unordered document type (nlohmann::json's reader from a character range,
// the JSON pointer's constructor), and GCC instantiates whatever a function body calls at the end of every
// unit that parses it, used or not: the whole unordered reader, its lexer, its document builders and the
// document's own members, some 0.55 s in every unit that loads a precompiled header (an empty unit took
// 0.83 s with the libraries' and 0.28 s with this one). The header has no switch for its literals, so each
// operator's name is followed here by the end of a declaration, and its body becomes that of a function
// template nothing instantiates. The operators stay declared, never defined, and the global using-declarations
// are left out (JSON_USE_GLOBAL_UDLS): a literal outside nlohmann::literals is not found, and one used through
// that namespace does not link. Write Json::json_pointer("/a/b"), and read a text with parse_json
// (core/bounded_json.hpp), as everywhere else.

#ifndef JSON_USE_GLOBAL_UDLS
#define JSON_USE_GLOBAL_UDLS 0
#endif
#define _json _json(const char*, std::size_t); template <class = void> auto velkor_unused_json_literal
#define _json_pointer \
  _json_pointer(const char*, std::size_t); template <class = void> auto velkor_unused_json_pointer_literal
#include <nlohmann/json.hpp>
#undef _json
#undef _json_pointer
