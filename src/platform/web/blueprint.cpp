/*
 * Stores what a blueprint declares, its routes and the request values that name records, in
 * vectors that are read back when it is registered. Dots are refused in both halves of an endpoint
 * because a dot joins them: blueprint "a.b" with function "c" would otherwise share "a.b.c" with
 * blueprint "a" and function "b.c".
 */
#include "platform/web/blueprint.h"

#include <stdexcept>

namespace kov::web {

Blueprint::Blueprint(std::string name, std::string url_prefix)
    : name_(std::move(name)), url_prefix_(std::move(url_prefix)) {
  if (name_.empty() || name_.find('.') != std::string::npos) {
    // Reads the member, since the parameter of the same meaning has already been moved from.
    throw std::invalid_argument("blueprint name must be non-empty and without '.': " + name_);
  }
}

void Blueprint::route(const std::string& rule, std::vector<std::string> methods, Handler handler,
                      const std::string& function_name) {
  if (function_name.empty() || function_name.find('.') != std::string::npos) {
    throw std::invalid_argument("route function name must be non-empty and without '.': " + function_name);
  }
  routes_.push_back({rule, std::move(methods), std::move(handler), function_name});
}

void Blueprint::names(const std::string& function_name, Place place, std::string field, std::string kind,
                      Handler not_found) {
  if (field.empty() || kind.empty()) throw std::invalid_argument("a named record needs a field and a kind");
  // The bare function name goes into `endpoint` and is not checked against the routes added so
  // far.
  named_.push_back({function_name, place, std::move(field), std::move(kind), std::move(not_found)});
}

std::string_view place_name(Place place) {
  switch (place) {
    case Place::path:
      return "path";
    case Place::query:
      return "query";
    case Place::form:
      return "form";
    case Place::json:
      return "json";
  }
  return "?";
}

}  // namespace kov::web
