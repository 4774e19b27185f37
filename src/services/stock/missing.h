// Missing stock: resolving a record (what was found goes back into stock through the ledger, the rest
// is written off), the register with its filters and shrinkage overview, one product's history, and
// the shrinkage figures the inventory reports share. Reads are limited to the actor's store and
// legacy rows without one (every row when the till knows no store).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/stock_sales.h"
#include "platform/orm/orm.h"
#include "services/actor.h"
#include "services/outcome.h"

namespace kov::services::stock {

using Json = nlohmann::json;

struct Resolution {
  std::string missing_uuid;
  // Each none when the form's text was no finite number (a blank is 0).
  std::optional<double> found_quantity = 0.0;
  std::optional<double> writeoff_quantity = 0.0;
  std::optional<std::string> notes;  // trimmed; none when blank
};
struct ResolutionResult {
  std::string product_name;
  double found = 0.0;
  double written_off = 0.0;
  double remaining = 0.0;  // still pending after this resolution
};
// Under the write lock, so two resolutions of one record cannot both spend its remaining quantity.
// Refusals: not_found for a record that is not stored or of another store; conflict for a record
// already fully resolved ("This missing stock record is already fully resolved."); invalid for a
// quantity that is no number, named ("Found quantity must be a number.", "Written-off quantity must
// be a number."), nothing to resolve ("Enter at least some quantity to resolve.") or more than remains
// ("Resolution total (…) exceeds remaining quantity (…)."); failed, with the error's text, when
// writing the resolution fails (rolled back and logged). Errors before the checks (taking the lock,
// reading the record) propagate.
Outcome<ResolutionResult> resolve_missing_stock(orm::Session& session, const Actor& actor,
                                                const Resolution& input);

// The register's filters, as typed; the dates already read (none: no bound).
struct RegisterFilters {
  // A status's text as the page sent it; one of the found or written-off spellings picks its group.
  std::string status = models::text_of(models::MissingStatus::missing);
  std::string source_type;
  std::string shrinkage_category;
  std::string branch_uuid;
  std::string product_search;  // trimmed
  std::optional<orm::Date> date_from, date_to;
};
// The register's figures: the filtered records (each with its product), the unfiltered overview
// (summary, write-offs by category, product and branch, the monthly trend), the store's active
// branches and every branch's name.
struct MissingRegister {
  Json records = Json::array();
  Json summary = Json::object();
  Json branches = Json::array();
  Json branch_map = Json::object();
  Json category_writeoffs = Json::array();
  Json product_writeoffs = Json::array();
  Json branch_writeoffs = Json::array();
  Json monthly_trends = Json::array();
};
MissingRegister missing_register(orm::Session& session, const Actor& actor, const RegisterFilters& filters);

// One product's live records, newest first, with their totals; none when the product is not stored or
// of another store.
struct MissingHistory {
  Json product;
  Json records = Json::array();
  Json summary = Json::object();
  Json branch_map = Json::object();
};
std::optional<MissingHistory> missing_history(orm::Session& session, const Actor& actor,
                                              const std::string& product_uuid);

// The shrinkage codes and their labels, as the pages offer them.
Json shrinkage_categories_json();

// The share of stock lost: pending value as a percentage of stock value plus pending value (0 when
// both are 0), and the health score, 100 minus that rate to one decimal, never below 0.
struct ShrinkageHealth {
  double missing_rate = 0.0;
  double health_score = 100.0;
};
ShrinkageHealth shrinkage_health(double stock_value, double pending_value);

// [period "YYYY-MM", summed total cost value, record count] for the 12 latest months that have
// records, oldest first; records without a creation time are left out.
Json monthly_trend(const std::vector<std::shared_ptr<models::MissingStock>>& records);

}  // namespace kov::services::stock
