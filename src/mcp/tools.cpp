#include "mcp/tools.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "mcp/config.hpp"
#include "mcp/pool.hpp"
#include "tools/added_tools.hpp"
#include "tools/registry.hpp"
#include "tools/tool_def.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::mcp {

std::string tool_name(std::string_view server, std::string_view tool) {
  return fmt::format("{}{}::{}", kToolPrefix, server, tool);
}

bool is_mcp_tool(std::string_view name) { return name.starts_with(kToolPrefix); }

namespace {

// A string member of what a server sent, or `fallback` when the value is missing or of another type: a
// server's mistake costs the member, never the answer.
std::string string_member(const Json& value, const char* key, std::string fallback = {}) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The array `key` of a response's result object; none when the response has no such member.
const Json* result_array(const Json& response, const char* key) {
  const auto result = response.find("result");
  if (result == response.end() || !result->is_object()) return nullptr;
  const auto member = result->find(key);
  return member != result->end() && member->is_array() ? &*member : nullptr;
}

}  // namespace

namespace {

// Base64 and nothing else, in whole groups of four (padding included), within `limit` characters.
bool is_base64_text(const std::string& data) {
  return !data.empty() && data.size() % 4 == 0 &&
         data.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") == std::string::npos;
}

// "audio/" and a subtype of lower-case letters, digits and ".+-", so the type cannot break the data URL.
bool is_audio_type(const std::string& mime) {
  constexpr std::string_view kPrefix = "audio/";
  return mime.size() > kPrefix.size() && mime.size() <= 64 && mime.starts_with(kPrefix) &&
         mime.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.+-", kPrefix.size()) == std::string::npos;
}

// Only a picture type the providers take.
bool is_picture_type(const std::string& mime) {
  return mime == "image/png" || mime == "image/jpeg" || mime == "image/gif" || mime == "image/webp" || mime == "image/bmp";
}

// What the text says of a picture or a clip: its kind and type, and when it is not passed on, why, in the
// one form the model reads for every part it does not get.
std::string part_mark(std::string_view kind, std::string_view mime, std::string_view left_out) {
  if (left_out.empty()) return fmt::format("[{} {}]", kind, mime);
  return fmt::format("[{} {}：未交给模型（{}）]", kind, mime, left_out);
}

}  // namespace

std::optional<MediaPart> media_part(const Json& part, std::size_t passed) {
  const auto type = string_member(part, "type");
  if (type != "image" && type != "audio") return std::nullopt;
  MediaPart out{.audio = type == "audio"};
  const std::string mime = string_member(part, "mimeType", "unknown");
  const std::string data = string_member(part, "data");
  const std::size_t most = out.audio ? kMaxResultAudio : kMaxResultImages;
  const std::size_t largest = out.audio ? kMaxResultAudioBytes : kMaxResultImageBytes;
  // The type named is the server's own text: kept to what cannot break a note.
  out.mime = mime;
  if (!(out.audio ? is_audio_type(mime) : is_picture_type(mime))) {
    out.left_out = "类型不受支持";
    out.mime = sanitize_utf8(take_chars(mime, 64));
  } else if (!is_base64_text(data)) {
    out.left_out = "数据不是 Base64";
  } else if (data.size() > largest) {
    out.left_out = fmt::format("超过 {} 字节", largest);
  } else if (passed >= most) {
    out.left_out = fmt::format("一次结果最多 {} 段", most);
  } else {
    out.url = fmt::format("data:{};base64,{}", mime, data);
  }
  return out;
}

ResultParts result_parts(const Json& response) {
  ResultParts parts;
  const auto result = response.find("result");
  if (result == response.end() || !result->is_object()) {
    parts.text = dump_compact(response);
    return parts;
  }
  const auto content = result->find("content");
  if (content == result->end() || !content->is_array()) {
    parts.text = dump_compact(*result);
    return parts;
  }
  for (const auto& part : *content) {
    if (!parts.text.empty()) parts.text += "\n";
    const auto type = string_member(part, "type");
    if (type == "text" && part.contains("text") && part["text"].is_string()) {
      parts.text += part["text"].get<std::string>();
      continue;
    }
    const bool audio = type == "audio";
    std::vector<std::string>& passed = audio ? parts.audio : parts.images;
    auto media = media_part(part, passed.size());
    if (!media) {
      parts.text += dump_compact(part);
      continue;
    }
    if (!media->url.empty()) passed.push_back(std::move(media->url));
    parts.text += part_mark(type, media->mime, media->left_out);
  }
  return parts;
}

std::string result_text(const Json& response) { return result_parts(response).text; }

std::vector<std::string> result_images(const Json& response) { return result_parts(response).images; }

std::vector<std::string> result_audio(const Json& response) { return result_parts(response).audio; }

std::vector<tools::ToolDef> tool_defs(std::shared_ptr<McpPool> pool, const std::string& server,
                                      const Json& list_response, std::chrono::milliseconds timeout) {
  std::vector<tools::ToolDef> defs;
  const Json* listed = result_array(list_response, "tools");
  if (listed == nullptr) return defs;
  for (const auto& entry : *listed) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
    const auto tool = entry["name"].get<std::string>();
    tools::ToolDef def;
    def.name = tool_name(server, tool);
    def.description = string_member(entry, "description");
    def.parameters = entry.contains("inputSchema") && entry["inputSchema"].is_object()
                         ? entry["inputSchema"]
                         : Json{{"type", "object"}, {"properties", Json::object()}};
    // The call bounds itself (the server's timeout_ms, stretched by its progress notices); the registry's
    // bound for ordinary tools would cut it short with a text that does not say so.
    if (pool) def.declared.timeout = std::chrono::ceil<std::chrono::seconds>(pool->call_tool_bound(timeout));
    def.handler = [pool, server, tool, timeout](const Json& arguments, const tools::ToolCtx& ctx) -> tools::ToolOutcome {
      auto response = pool->call_tool(server, tool, arguments.is_null() ? Json::object() : arguments, timeout,
                                      std::nullopt, ctx.stop);
      if (!response) {
        return ToolResult::failure(fmt::format(
            "{}. Check that the MCP server '{}' is configured and running, then retry or use another tool.",
            response.error(), server));
      }
      auto [text, images, audio] = result_parts(*response);
      const auto result = response->is_object() ? response->find("result") : response->end();
      const bool reported_error = result != response->end() && result->is_object() && result->contains("isError") &&
                                  (*result)["isError"].is_boolean() && (*result)["isError"].get<bool>();
      if (reported_error) {
        return ToolResult::failure(fmt::format("MCP tool '{}' reported an error: {}", tool, text));
      }
      auto done = tools::success_result(std::move(text));
      done.images = std::move(images);
      done.audio = std::move(audio);
      return done;
    };
    defs.push_back(std::move(def));
  }
  return defs;
}

std::string tools_overview(McpPool& pool) {
  static const Json kNoTools = Json::array();
  std::string out = render(TextCode::McpToolsOverviewTitle) + "\n";
  auto config = pool.load_config();
  if (!config) return out + render(TextCode::McpToolsConfigUnread, {config.error()}) + "\n";
  if (config->servers.empty()) return out + render(TextCode::McpToolsNoServers) + "\n";
  std::vector<std::string> names;
  for (const auto& [name, server] : config->servers) names.push_back(name);
  std::sort(names.begin(), names.end());
  // Side by side: one slow server's start holds up only its own section.
  std::vector<std::expected<Json, std::string>> listed(names.size(), std::unexpected(std::string()));
  {
    std::vector<std::jthread> listing;
    listing.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      listing.emplace_back([&pool, &listed, &names, i] { listed[i] = pool.list_tools(names[i], kOverviewListTimeout); });
    }
  }
  out += render(TextCode::McpToolsHowToCall) + "\n";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += fmt::format("\n### {}\n", names[i]);
    if (!listed[i]) {
      out += render(TextCode::McpToolsServerUnlisted, {listed[i].error()}) + "\n";
      continue;
    }
    const Json* tools = result_array(*listed[i], "tools");
    std::size_t shown = 0;
    for (const Json& entry : tools != nullptr ? *tools : kNoTools) {
      const std::string tool = string_member(entry, "name");
      if (tool.empty()) continue;
      const std::string description = string_member(entry, "description");
      const std::string first_line = sanitize_utf8(take_chars(description.substr(0, description.find('\n')), 200));
      const std::string called = tools::model_facing_name(tool_name(names[i], tool));
      out += (first_line.empty() ? fmt::format("- `{}`", called) : render(TextCode::McpToolsToolLine, {called, first_line})) + "\n";
      ++shown;
    }
    if (shown == 0) out += render(TextCode::McpToolsNoTools) + "\n";
  }
  return out;
}

void publish_tools_on_start(const std::shared_ptr<McpPool>& pool, const std::shared_ptr<tools::AddedTools>& added) {
  // Weak both ways: the pool owns the observer, and the published handlers own the pool.
  pool->set_start_observer([weak_pool = std::weak_ptr<McpPool>(pool), weak_added = std::weak_ptr<tools::AddedTools>(added)](
                               const std::string& name, McpClient& client) {
    // Lists the server's tools and publishes them in place of what it offered before.
    auto publish = [weak_pool, weak_added, name, server = &client] {
      auto owner = weak_pool.lock();
      auto sink = weak_added.lock();
      if (!owner || !sink) return;
      auto listed = server->call("tools/list", Json::object(), kListToolsTimeout);
      if (!listed) {
        VLOG_WARN("[mcp] tools of server '{}' not listed: {}", name, listed.error().message);
        return;
      }
      const std::chrono::milliseconds timeout{server->config().timeout_ms};
      auto defs = tool_defs(owner, name, *listed, timeout);
      VLOG_INFO("[mcp] server '{}' offers {} tools", name, defs.size());
      sink->publish(std::string(kToolPrefix) + name, std::move(defs));
    };
    publish();
    // The client outlives its listener: it joins the listener's thread as it stops.
    client.on_tools_changed(publish);
  });
}

std::vector<std::string> register_mcp_tools(tools::ToolRegistry& registry, std::shared_ptr<McpPool> pool) {
  std::vector<std::string> errors;
  auto config = pool->load_config();
  if (!config) return {config.error()};
  std::vector<std::string> names;
  for (const auto& [name, server] : config->servers) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto listed = pool->list_tools(name);
    if (!listed) {
      errors.push_back(listed.error());
      continue;
    }
    const std::chrono::milliseconds timeout{config->servers.at(name).timeout_ms};
    for (auto& def : tool_defs(pool, name, *listed, timeout)) registry.register_tool(std::move(def));
  }
  return errors;
}

}  // namespace velkor::mcp
