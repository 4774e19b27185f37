// A JSON list a browser keeps and asks for again with If-None-Match. When the database keeps a version
// of the list, the caller's tag names it and a browser holding that version is answered "not modified"
// before the list is built. Without one (a database the start-up step could not prepare), the list is
// built and tagged by its digest: a browser still saves the transfer, the till not the work.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/crypto/crypto.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "platform/web/static_files.h"

namespace kov::routes::common {

inline web::Response kept_list(const web::Request& req, std::optional<std::string> etag,
                               const std::function<std::string()>& build) {
  const std::string held = req.header("If-None-Match");
  web::Response r;
  if (!etag || !web::none_match_hits(held, *etag)) {
    r = web::Response(200, build(), "application/json");
    if (!etag) {
      // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on a literal + temporary string here.
      std::string tag = "\"";
      tag.append(crypto::sha256_hex(r.body), 0, 32).append("\"");
      etag = std::move(tag);
    }
  }
  r.set_header("ETag", *etag);
  r.set_header("Cache-Control", "private, no-cache");
  if (web::none_match_hits(held, *etag)) {
    r.status = 304;
    r.body.clear();
  }
  return r;
}

}  // namespace kov::routes::common
