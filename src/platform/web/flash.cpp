/*
 * flash() appends to a list in the session; the first get_flashed_messages() of a request moves
 * that list into the request's g, and each call filters from there. A message flashed after that
 * first read stays in the session for a later request.
 */
#include "platform/web/flash.h"

#include <algorithm>

#include "platform/web/request.h"

namespace kov::web {
namespace {
constexpr const char* kFlashKey = kFlashesKey;
constexpr const char* kTakenKey = "_kov_flashes";  // in g: this request's taken messages
}  // namespace

void flash(Request& req, const std::string& message, const std::string& category) {
  Session& s = req.session();
  Json list = s.get(kFlashKey, Json::array());
  // A stored value of another type is discarded, as push_back on a string or number would throw.
  if (!list.is_array()) list = Json::array();
  list.push_back(Json::array({category, message}));
  s.set(kFlashKey, std::move(list));
}

Json get_flashed_messages(Request& req, bool with_categories,
                          const std::vector<std::string>& category_filter) {
  Json* taken = req.g().get_if<Json>(kTakenKey);
  if (!taken) {
    Json list = req.session().contains(kFlashKey) ? req.session().pop(kFlashKey).value() : Json::array();
    if (!list.is_array()) list = Json::array();
    // Stored even when empty, so later calls do not turn to the session again.
    req.g().set(kTakenKey, std::move(list));
    taken = req.g().get_if<Json>(kTakenKey);
  }
  Json out = Json::array();
  for (const auto& item : *taken) {
    if (!item.is_array() || item.size() != 2) continue;
    std::string category = item[0].is_string() ? item[0].get<std::string>() : "message";
    // Filtered-out messages stay in g for another call in this request, but have already left the
    // session.
    if (!category_filter.empty() &&
        std::find(category_filter.begin(), category_filter.end(), category) == category_filter.end()) {
      continue;
    }
    out.push_back(with_categories ? item : item[1]);
  }
  return out;
}

}  // namespace kov::web
