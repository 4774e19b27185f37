/*
 * Splits header values into a main value and parameters, and walks a multipart body from one
 * boundary delimiter to the next, using the header helpers on each part. Fields and files are
 * gathered in one result that is returned only at the closing delimiter; malformed input throws
 * FormError, so a caller gets no partial form.
 */
#include "platform/web/form_parser.h"

#include <algorithm>
#include <cctype>

#include "platform/text/text.h"
#include "platform/web/url_codec.h"

namespace kov::web {
namespace {

constexpr std::size_t kMaxParts = 1024;

using text::trim;

}  // namespace

std::string media_type(std::string_view content_type) {
  // Without a ';' find gives npos and the whole value is kept. "Text/HTML; charset=utf-8" becomes
  // "text/html".
  return text::lower(trim(content_type.substr(0, content_type.find(';'))));
}

std::optional<std::string> header_parameter(std::string_view value, std::string_view name) {
  // Starts at the first ';', so the main value is never taken for a parameter. In `form-data;
  // name="a;b"` the name is a;b.
  std::size_t pos = value.find(';');
  while (pos != std::string_view::npos) {
    std::size_t start = pos + 1;
    // A quoted value may itself hold ';', so find the end of this parameter by hand.
    std::size_t eq = value.find('=', start);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(value.substr(start, eq - start));
    std::size_t v = eq + 1;
    while (v < value.size() && value[v] == ' ') ++v;
    std::string text;
    std::size_t end;
    if (v < value.size() && value[v] == '"') {
      end = v + 1;
      while (end < value.size() && value[end] != '"') {
        // A backslash is dropped and the character after it taken literally, so \" does not end
        // the value.
        if (value[end] == '\\' && end + 1 < value.size()) ++end;
        text.push_back(value[end++]);
      }
      if (end >= value.size()) return std::nullopt;  // unterminated quote
      // Whatever stands between the closing quote and the next ';' is ignored.
      end = value.find(';', end);
    } else {
      end = value.find(';', v);
      text = std::string(trim(value.substr(v, end == std::string_view::npos ? end : end - v)));
    }
    if (iequals(key, name)) return text;
    pos = end;
  }
  return std::nullopt;
}

ParsedForm parse_multipart(std::string_view body, std::string_view boundary) {
  if (boundary.empty() || boundary.size() > 200) throw FormError("bad multipart boundary");
  const std::string delimiter = "--" + std::string(boundary);
  // The line break before a boundary belongs to the delimiter, not to the part's content. With
  // boundary "X" this is five bytes, CRLF and "--X".
  const std::string next_delimiter = "\r\n" + delimiter;
  ParsedForm out;

  std::size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    pos = body.find(next_delimiter);  // a preamble before the first part
    if (pos == std::string_view::npos) throw FormError("multipart body without its boundary");
    pos += next_delimiter.size();
  }

  // At the top of each round pos is just past a delimiter, hence at most body.size(), and substr
  // cannot throw. A body that ends there yields a short view and fails the CRLF check.
  for (std::size_t parts = 0;; ++parts) {
    if (body.substr(pos, 2) == "--") return out;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") throw FormError("bad multipart delimiter line");
    // Tested after the closing delimiter, so exactly kMaxParts parts are accepted and one more is
    // refused.
    if (parts == kMaxParts) throw FormError("too many multipart parts");
    pos += 2;
    std::size_t header_end = body.find("\r\n\r\n", pos);
    if (header_end == std::string_view::npos) throw FormError("multipart part without a header end");
    std::string_view header_block = body.substr(pos, header_end - pos);
    std::size_t content_start = header_end + 4;
    // The search begins right after the blank line, so a part whose delimiter follows at once has
    // empty content.
    std::size_t content_end = body.find(next_delimiter, content_start);
    if (content_end == std::string_view::npos) throw FormError("multipart part without a closing boundary");

    std::string disposition;
    std::string content_type;
    while (!header_block.empty()) {
      auto eol = header_block.find("\r\n");
      std::string_view line = header_block.substr(0, eol);
      // The last header line has no CRLF of its own, because header_end points at the one that
      // closes it; npos therefore ends the loop.
      header_block = eol == std::string_view::npos ? std::string_view{} : header_block.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) throw FormError("bad multipart part header");
      std::string_view hname = trim(line.substr(0, colon));
      std::string_view hvalue = trim(line.substr(colon + 1));
      // A repeated header overwrites the earlier one.
      if (iequals(hname, "Content-Disposition")) disposition = hvalue;
      if (iequals(hname, "Content-Type")) content_type = hvalue;
    }
    if (media_type(disposition) != "form-data") throw FormError("multipart part that is not form-data");
    auto name = header_parameter(disposition, "name");
    if (!name || !is_valid_utf8(*name)) throw FormError("multipart part without a usable name");
    std::string_view content = body.substr(content_start, content_end - content_start);
    // The presence of a filename parameter, even an empty one, makes the part a file. Its bytes
    // are copied without a UTF-8 check, unlike a field's text.
    if (auto filename = header_parameter(disposition, "filename")) {
      if (!is_valid_utf8(*filename)) throw FormError("multipart file name is not UTF-8");
      out.files.emplace_back(
          *name, FileStorage{*filename, content_type.empty() ? "application/octet-stream" : content_type,
                             std::string(content)});
    } else {
      if (!is_valid_utf8(content)) throw FormError("multipart field is not UTF-8");
      out.form.add(*name, std::string(content));
    }
    pos = content_end + next_delimiter.size();
  }
}

}  // namespace kov::web
