#pragma once
// MCP tools in the tool registry. Each tool a configured server lists is registered as
// "mcp::<server>::<tool>" (the model sees "mcp_<server>_<tool>"); a call goes through the pool, so the
// server is started on first use and restarted once after a transport failure.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::tools {
class AddedTools;
class ToolRegistry;
struct ToolDef;
}  // namespace velkor::tools

namespace velkor::mcp {

class McpPool;

inline constexpr std::string_view kToolPrefix = "mcp::";

// The registry name of a server's tool.
std::string tool_name(std::string_view server, std::string_view tool);
// True for names made by tool_name.
bool is_mcp_tool(std::string_view name);

// What the model gets of a tools/call response: the text parts joined with every other part named where it
// stood, and the pictures and clips passed on as data URLs. A picture or clip not passed on (a type the
// providers do not take, data that is not Base64, over the size bound, past the count bound) is named with
// the reason, "[audio audio/wav：未交给模型（超过 16777216 字节）]", so the model knows what it did not get.
struct ResultParts {
  std::string text;
  std::vector<std::string> images;
  std::vector<std::string> audio;
};
ResultParts result_parts(const Json& response);

// One image or audio part of a result, judged as result_parts judges it: its data URL when it is passed
// on, else why not. `passed`: how many parts of its kind the result passed on before it. None for a part
// of another type.
struct MediaPart {
  bool audio = false;
  std::string mime;      // as the text may name it
  std::string url;       // empty when left out
  std::string left_out;  // why it is not passed on
};
std::optional<MediaPart> media_part(const Json& part, std::size_t passed);

// The parts' text alone.
std::string result_text(const Json& response);

// The most pictures of one result handed to the model, and the largest one (its Base64 text).
inline constexpr std::size_t kMaxResultImages = 4;
inline constexpr std::size_t kMaxResultImageBytes = std::size_t{8} << 20;
// The image parts of a tools/call response as data URLs, for the model to look at: PNG, JPEG, GIF, WebP or
// BMP with Base64 data, at most kMaxResultImages of at most kMaxResultImageBytes; others are left out
// (the text names them and why).
std::vector<std::string> result_images(const Json& response);

// The most sound clips of one result kept, and the largest one (its Base64 text).
inline constexpr std::size_t kMaxResultAudio = 4;
inline constexpr std::size_t kMaxResultAudioBytes = std::size_t{16} << 20;
// The audio parts of a tools/call response as data URLs: an "audio/<subtype>" type and data that is Base64
// and nothing else, at most kMaxResultAudio of at most kMaxResultAudioBytes; others are left out (the text
// names them and why).
std::vector<std::string> result_audio(const Json& response);

// The skill that explains MCP to the model; reading it also lists the configured servers' tools.
inline constexpr std::string_view kToolsSkill = "mcp-tools";
// How long the overview waits for one server's tool list (its start aside).
inline constexpr std::chrono::milliseconds kOverviewListTimeout{10000};

// The tools of every configured server, as the model calls them: a section per server (by name), each tool
// by the name the model calls it with the first line of its description, or why the server could not be
// listed. A server not running is started, so its tools are offered from the model's next request on.
// Servers are listed side by side; the whole takes at most pool.list_tools_bound(kOverviewListTimeout).
std::string tools_overview(McpPool& pool);

// One definition per tool in a tools/list response of `server`; entries without a name are skipped.
std::vector<tools::ToolDef> tool_defs(std::shared_ptr<McpPool> pool, const std::string& server,
                                      const Json& list_response, std::chrono::milliseconds timeout);

// From now on, whenever `pool` starts a server, lists its tools and publishes them into `added` under the
// server's name, so the next snapshot of every registry on those services offers them. A list that fails
// is logged and withdraws nothing published before.
void publish_tools_on_start(const std::shared_ptr<McpPool>& pool, const std::shared_ptr<tools::AddedTools>& added);

// Lists the tools of every configured server and registers them; answers one error text per server that
// could not be listed (the others are registered all the same).
std::vector<std::string> register_mcp_tools(tools::ToolRegistry& registry, std::shared_ptr<McpPool> pool);

}  // namespace velkor::mcp
