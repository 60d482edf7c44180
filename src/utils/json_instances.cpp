// The one unit that compiles the JSON document type and its reader and writer (see utils/json.hpp).
#include "utils/json.hpp"

VELKOR_JSON_INSTANCES()
