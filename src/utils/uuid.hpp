#pragma once

#include <string>

namespace velkor {

// A random (version 4) UUID, lower-case and hyphenated: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string new_uuid_v4();

}  // namespace velkor
