/*
 * Gives an HTTP status its words, carries it through the program as an exception and renders it as
 * a small HTML page. An exception takes its name from the phrase table each time it is asked, but
 * fixes its description when it is built. The page shows both under the same status code.
 */
#include "platform/web/http_error.h"

#include "platform/web/url_codec.h"

namespace kov::web {

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // Codes not listed fall back by range: 299 gives "OK", 418 "Client Error" and 502 "Server
      // Error".
      return status < 400 ? "OK" : status < 500 ? "Client Error" : "Server Error";
  }
}

namespace {
// Used when the thrower gives no description. A status without a sentence of its own repeats its
// reason phrase, so 409 reads "Conflict".
std::string default_description(int status) {
  switch (status) {
    case 400:
      return "The browser (or proxy) sent a request that this server could not understand.";
    case 401:
      return "The server could not verify that you are authorized to access the URL requested.";
    case 403:
      return "You don't have the permission to access the requested resource.";
    case 404:
      return "The requested URL was not found on the server.";
    case 405:
      return "The method is not allowed for the requested URL.";
    case 413:
      return "The data value transmitted exceeds the capacity limit.";
    case 500:
      return "The server encountered an internal error and was unable to complete your request.";
    default:
      return std::string(reason_phrase(status));
  }
}
}  // namespace

// what() holds the status and phrase alone, such as "404 Not Found"; the description has to be
// read separately.
HTTPException::HTTPException(int status, std::string description)
    : std::runtime_error(std::to_string(status) + " " + std::string(reason_phrase(status))),
      status_(status),
      description_(description.empty() ? default_description(status) : std::move(description)) {}

std::string_view HTTPException::name() const { return reason_phrase(status_); }

// Inside this namespace a plain abort(404) means this function, which unwinds the stack to a
// catch, and not the C library's abort, which ends the process.
void abort(int status, std::string description) { throw HTTPException(status, std::move(description)); }

// The description can be any text a caller passed, so it is escaped before it goes into the
// markup. The title and heading are built from the number and the fixed phrases and need no
// escaping.
Response error_page(const HTTPException& e) {
  std::string title = std::to_string(e.status()) + " " + std::string(e.name());
  return Response::html("<!doctype html>\n<html lang=en>\n<title>" + title + "</title>\n<h1>" +
                            std::string(e.name()) + "</h1>\n<p>" + html_escape(e.description()) + "</p>\n",
                        e.status());
}

}  // namespace kov::web
