/*
 * Serialises a data folder entry to JSON through its record description, kDataDirRec.
 */
#include "config/data_dir_entry.hpp"

#include "config/preferences_fields.hpp"

namespace velkor::config {

void to_json(Json& j, const DataDirEntry& entry) {
  j = ::velkor::records::write_record<preferences_fields::kDataDirRec>(entry);
}

}  // namespace velkor::config
