#include "browser/cdp_message.hpp"

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace velkor::browser {

namespace {

struct TooDeep {};

std::string short_reason(std::string_view what) { return sanitize_utf8(take_chars(what, 200)); }

}  // namespace

Result<Json> parse_cdp_json(std::string_view text, int max_depth) {
  if (auto clean = refuse_json_nul(text); !clean) return fail(clean.error());
  try {
    // The callback sees every value start with its depth; throwing ends the parse at the first one too deep.
    return Json::parse(text, [max_depth](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= max_depth) {
        throw TooDeep{};
      }
      return true;
    });
  } catch (const TooDeep&) {
    return fail(VelkorError::json(fmt::format("nesting deeper than {} levels", max_depth)));
  } catch (const nlohmann::json::exception& e) {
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
