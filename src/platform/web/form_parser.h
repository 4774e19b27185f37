// Parsing of request bodies sent by HTML forms: url-encoded fields and multipart bodies with
// uploaded files. Malformed bodies raise FormError, never crash or pass half-parsed data on.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/web/datastructures.h"

namespace kov::web {

class FormError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileStorage {
  std::string filename;  // as the browser sent it: never use it as a path
  std::string content_type;
  std::string data;
};

struct ParsedForm {
  MultiDict form;
  std::vector<std::pair<std::string, FileStorage>> files;
};

// A parameter of a header value such as `multipart/form-data; boundary=x` or
// `form-data; name="a"`; quotes are removed.
std::optional<std::string> header_parameter(std::string_view header_value, std::string_view name);
// The media type alone, lower-cased ("text/html" from "text/HTML; charset=utf-8").
std::string media_type(std::string_view content_type);

// Throws FormError.
ParsedForm parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace kov::web
