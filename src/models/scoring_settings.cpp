// The customer-scoring settings row: one finder, scoped to the till's store and to live rows, for the
// scoring pages and the scoring of all customers.
#include "models/scoring_settings.h"

#include "models/settings_row.h"

namespace kov::models {

std::shared_ptr<RFMSettings> get_rfm_settings(orm::Session& session) {
  return find_or_create_settings_row<RFMSettings>(session, [](RFMSettings&) {});
}

}  // namespace kov::models
