#pragma once

#include <string_view>

namespace velkor::wfengine {

// The answer to a workflow or debug run asked for while another automation run is busy.
inline constexpr std::string_view kBusyText = "当前有任务执行中，暂不可用！";

}  // namespace velkor::wfengine
