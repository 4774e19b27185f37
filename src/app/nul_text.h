// Text with a NUL character is refused where the pages take it: the cloud's text columns cannot hold
// one, so a name typed (pasted) with it would be saved here and never reach the cloud or other tills.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/hooks.h"

namespace kov::app {

inline constexpr const char* NUL_TEXT_ERROR = "Text cannot contain a NUL character.";

// Whether any text of the value (a string, or a key or string inside an array or object) holds U+0000.
bool holds_nul(const nlohmann::json& value);

// The before-request step: a POST, PUT or PATCH whose query string, form fields (url-encoded, or the text
// parts of a multipart body; uploaded files are contents, not typed text) or JSON strings hold a NUL
// character is answered at once and reaches no handler. (A path holding one matches no rule: the web
// layer answers it 400.) A JSON or scripted (XMLHttpRequest) request, or one to a route that answers
// JSON, gets 400 with
// {success: false, error, message}; a page form gets the sentence as a flash on the page it came from
// (its Referer on this host, else the same address when that serves a page), else a 400 page.
web::BeforeRequestHook nul_text_check();

}  // namespace kov::app
