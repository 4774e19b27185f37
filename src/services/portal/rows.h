// Reading the cloud's rows as the portal's messages write them: character counts, a value's text
// ("None" for none), and the boolean flags the cloud may answer as texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cloud_client/supabase_client.h"

namespace kov::services::portal {

using Json = nlohmann::json;

std::size_t utf8_length(std::string_view text);  // characters, not bytes
std::string text_of(const Json& value);          // null or absent: "None"; booleans "True"/"False"
std::string text_field(const Json& row, const std::string& key);
// True for the boolean true and the texts "true" and "True".
bool flag_true(const Json& value);
// True for the boolean false and the texts "false" and "False".
bool flag_false(const Json& value);

}  // namespace kov::services::portal
