#pragma once
// Row timestamps: RFC 3339 in UTC with a fixed six-digit fraction, so that comparing the texts orders them
// in time (rows are ordered by `updated_at` as text).

#include <chrono>
#include <string>

namespace velkor::store {

std::string rfc3339_utc(std::chrono::system_clock::time_point t);

}  // namespace velkor::store
