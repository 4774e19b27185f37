// The sales figures of a window of days read from the day totals the database keeps in step with the
// sales: the sums of the sales and their live lines, by day and by product. The lines whose cost was
// not captured at sale time are costed live from their product, as the every-line computation does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::services::sales::totals {

using Date = orm::Date;

// The cost of a line as the sales figures take it, over `sale_item si` joined to `product p`: the
// captured unit cost; else the product's cost of a base unit times the line's size in base units.
extern const char* const LINE_COST;

// Which sales count: live sales of the store (null: those without a store only; rows without a store
// always count), of one user only when given, and of the days [first, after) when given (without,
// every day, sales without a date included).
struct Filter {
  orm::Value store;
  std::optional<std::string> user;
  std::optional<Date> first, after;
  bool none = false;  // no sale at all
};

struct Figures {
  std::int64_t sales = 0;
  double total = 0, amount_paid = 0, balance = 0;
  double revenue = 0, cogs = 0, discounts = 0, items = 0;  // over the live lines
  double gross_profit() const { return revenue - cogs; }
};

// The figures of the whole window.
Figures sum(orm::Session& session, const Filter& filter);
// By day of sale: "YYYY-MM-DD", or "" for sales without a date.
std::map<std::string, Figures> by_day(orm::Session& session, const Filter& filter);

struct ProductFigures {
  std::string product_uuid, name, sku;  // name and sku as stored (empty when none)
  std::int64_t live_lines = 0;
  double units = 0;      // live lines
  double all_units = 0;  // every line of the live sales, removed ones included
  double revenue = 0, cogs = 0;
};
// The products sold in live lines of the window whose product row still exists, by revenue, highest
// first (equal revenues by product key); the first `limit` of them, all with 0. The figures are summed
// before any product is read, so a page that shows fifty reads fifty products.
std::vector<ProductFigures> by_product(orm::Session& session, const Filter& filter, std::size_t limit = 0);

// The `limit` products with the most units over every line of the window's live sales (removed lines
// included), most first (equal counts by product key): product key and units, whether or not the
// product's row still exists.
std::vector<std::pair<std::string, double>> most_units(orm::Session& session, const Filter& filter,
                                                       int limit);

}  // namespace kov::services::sales::totals
