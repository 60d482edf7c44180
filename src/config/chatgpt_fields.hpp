#pragma once
// The descriptions of the ChatGPT account records the sign-in commands answer (config/chatgpt_account.hpp):
// written and typed for the pages from here. Include from .cpp files (and the page type generator).

#include "config/chatgpt_account.hpp"
#include "core/json_fields.hpp"

namespace velkor::config::chatgpt_fields {

using namespace json_fields;
using ::velkor::records::field;
using ::velkor::records::record;

inline constexpr auto kModelRec = record<chatgpt::Model>("ChatgptModel", "", field<Text>("slug", &chatgpt::Model::slug),
                                                         field<Text>("display_name", &chatgpt::Model::display_name));

inline constexpr auto kAccountRec = record<chatgpt::AccountInfo>(
    "ChatgptAccount", "", field<Text>("account_id", &chatgpt::AccountInfo::account_id),
    field<Text>("provider", &chatgpt::AccountInfo::provider), field<Text>("label", &chatgpt::AccountInfo::label),
    field<Flag>("logged_in", &chatgpt::AccountInfo::logged_in));

}  // namespace velkor::config::chatgpt_fields
