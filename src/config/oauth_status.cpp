/*
 * Turns a sign-in status into JSON through the record description `kStatusRec` in `oauth_fields`.
 */
#include "config/oauth_status.hpp"

#include "config/oauth_fields.hpp"

namespace velkor::config {

void to_json(Json& j, const OauthStatus& status) { j = ::velkor::records::write_record<oauth_fields::kStatusRec>(status); }

}  // namespace velkor::config
