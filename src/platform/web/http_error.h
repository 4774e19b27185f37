// HTTP errors raised inside handlers and hooks, answered by the application's error handlers or by
// a generic page. The description is shown to the browser, so it must never carry internal details.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/web/response.h"

namespace kov::web {

class HTTPException : public std::runtime_error {
 public:
  explicit HTTPException(int status, std::string description = "");
  int status() const { return status_; }
  // The standard reason phrase ("Not Found").
  std::string_view name() const;
  const std::string& description() const { return description_; }

 private:
  int status_;
  std::string description_;
};

// Throws HTTPException(status, description).
[[noreturn]] void abort(int status, std::string description = "");

std::string_view reason_phrase(int status);

// The generic error page (no internal details).
Response error_page(const HTTPException& e);

}  // namespace kov::web
