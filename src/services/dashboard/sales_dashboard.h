// The sales dashboard's reads: the revenue, the number of sales, the growth against the window before
// and the best sellers of a window of days, with the number of products; and the catalogue its stock
// table loads apart from the page, with the tag a browser keeps it by.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "services/sales/totals.h"

namespace kov::services::dashboard {

using Date = orm::Date;
using Json = nlohmann::json;

// The sales the user may see: none at all, or those of the store (null: those without a store only;
// rows without a store always count) and, when given, of one user only.
struct Visible {
  bool none = false;
  orm::Value store;
  std::optional<std::string> user;
};

struct BestSeller {
  std::string name;  // "Unknown" for a product without one
  double quantity = 0;
};

struct DashboardFigures {
  sales::totals::Figures current;
  // The window before, of the same number of days, ending the day before this one starts.
  sales::totals::Figures previous;
  // Growth of the revenue against the window before, in per cent (100 when only this window took
  // anything); none when neither did.
  std::optional<double> growth_pct;
  std::shared_ptr<models::Store> store;  // the user's store, when it is there and live
  // The ten products sold most by quantity in the window, summed in the unit each line was sold in. A
  // line counts with its sale, whatever its own removal flag says; a product whose row is gone, or of
  // another store, is left out.
  std::vector<BestSeller> best_sellers;
  std::int64_t product_count = 0;  // the live products the catalogue lists
};

// The figures of the days [start, end] (a reversed window holds no sale). `user_store` is the
// signed-in user's store: none for a user without one, who sees products without a store only.
DashboardFigures dashboard_figures(orm::Session& session, const Visible& visible, Date start, Date end,
                                   const std::optional<std::string>& user_store);

// The live products of the user's store and of none, as the stock table's scripts read them.
Json catalogue_entries(orm::Session& session, const std::optional<std::string>& user_store);

// The tag of the catalogue as `catalogue_entries` would list it now: the version the database keeps of
// every product column the table shows, and the user's store. None when the database keeps no version
// (the list is then tagged by its content). Read before the list, in the same transaction, a change in
// between makes the list newer than its tag: one more full answer, never a stale list kept.
std::optional<std::string> catalogue_tag(orm::Session& session, const std::optional<std::string>& user_store);

}  // namespace kov::services::dashboard
