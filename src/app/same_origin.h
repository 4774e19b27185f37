// The same-origin check: a state-changing request (POST, PUT, PATCH, DELETE) that a browser sent from
// another site's page is refused before any hook or handler can act on it, sign-in included.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/web/hooks.h"

namespace kov::app {

inline constexpr const char* CROSS_SITE_REFUSED_ERROR =
    "This request came from another site and was refused.";

// Whether a request whose `Origin` (or, when it has none, `Referer`) header is `source` was sent from
// the page of the site at `host` (the request's Host header) reached over `scheme`. Hosts compare
// without regard to case; ports by number, a missing one meaning its scheme's default (http 80,
// https 443). The scheme itself is not compared: the cloud service sits behind a TLS proxy, so its
// pages are https while the request it sees is http. "null", a value that is not an http(s) URL, an
// empty or missing Host never match.
bool names_same_origin(std::string_view source, std::string_view host, std::string_view scheme);

// The header a request names its origin by: `Origin`, else `Referer`; none when it carries neither
// (the till's own tests, scripts, the tills' calls to the cloud service). `Origin` given twice
// counts as an origin that matches nothing.
std::optional<std::string> claimed_origin(const web::Request& req);

// The hook: a writing request whose claimed origin is not the request's own host answers 403 with
// CROSS_SITE_REFUSED_ERROR, as JSON {"success": false, "error": ...} to a JSON or XHR request and as a
// short page otherwise. Install it first, so that nothing writes before it decides.
web::BeforeRequestHook make_same_origin_check();

}  // namespace kov::app
