// Flash messages: short notices kept in the session under "_flashes" as [category, message] pairs
// until the next page shows them (usually after a redirect).
#pragma once

#include <string>
#include <vector>

#include "platform/web/datastructures.h"

namespace kov::web {

class Request;

// The session key that holds the messages.
inline constexpr const char* kFlashesKey = "_flashes";

void flash(Request& req, const std::string& message, const std::string& category = "message");
// The first call in a request takes the messages out of the session; later calls in the same
// request see the same list. Messages, or [category, message] pairs with with_categories.
Json get_flashed_messages(Request& req, bool with_categories = false,
                          const std::vector<std::string>& category_filter = {});

}  // namespace kov::web
