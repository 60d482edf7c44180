#include "browser/cdp_message.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser {

namespace {

std::string short_reason(std::string_view what) { return sanitize_utf8(take_chars(what, 200)); }

// simdjson reads the text (validating it, UTF-8 included) at gigabytes per second, where the JSON library
// the rest of the program uses takes a third of a second for one 20 MB screenshot. Its on-demand form is
// walked once, straight into that library's values: no document tape of its own (eight bytes for every
// byte of text) is built first, so a reply of tens of megabytes costs one pass and one copy of its strings.
namespace od = simdjson::ondemand;

// A value's own bytes up to the next structural character (trailing white space included).
simdjson::error_code raw_token(od::value& v, std::string_view& out) {
  out = v.raw_json_token();
  return simdjson::SUCCESS;
}
simdjson::error_code raw_token(od::document& d, std::string_view& out) { return d.raw_json_token().get(out); }

// The characters between the quotes of a string token that holds no escape; nothing otherwise.
std::optional<std::string_view> plain_string_body(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r')) {
    token.remove_suffix(1);
  }
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
  const std::string_view body = token.substr(1, token.size() - 2);
  if (std::memchr(body.data(), '\\', body.size()) != nullptr) return std::nullopt;
  return body;
}

struct Builder {
  int max_depth;

  // One value (the document itself, or a member or item of it) at `depth` levels of nesting.
  template <typename V>
  simdjson::error_code build(V& v, Json& out, int depth) {
    od::json_type type;
    if (auto e = v.type().get(type)) return e;
    switch (type) {
      case od::json_type::object: {
        if (depth >= max_depth) return simdjson::DEPTH_ERROR;
        od::object obj;
        if (auto e = v.get_object().get(obj)) return e;
        out = Json::object();
        // Members go in as read: the ordered map's own insert looks every earlier key up, which a huge
        // object would make quadratic. Of a member given twice, lookups then find the first.
        auto& members = static_cast<std::vector<Json::object_t::value_type>&>(out.get_ref<Json::object_t&>());
        for (auto field : obj) {
          od::field f;
          if (auto e = std::move(field).get(f)) return e;
          std::string_view key;
          if (auto e = f.unescaped_key().get(key)) return e;
          Json child;
          od::value fv = f.value();
          if (auto e = build(fv, child, depth + 1)) return e;
          members.emplace_back(std::string(key), std::move(child));
        }
        return simdjson::SUCCESS;
      }
      case od::json_type::array: {
        if (depth >= max_depth) return simdjson::DEPTH_ERROR;
        od::array arr;
        if (auto e = v.get_array().get(arr)) return e;
        out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        for (auto item : arr) {
          od::value iv;
          if (auto e = std::move(item).get(iv)) return e;
          Json child;
          if (auto e = build(iv, child, depth + 1)) return e;
          items.push_back(std::move(child));
        }
        return simdjson::SUCCESS;
      }
      case od::json_type::string: {
        // A string without escapes is its own text: copied once, straight out of the message, where the
        // parser would first unescape it into a buffer of its own (a second pass over a 20 MB screenshot,
        // and the page faults of that buffer). The scan before the walk has checked the whole message as
        // UTF-8 and refused control characters inside strings, so the text is taken as it stands.
        std::string_view raw;
        if (auto e = raw_token(v, raw)) return e;
        if (const auto body = plain_string_body(raw)) {
          od::raw_json_string consumed;
          if (auto e = v.get_raw_json_string().get(consumed)) return e;
          out = Json(std::string(*body));
          return simdjson::SUCCESS;
        }
        std::string_view text;
        if (auto e = v.get_string().get(text)) return e;
        out = Json(std::string(text));
        return simdjson::SUCCESS;
      }
      case od::json_type::number: {
        od::number_type kind;
        if (auto e = v.get_number_type().get(kind)) return e;
        if (kind == od::number_type::signed_integer) {
          std::int64_t n;
          if (auto e = v.get_int64().get(n)) return e;
          out = n;
        } else if (kind == od::number_type::unsigned_integer) {
          std::uint64_t n;
          if (auto e = v.get_uint64().get(n)) return e;
          out = n;
        } else if (kind == od::number_type::floating_point_number) {
          double n;
          if (auto e = v.get_double().get(n)) return e;
          out = n;
        } else {
          return simdjson::NUMBER_OUT_OF_RANGE;
        }
        return simdjson::SUCCESS;
      }
      case od::json_type::boolean: {
        bool b;
        if (auto e = v.get_bool().get(b)) return e;
        out = b;
        return simdjson::SUCCESS;
      }
      case od::json_type::null: {
        bool is_null = false;
        if (auto e = v.is_null().get(is_null)) return e;
        if (!is_null) return simdjson::N_ATOM_ERROR;
        out = nullptr;
        return simdjson::SUCCESS;
      }
    }
    return simdjson::TAPE_ERROR;
  }
};

// Parsers are sized for this much text at least; a reused one holds a bigger size only while big messages
// keep coming.
constexpr std::size_t kSmallCapacity = std::size_t{1} << 20;
static_assert(kCdpReadPadding >= simdjson::SIMDJSON_PADDING);

// The parser's own nesting bound stays above ours, so ours is the one that speaks.
std::size_t parser_depth(int max_depth) { return static_cast<std::size_t>(std::max(max_depth, kCdpMaxDepth)) + 2; }

simdjson::error_code make_room(od::parser& parser, std::size_t size, int max_depth) {
  const std::size_t depth = parser_depth(max_depth);
  if (parser.capacity() >= size && parser.max_depth() >= depth) return simdjson::SUCCESS;
  return parser.allocate(std::max(size, kSmallCapacity), std::max(depth, parser.max_depth()));
}

// A browser writes a JavaScript string as it holds it, an unpaired half of a surrogate pair included
// (`"a\ud83d b"` from a page's text, a title, a script's result), and the parser refuses such an escape.
// Each unpaired half becomes U+FFFD, as a browser's own text decoder reads it; a pair stays as written. The
// two escapes are equally long, so the text keeps its length. Nothing when the text holds no unpaired half.
std::optional<simdjson::padded_string> replace_lone_surrogates(std::string_view text) {
  const auto unit_at = [&](std::size_t at) { return at > text.size() ? -1L : ascii::hex_unit(text.substr(at)); };
  const auto is_high = [](long u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto is_low = [](long u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::optional<simdjson::padded_string> out;
  for (std::size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('\\', i)) {
    if (text[i + 1] != 'u') {
      i += 2;  // a one-character escape, an escaped backslash included
      continue;
    }
    const long unit = unit_at(i + 2);
    if (unit < 0) {
      i += 2;
      continue;
    }
    if (is_high(unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' && is_low(unit_at(i + 8))) {
      i += 12;
      continue;
    }
    if (is_high(unit) || is_low(unit)) {
      if (!out) out.emplace(text);
      std::memcpy(out->data() + i + 2, "fffd", 4);
    }
    i += 6;
  }
  return out;
}

// One walk of a text that has `readable` bytes from `data` on.
simdjson::error_code walk(od::parser& parser, const char* data, std::size_t size, std::size_t readable, int max_depth,
                          Json& out) {
  od::document doc;
  simdjson::error_code err = parser.iterate(data, size, readable).get(doc);
  if (!err) err = Builder{max_depth}.build(doc, out, 0);
  // Once the value is read whole, nothing but white space may follow it.
  if (!err && doc.current_location().error() == simdjson::SUCCESS) err = simdjson::TRAILING_CONTENT;
  return err;
}

Result<Json> parse_with(od::parser& parser, std::string_view text, std::size_t readable, int max_depth) {
  if (auto clean = refuse_json_nul(text); !clean) return fail(clean.error());
  if (auto err = make_room(parser, text.size(), max_depth)) return fail(VelkorError::json(simdjson::error_message(err)));
  Json out;
  simdjson::error_code err;
  try {
    // The parser reads a little past the end of its text: a text without that room gets a padded copy.
    if (readable >= text.size() + kCdpReadPadding) {
      err = walk(parser, text.data(), text.size(), readable, max_depth, out);
    } else {
      const simdjson::padded_string copy(text);
      err = walk(parser, copy.data(), copy.size(), copy.size() + simdjson::SIMDJSON_PADDING, max_depth, out);
    }
    // Only a text the parser refused a string of is looked through for unpaired surrogates.
    if (err == simdjson::STRING_ERROR) {
      if (const auto mended = replace_lone_surrogates(text)) {
        out = Json();
        err = walk(parser, mended->data(), mended->size(), mended->size() + simdjson::SIMDJSON_PADDING, max_depth, out);
      }
    }
  } catch (const std::exception& e) {
    return fail(VelkorError::json(sanitize_utf8(e.what())));
  }
  if (err == simdjson::DEPTH_ERROR) return fail(VelkorError::json(fmt::format("nesting deeper than {} levels", max_depth)));
  if (err) return fail(VelkorError::json(simdjson::error_message(err)));
  return out;
}

// The id of a reply whose text cannot be read whole, where its own members can still be told apart; the
// values of the others are skipped unread.
std::optional<std::int64_t> readable_reply_id(std::string_view text) {
  if (!refuse_json_nul(text)) return std::nullopt;
  od::parser parser(text.size());
  if (parser.allocate(text.size(), parser_depth(kCdpMaxDepth))) return std::nullopt;
  const simdjson::padded_string copy(text);
  od::document doc;
  od::object members;
  std::int64_t id = 0;
  if (parser.iterate(copy).get(doc) || doc.get_object().get(members) || members.find_field_unordered("id").get_int64().get(id)) {
    return std::nullopt;
  }
  return id;
}

CdpIncoming to_incoming(Result<Json> parsed, std::string_view text);

}  // namespace

struct CdpReader::Impl {
  od::parser parser;
  // Messages in a row that the small size would have held, while the parser is bigger.
  int small_in_a_row = 0;
};

CdpReader::CdpReader() : impl_(std::make_unique<Impl>()) {}
CdpReader::CdpReader(CdpReader&&) noexcept = default;
CdpReader& CdpReader::operator=(CdpReader&&) noexcept = default;
CdpReader::~CdpReader() = default;

Result<Json> CdpReader::parse(std::string_view text, std::size_t readable, int max_depth) {
  od::parser& parser = impl_->parser;
  // Its buffers are several times the biggest message so far (mostly never touched, but reserved): after a
  // run of small messages the parser goes back to the small size.
  constexpr int kSmallRunBeforeShrinking = 64;
  if (parser.capacity() > kSmallCapacity && text.size() <= kSmallCapacity) {
    if (++impl_->small_in_a_row >= kSmallRunBeforeShrinking) {
      impl_->parser = od::parser();
      impl_->small_in_a_row = 0;
    }
  } else {
    impl_->small_in_a_row = 0;
  }
  return parse_with(impl_->parser, text, std::max(readable, text.size()), max_depth);
}

CdpIncoming CdpReader::decode(std::string_view text, std::size_t readable) {
  return to_incoming(parse(text, readable), text);
}

Result<Json> parse_cdp_json(std::string_view text, int max_depth) {
  // Small texts reuse one parser per thread; a big one gets its own, so its buffers are not kept for the
  // thread's life.
  thread_local od::parser reused;
  if (text.size() <= kSmallCapacity) return parse_with(reused, text, text.size(), max_depth);
  od::parser own;
  return parse_with(own, text, text.size(), max_depth);
}

CdpIncoming decode_cdp_message(std::string_view text) { return to_incoming(parse_cdp_json(text), text); }

namespace {

CdpIncoming to_incoming(Result<Json> parsed, std::string_view text) {
  if (!parsed) {
    const std::string why = parsed.error().to_string();
    if (const auto id = readable_reply_id(text)) return CdpUndecodable{short_reason(fmt::format("reply {}: {}", *id, why)), *id};
    return CdpUndecodable{short_reason(why)};
  }
  Json& msg = *parsed;
  if (!msg.is_object()) return CdpUndecodable{"not a JSON object"};

  std::string session;
  if (auto it = msg.find("sessionId"); it != msg.end()) {
    if (!it->is_string()) return CdpUndecodable{"sessionId is not a string"};
    session = it->get<std::string>();
  }

  if (auto id = msg.find("id"); id != msg.end()) {
    if (!id->is_number_integer()) return CdpUndecodable{"id is not an integer"};
    CdpReply reply;
    reply.id = id->get<std::int64_t>();
    reply.session_id = std::move(session);
    if (auto err = msg.find("error"); err != msg.end()) {
      if (!err->is_object()) return CdpUndecodable{fmt::format("reply {}: error is not an object", reply.id), reply.id};
      CdpProtocolError pe;
      if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) pe.code = c->get<std::int64_t>();
      if (auto m = err->find("message"); m != err->end() && m->is_string()) pe.message = m->get<std::string>();
      if (auto d = err->find("data"); d != err->end()) pe.data = d->is_string() ? d->get<std::string>() : dump_compact(*d);
      reply.error = std::move(pe);
      return reply;
    }
    if (auto res = msg.find("result"); res != msg.end()) {
      reply.result = std::move(*res);
      return reply;
    }
    return CdpUndecodable{fmt::format("reply {} carries neither result nor error", reply.id), reply.id};
  }

  if (auto method = msg.find("method"); method != msg.end()) {
    if (!method->is_string()) return CdpUndecodable{"method is not a string"};
    CdpEvent event;
    event.method = method->get<std::string>();
    event.session_id = std::move(session);
    if (auto params = msg.find("params"); params != msg.end()) {
      if (!params->is_object()) return CdpUndecodable{fmt::format("{}: params is not an object", short_reason(event.method))};
      event.params = std::move(*params);
    }
    return event;
  }
  return CdpUndecodable{"neither a reply (id) nor an event (method)"};
}

}  // namespace

std::string encode_cdp_request(std::int64_t id, std::string_view method, const Json& params,
                               std::string_view session_id) {
  Json msg = Json::object();
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = params.is_null() ? Json::object() : params;
  if (!session_id.empty()) msg["sessionId"] = session_id;
  return dump_compact(msg);
}

}  // namespace velkor::browser
