// Static files as a browser expects them: conditional requests (ETag, Last-Modified, 304), one byte
// range (206), caching that fits how often a file changes, and nothing outside the folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kov::web {

// Whether an If-None-Match header ("*" or a list of tags) names `etag`; the comparison is weak (W/
// ignored), as for GET.
bool none_match_hits(std::string_view header, std::string_view etag);

// Answers a GET or HEAD for `name` (relative, already free of "..") under `root`, the static folder
// with its links resolved (fs::canonical). The file is streamed. Raises HTTPException(404) when the
// name resolves outside the root (a link leading out counts) or is not a readable file.
Response serve_static_file(const Request& req, const std::filesystem::path& root, const std::string& name);

}  // namespace kov::web
