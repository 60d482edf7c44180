// What a cancelled call hands back to the model about the command it ran.

#include "tools/cancellation_notice.hpp"

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "utils/utf8.hpp"

namespace velkor::tools {

// ---- notices ----------------------------------------------------------------------------------------------

std::string truncate_command(std::string_view command) {
  constexpr std::size_t kMaxChars = 160;
  if (char_count(command) <= kMaxChars) return std::string(command);
  return std::string(take_chars(command, kMaxChars)) + "…";
}

CancellationNotice CancellationNotice::no_process(std::string_view command) {
  return CancellationNotice{
      true, std::nullopt, std::nullopt,
      fmt::format("取消已生效：命令「{}」的等待已中止，本次未启动任何子进程，无残留进程。", truncate_command(command))};
}

CancellationNotice CancellationNotice::terminated_notice(std::string_view command, std::optional<std::uint32_t> pid) {
  const std::string pid_text = pid ? fmt::format("PID {}", *pid) : std::string("无子进程");
  return CancellationNotice{
      true, pid, std::nullopt,
      fmt::format("取消已生效：命令「{}」的前台进程（{}）已被终止，其子孙进程一并结束。该命令**没有留在后台运行**，"
                  "确认需要重跑时可重新执行。",
                  truncate_command(command), pid_text)};
}

CancellationNotice CancellationNotice::retained(std::string_view command, std::optional<std::uint32_t> pid,
                                                std::optional<std::string> output_path) {
  const std::string pid_text = pid ? fmt::format("PID {}", *pid) : std::string("未知");
  const std::string log_text = output_path
                                   ? fmt::format("\n输出持续追加到：{}（用 Read 读取，不要重跑命令）。", *output_path)
                                   : std::string("\n未开启输出文件；进度需另行确认。");
  std::string message = fmt::format(
      "取消已生效（等待已解除），但命令「{}」被**显式声明为后台保留**，进程（{}）仍在后台运行中 —— "
      "**勿重复执行**（重复触发会让长任务从零重跑，代价远大于继续等）。{}",
      truncate_command(command), pid_text, log_text);
  return CancellationNotice{false, pid, std::move(output_path), std::move(message)};
}

Json CancellationNotice::to_json() const {
  Json j = Json::object();
  j["terminated"] = terminated;
  j["pid"] = pid ? Json(*pid) : Json(nullptr);
  j["output_path"] = output_path ? Json(*output_path) : Json(nullptr);
  j["message"] = message;
  return j;
}

std::string encode_cancellation(const CancellationNotice& notice) {
  std::string json;
  try {
    json = dump_compact(notice.to_json());
  } catch (const std::exception&) {
    json = "{}";
  }
  return "__CANCELLED__ " + json + "\n" + notice.message;
}

bool leaves_command_running(const ToolResult& result) {
  if (result.success || !result.error) return false;
  // As encode_cancellation writes it: the mark, the notice's JSON on one line, then its message.
  constexpr std::string_view kMark = "__CANCELLED__ ";
  std::string_view text = *result.error;
  if (!text.starts_with(kMark)) return false;
  text.remove_prefix(kMark.size());
  const auto notice = parse_json(text.substr(0, text.find('\n')));
  if (!notice || !notice->is_object()) return false;
  const auto terminated = notice->find("terminated");
  return terminated != notice->end() && terminated->is_boolean() && !terminated->get<bool>();
}

ToolResult cancelled_result(std::string_view partial_output, const CancellationNotice& notice) {
  ToolResult result;
  result.success = false;
  if (!trim_white_space(partial_output).empty()) result.output = std::string(partial_output);
  result.error = encode_cancellation(notice);
  return result;
}
}  // namespace velkor::tools
