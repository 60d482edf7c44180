/*
 * Draws a random UUID from libuuid and returns its 36 characters without the terminator.
 */
#include "utils/uuid.hpp"

#include <uuid/uuid.h>

namespace velkor {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return std::string(text, 36);
}

}  // namespace velkor
