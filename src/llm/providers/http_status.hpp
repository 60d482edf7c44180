#pragma once
// "404 Not Found": an HTTP status as the download and catalogue errors show it.

#include <string>

namespace velkor::llm {

std::string status_with_reason(int status);

}  // namespace velkor::llm
