#pragma once
// The looking tools: perception of a screenshot (OCR and icon detector side by side, merged into numbered
// elements whose screen points are stored with a remembered capture), the vision model's reading of an
// image, the four screen searches (one blocking job each, abandoned at their limit and told to stop), and
// the wait for the screen to change, settle or show a colour (under an outer limit).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/client.hpp"
#include "tools/tool_def.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/json.hpp"

namespace velkor {
class BlockingPool;
}
namespace velkor::llm {
class OpencodeSession;
}  // namespace velkor::llm
namespace velkor::config {
class ConfigSource;
}
namespace velkor::perception {
struct OcrBlock;
struct Element;
class YoloDetector;
}  // namespace velkor::perception

namespace velkor::desktop_tools {

using namespace std::chrono_literals;

// The two halves of one perception; empty members run the real engines (the process's OCR engine, the
// client's detector).
struct PerceptionJobs {
  std::function<Result<std::vector<perception::OcrBlock>>(const std::filesystem::path&)> text;
  std::function<Result<std::vector<perception::Element>>(const std::shared_ptr<perception::YoloDetector>&,
                                                         const std::filesystem::path&)>
      icons;
};

struct LookingLimits {
  std::chrono::milliseconds vision{120s};
  std::chrono::milliseconds search{30s};
  // Added to a wait's own time-out for the outer limit.
  std::chrono::milliseconds wait_grace{30s};
};

// What the looking tools use besides the client. Without a pool perception and the searches refuse to run.
struct LookingEnvironment {
  std::shared_ptr<BlockingPool> pool;
  // The model configuration the vision tool reads (null: the default files at each call).
  std::shared_ptr<const config::ConfigSource> config;
  // The installation's OpenCode Go session, which the vision tool's requests to that provider name.
  std::shared_ptr<const llm::OpencodeSession> opencode;
  LookingLimits limits;
  PerceptionJobs jobs;
  // The wait's polls and pauses; its outer limit is real time.
  const Clock* clock = &system_clock();
};

inline constexpr std::string_view kNoBlockingPool = "blocking pool unavailable";

// What a pool job hands back, boxed: the pool folds a job's own Result into the one that reports a job that
// threw, and the two must stay apart (a search's capture failure is no crashed job).
template <typename T>
struct JobValue {
  T value;
};

// Whether the name is one of the seven looking tools.
bool is_looking_tool(std::string_view name);
// Runs a looking tool; nothing for any other name.
std::optional<tools::ToolOutcome> execute_looking_tool(const desktop::DesktopClient& client, std::string_view name,
                                                       const Json& arguments, const LookingEnvironment& env);

// ---- perception ----
// The element list of a screenshot; a remembered capture is validated before and after the engines run and
// gets the elements' screen points. A desktop answer, or a Tool error.
Result<Json> perceive(const desktop::DesktopClient& client, const std::filesystem::path& image_path,
                      const LookingEnvironment& env);

// ---- vision ----
// The file as a PNG data URL: a ".png" file (any case) that carries the PNG signature as it is, anything
// else decoded and encoded as PNG. Reads follow the file tools' rules (regular files only, bounded size).
std::expected<std::string, std::string> image_file_data_url(const std::filesystem::path& path);
// {"success": true, "result": {"text", "engine": "vision"}}, the failure answer with the model call's text,
// or the Tool error "视觉模型超时（120秒）" when `limit` passes first (the request is then stopped).
Result<Json> vision_ocr_answer(const std::filesystem::path& path, std::optional<std::string_view> prompt,
                               const LookingEnvironment& env);

// ---- searches ----
// `search` as one job on the pool, waited for at most `limit`; past it the job's stop token is set (the
// searches stop at their next row) and the call fails with "<label> 超时（30秒）". A job that threw fails
// with "<label> 线程异常: " and its description.
tools::ToolOutcome run_search_job(BlockingPool& pool, std::string_view label, std::chrono::milliseconds limit,
                                  std::function<Result<Json>(std::stop_token)> search);

// ---- wait ----
// The wait's body: argument checks, then DesktopClient::wait_for under the outer limit.
tools::ToolOutcome desktop_wait_for(const desktop::DesktopClient& client, const Json& arguments,
                                    const LookingEnvironment& env);

}  // namespace velkor::desktop_tools
