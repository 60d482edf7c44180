#include "browser/cdp_message.hpp"

#include <simdjson.h>

#include <algorithm>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace velkor::browser {

namespace {

std::string short_reason(std::string_view what) { return sanitize_utf8(take_chars(what, 200)); }

// simdjson reads the text (validating it, UTF-8 included) at gigabytes per second, where the JSON library
// the rest of the program uses takes a third of a second for one 20 MB screenshot; the values are then
// copied into that library's form.
Json to_json(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      Json obj = Json::object();
      // Members go in as read: the ordered map's own insert looks every earlier key up, which a huge
      // object would make quadratic. Of a member given twice, lookups then find the first.
      auto& members = static_cast<std::vector<Json::object_t::value_type>&>(obj.get_ref<Json::object_t&>());
      for (auto field : simdjson::dom::object(e)) members.emplace_back(std::string(field.key), to_json(field.value));
      return obj;
    }
    case simdjson::dom::element_type::ARRAY: {
      Json arr = Json::array();
      auto& items = arr.get_ref<Json::array_t&>();
      for (auto item : simdjson::dom::array(e)) items.push_back(to_json(item));
      return arr;
    }
    case simdjson::dom::element_type::STRING: return std::string(std::string_view(e));
    case simdjson::dom::element_type::INT64: return std::int64_t(e);
    case simdjson::dom::element_type::UINT64: return std::uint64_t(e);
    case simdjson::dom::element_type::DOUBLE: return double(e);
    case simdjson::dom::element_type::BOOL: return bool(e);
    case simdjson::dom::element_type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

}  // namespace

Result<Json> parse_cdp_json(std::string_view text, int max_depth) {
  if (auto clean = refuse_json_nul(text); !clean) return fail(clean.error());
  // Small messages reuse one parser per thread; a big one gets its own, so its buffers (several times the
  // message) are not kept for the thread's life.
  constexpr std::size_t kReusedCapacity = std::size_t{1} << 20;
  const auto depth = static_cast<std::size_t>(max_depth) + 1;  // the parser counts the document as a level
  thread_local simdjson::dom::parser reused;
  simdjson::dom::parser own;
  const bool small = text.size() <= kReusedCapacity;
  simdjson::dom::parser& parser = small ? reused : own;
  if (parser.max_depth() != depth || !small) {
    if (auto err = parser.allocate(small ? kReusedCapacity : text.size(), depth)) {
      return fail(VelkorError::json(simdjson::error_message(err)));
    }
  }
  simdjson::dom::element root;
  if (auto err = parser.parse(text.data(), text.size(), true).get(root)) {
    if (err == simdjson::DEPTH_ERROR) return fail(VelkorError::json(fmt::format("nesting deeper than {} levels", max_depth)));
    return fail(VelkorError::json(simdjson::error_message(err)));
  }
  try {
    return to_json(root);
  } catch (const std::exception& e) {
    return fail(VelkorError::json(sanitize_utf8(e.what())));
  }
}

CdpIncoming decode_cdp_message(std::string_view text) {
  auto parsed = parse_cdp_json(text);
  if (!parsed) return CdpUndecodable{short_reason(parsed.error().to_string())};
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
      if (!err->is_object()) return CdpUndecodable{fmt::format("reply {}: error is not an object", reply.id)};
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
    return CdpUndecodable{fmt::format("reply {} carries neither result nor error", reply.id)};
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
